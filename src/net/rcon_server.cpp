#include "net/rcon_server.h"

#include <algorithm>
#include <deque>
#include <list>
#include <unordered_map>
#include <utility>

#include "net/login_guard.h"
#include "net/rcon.h"
#include "net/tcp.h"
#include "util/log.h"

namespace vyr {

namespace {

// Bounds that keep one client from growing the thread's memory: answers it
// has not read and requests it has sent ahead.
constexpr size_t kMaxUnsentBytes = 8u << 20;
constexpr size_t kMaxAnswersAhead = 16;
constexpr size_t kReadBytes = 8192;
constexpr int kAcceptsPerPass = 64;
// Connections the system completes while the thread is busy or not yet
// scheduled: a burst beyond this is dropped by the system and retried by
// the client a second later, which an operator behind a flood would feel.
constexpr int kListenBacklog = 128;
// How long one wait lasts when nothing happens: also how soon finished
// commands and the stop request are noticed.
constexpr int kWaitMs = 10;
// The same with no connection at all: a new one ends the wait at once, and
// nothing else can be pending but the stop request, so an idle server with
// the remote console on is not woken a hundred times a second.
constexpr int kIdleWaitMs = 100;
constexpr double kStopFlushSeconds = 1.0;

struct Connection {
    TcpSocket socket;
    NetAddress peer;
    std::string origin;
    double openedAt = 0.0;
    double lastRequest = 0.0;
    RconDecoder decoder;
    RconSession session;
    std::deque<RconChunk> out;
    size_t sentOfFront = 0;
    size_t unsentBytes = 0;
    bool holding = false;
    bool heardSinceHold = false;
    double holdUntil = 0.0;
    bool closing = false;  // close once `out` is sent (or at once if broken)
    bool broken = false;
    double closingSince = 0.0;

    void beginClose(double now) {
        if (!closing) closingSince = now;
        closing = true;
    }
    void drop() {
        closing = true;
        broken = true;
    }
};

// A closing connection whose client does not take its last answers is cut
// off after this long.
constexpr double kCloseGraceSeconds = 5.0;

}  // namespace

struct RconServer::Impl {
    Settings settings;
    Submit submit;
    TcpSocket listener;
    std::atomic<bool> stopping{false};
    uint64_t nextTicket = 1;
    std::list<Connection> connections;
    std::unordered_map<uint64_t, Connection*> byTicket;
    std::unique_ptr<LoginGuard> logins;

    std::mutex doneMutex;
    std::vector<std::pair<uint64_t, std::string>> done;

    void run();
    void acceptWaiting(double now);
    void readFrom(Connection& c, double now);
    void handlePackets(Connection& c, double now);
    void takeFinished();
    void writeTo(Connection& c, double now);
    void expire(double now);
    void removeClosed();
    bool anythingToSend() const;
};

RconServer::RconServer() : impl_(std::make_unique<Impl>()) {}

RconServer::~RconServer() { stop(); }

bool RconServer::samePassword(const std::string& given, const std::string& expected) {
    // Walks the expected text in full whatever is given; a length mismatch
    // is folded into the same result.
    unsigned diff = given.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(expected[i]);
    }
    return diff == 0 && !expected.empty();
}

bool RconServer::start(const Settings& settings, Submit submit) {
    if (thread_.joinable()) return false;
    impl_->settings = settings;
    impl_->submit = std::move(submit);
    LoginGuard::Settings guard;
    guard.burst = settings.loginBurst;
    guard.refillSeconds = settings.loginRefillSeconds;
    impl_->logins = std::make_unique<LoginGuard>(guard);
    if (!impl_->listener.listen(settings.bind, kListenBacklog)) return false;
    port_ = impl_->listener.localPort();
    impl_->stopping = false;
    thread_ = std::thread([this] { impl_->run(); });
    return true;
}

void RconServer::stop() {
    if (!thread_.joinable()) return;
    impl_->stopping = true;
    thread_.join();
    impl_->connections.clear();
    impl_->byTicket.clear();
    impl_->listener.close();
}

void RconServer::complete(uint64_t ticket, std::string output) {
    std::lock_guard<std::mutex> lock(impl_->doneMutex);
    impl_->done.emplace_back(ticket, std::move(output));
}

void RconServer::Impl::run() {
    double stopDeadline = -1.0;
    std::vector<TcpWaitItem> items;
    for (;;) {
        const double now = nowSeconds();
        if (stopping.load()) {
            // Answers already owed still go out (a "quit" gets its reply),
            // for a bounded time.
            if (stopDeadline < 0.0) stopDeadline = now + kStopFlushSeconds;
            if (now >= stopDeadline || !anythingToSend()) break;
        }

        items.clear();
        TcpWaitItem listen;
        listen.socket = &listener;
        listen.wantRead = !stopping.load();
        items.push_back(listen);
        for (Connection& c : connections) {
            TcpWaitItem item;
            item.socket = &c.socket;
            // A client that sent far ahead waits in its own socket buffer
            // (TCP holds it back) until its answers are out.
            item.wantRead = !c.closing && c.session.pendingAnswers() < kMaxAnswersAhead;
            item.wantWrite = !c.out.empty() && !c.holding;
            items.push_back(item);
        }
        tcpWait(items, connections.empty() && !stopping.load() ? kIdleWaitMs : kWaitMs);
        const double after = nowSeconds();

        if (items[0].readable && !stopping.load()) acceptWaiting(after);
        size_t i = 1;
        for (Connection& c : connections) {
            const TcpWaitItem& item = items[i++];
            if (item.readable && !c.closing) readFrom(c, after);
        }
        takeFinished();
        for (Connection& c : connections) {
            writeTo(c, after);
            // Requests that waited in the decoder for earlier answers to go.
            if (!c.closing && c.decoder.pendingBytes() > 0) handlePackets(c, after);
        }
        expire(after);
        removeClosed();
        logins->tick(after);
    }
    for (Connection& c : connections) c.socket.close();
}

bool RconServer::Impl::anythingToSend() const {
    for (const Connection& c : connections)
        if (!c.broken && (!c.out.empty() || c.session.pendingAnswers() > 0)) return true;
    return false;
}

void RconServer::Impl::acceptWaiting(double now) {
    for (int n = 0; n < kAcceptsPerPass; ++n) {
        TcpSocket s;
        NetAddress from;
        if (!listener.accept(s, from)) return;
        if (connections.size() >= settings.maxConnections) {
            // Room goes to the newcomer at the expense of the oldest client
            // that has not logged in: a flood of idle connections can delay
            // an operator but never lock one out, and never one who is in.
            // First to go is a refused guesser still being shown out (all it
            // had left was its refusal); a connection from an address that
            // has logged in before goes last. Under a spray of guesses from
            // ever new addresses the slots would otherwise all hold refused
            // guessers, or the operator's machine would be pushed out before
            // its password is read.
            const auto waiting = [](const Connection& c) { return !c.session.authenticated() && !c.closing; };
            auto victim = std::find_if(connections.begin(), connections.end(), [](const Connection& c) {
                return c.closing && !c.broken && !c.session.authenticated();
            });
            if (victim == connections.end())
                victim = std::find_if(connections.begin(), connections.end(), [&](const Connection& c) {
                    return waiting(c) && !logins->known(c.peer.ip);
                });
            if (victim == connections.end()) victim = std::find_if(connections.begin(), connections.end(), waiting);
            if (victim == connections.end()) continue;  // `s` closes here
            victim->drop();
        }
        connections.emplace_back();
        Connection& c = connections.back();
        c.socket = std::move(s);
        c.peer = from;
        c.origin = "rcon " + from.toString();
        c.openedAt = now;
        c.lastRequest = now;
    }
}

void RconServer::Impl::readFrom(Connection& c, double now) {
    uint8_t buf[kReadBytes];
    const int n = c.socket.recv(buf, sizeof buf);
    if (n < 0) {
        c.drop();
        return;
    }
    if (n == 0) return;
    c.decoder.feed(buf, static_cast<size_t>(n));
    if (c.holding) c.heardSinceHold = true;
    handlePackets(c, now);
}

void RconServer::Impl::handlePackets(Connection& c, double now) {
    while (!c.closing && c.session.pendingAnswers() < kMaxAnswersAhead) {
        RconPacket p;
        const RconDecoder::Result r = c.decoder.next(p);
        if (r == RconDecoder::Result::NeedMore) return;
        if (r == RconDecoder::Result::Bad) {
            // Not our protocol, or a size meant to make us buffer: nothing
            // more on this connection can be trusted.
            c.drop();
            return;
        }
        c.lastRequest = now;
        LoginGuard::Verdict login = LoginGuard::Verdict::Wrong;
        c.session.handle(
            p,
            [&](const std::string& password) {
                login = logins->attempt(c.peer, now, [&] { return samePassword(password, settings.password); });
                return login == LoginGuard::Verdict::Accepted;
            },
            [&](const std::string& line) -> uint64_t {
                const uint64_t ticket = nextTicket++;
                if (!submit(ticket, line, c.origin)) return 0;
                byTicket[ticket] = &c;
                return ticket;
            });
        // An address out of attempts gets its refusal and loses the
        // connection, so it has to pay a new handshake for the next guess.
        if (login == LoginGuard::Verdict::Refused) c.beginClose(now);
    }
}

void RconServer::Impl::takeFinished() {
    std::vector<std::pair<uint64_t, std::string>> finished;
    {
        std::lock_guard<std::mutex> lock(doneMutex);
        finished.swap(done);
    }
    for (auto& [ticket, output] : finished) {
        auto it = byTicket.find(ticket);
        if (it == byTicket.end()) continue;  // its connection is gone
        it->second->session.complete(ticket, output);
        byTicket.erase(it);
    }
}

void RconServer::Impl::writeTo(Connection& c, double now) {
    if (c.broken) return;
    const size_t before = c.out.size();
    c.session.takeReady(c.out);
    for (size_t k = before; k < c.out.size(); ++k) c.unsentBytes += c.out[k].bytes.size();
    if (c.unsentBytes > kMaxUnsentBytes) {
        // A client that does not read its answers is not kept at our cost.
        c.drop();
        return;
    }
    while (!c.out.empty()) {
        if (c.holding) {
            if (!c.heardSinceHold && now < c.holdUntil) return;
            c.holding = false;
        }
        RconChunk& front = c.out.front();
        const size_t left = front.bytes.size() - c.sentOfFront;
        const int n = c.socket.send(front.bytes.data() + c.sentOfFront, left);
        if (n < 0) {
            c.drop();
            return;
        }
        c.sentOfFront += static_cast<size_t>(n);
        c.unsentBytes -= static_cast<size_t>(n);
        if (static_cast<size_t>(n) < left) return;  // the socket is full
        const bool hold = front.holdAfter;
        c.out.pop_front();
        c.sentOfFront = 0;
        if (hold) {
            c.holding = true;
            c.heardSinceHold = false;
            c.holdUntil = now + settings.holdSeconds;
        }
    }
}

void RconServer::Impl::expire(double now) {
    for (Connection& c : connections) {
        if (c.closing) {
            if (now - c.closingSince > kCloseGraceSeconds) c.drop();
            continue;
        }
        // Only requests count as activity; a command still running does not
        // make its connection idle.
        const bool waiting = c.session.pendingAnswers() > 0;
        if (!c.session.authenticated() && now - c.openedAt > settings.loginSeconds && !waiting) {
            c.beginClose(now);
        } else if (c.session.authenticated() && now - c.lastRequest > settings.idleSeconds && !waiting) {
            c.beginClose(now);
        }
    }
}

void RconServer::Impl::removeClosed() {
    for (auto it = connections.begin(); it != connections.end();) {
        Connection& c = *it;
        const bool done = c.closing && (c.broken || (c.out.empty() && c.session.pendingAnswers() == 0));
        if (!done) {
            ++it;
            continue;
        }
        for (auto t = byTicket.begin(); t != byTicket.end();) t = t->second == &c ? byTicket.erase(t) : std::next(t);
        it = connections.erase(it);
    }
}

}  // namespace vyr
