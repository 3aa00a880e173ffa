#include <algorithm>
#include <string>

#include "net/a2s.h"
#include "net/protocol.h"
#include "server/outgoing.h"
#include "server/server.h"
#include "util/config.h"
#include "util/log.h"
#include "util/text.h"

namespace vyr {

namespace {

constexpr size_t kMinInfoQuery = 64;
constexpr size_t kNameLimit = 24;        // code points
constexpr size_t kMinNameBytes = 2;      // bytes: one Cyrillic letter passes
constexpr int kKickNotices = 3;          // the notice is not resent, so it goes out thrice

const char* const kDenyVersion = "Версия клиента не совпадает с сервером. Обновите лаунчер.";
const char* const kDenyShortName = "Слишком короткий ник";
const char* const kDenyFull = "Сервер заполнен";
const char* const kDenyNameTaken = "Этот ник уже занят на сервере";
const char* const kDenyPerIp = "Слишком много подключений с вашего IP";
const char* const kDenyScript = "Сервер отклонил подключение";
const char* const kDenyBanned = "Вы заблокированы на этом сервере";
// A refusal travels in one datagram; the operator's reason is cut to fit.
constexpr size_t kBanReasonLimit = 200;

std::string banRefusal(const Ban& ban) {
    std::string text = kDenyBanned;
    if (ban.untilUnix != 0) text += " до " + localDateTime(ban.untilUnix);
    if (!ban.reason.empty()) text += ": " + utf8Sanitize(ban.reason, kBanReasonLimit);
    return text;
}
const char* const kReasonLeft = "вышел";
const char* const kReasonReconnect = "переподключение";

ByteWriter acceptPacket(uint32_t token, uint16_t id) {
    ByteWriter w;
    writeAcceptPacket(w, token, id);
    return w;
}

ByteWriter denyPacket(uint32_t token, const std::string& reason) {
    ByteWriter w;
    writeDenyPacket(w, token, reason);
    return w;
}

// Smallest id >= 1 not in use; 0 when every id is taken.
uint16_t freePlayerId(const PlayerTable& players) {
    uint32_t id = 1;
    for (const auto& [pid, p] : players) {
        if (pid < id) continue;
        if (pid != id) break;
        ++id;
    }
    return id > 0xFFFF ? 0 : static_cast<uint16_t>(id);
}

}  // namespace

void sendDeny(UdpSocket& socket, const NetAddress& to, uint32_t token, const std::string& reason) {
    const ByteWriter w = denyPacket(token, reason);
    socket.sendTo(to, w.data(), w.size());
}

bool Server::sendUnverified(const NetAddress& to, const uint8_t* data, size_t n, double now) {
    // Nobody has shown yet that they receive at `to`: the source address of
    // what we answer may be forged, and the answer would hit a victim. Each
    // address gets a small budget of reply bytes and all of them together a
    // larger one, so a flood draws back less than it sends.
    const double bytes = static_cast<double>(n);
    const Limits& l = settings.limits;
    if (!replyLimiter_.take(to.ip, now, l.replyBytesPerSecond, l.replyBurstBytes, bytes) ||
        !replyTotal_.take(now, l.replyTotalBytesPerSecond, l.replyTotalBurstBytes, bytes)) {
        stats.drop(DropReason::UnverifiedRate);
        return false;
    }
    socket.sendTo(to, data, n);
    return true;
}

void Server::announcePlayer(Player& p) {
    if (p.announced) return;
    p.announced = true;
    const OutMessage joined = playerJoinedMessage(p.id, p.name);
    for (auto& [pid, other] : players) {
        if (pid == p.id) continue;
        queueMessage(*other, joined);
    }
}

void Server::handlePacket(const NetAddress& from, const uint8_t* data, size_t n) {
    // The end of a datagram's handling is a safe point: no handler holds a
    // player any more.
    struct SafePoint {
        Server& server;
        ~SafePoint() { server.releaseDeparted(); }
    } safePoint{*this};

    // Server queries share the port; their prefix begins no game packet.
    if (a2sPrefixed(data, n)) {
        if (settings.a2s) handleQuery(from, data, n, clock());
        return;
    }
    uint8_t kind = 0;
    if (!checkPacketHeader(data, n, kind)) {
        stats.drop(DropReason::Malformed);
        return;
    }
    const double now = clock();
    ByteReader r(data, n, kHeaderSize);
    // Whatever this datagram makes us log (chat, commands, script output,
    // joins) counts against its sender address's share of the log.
    LogSourceScope logSource(from.ip, now);

    switch (static_cast<PacketKind>(kind)) {
    case PacketKind::InfoQuery: {
        // The size floor and the cut keep the reply from amplifying a
        // spoofed query: nobody gets more bytes back than they sent.
        if (n < kMinInfoQuery) return;
        const uint32_t queryId = r.u32();
        ByteWriter w;
        writeInfoReplyPacket(w, queryId, name, players.size(), maxPlayers, gamemode);
        sendUnverified(from, w.data(), std::min(w.size(), n), now);
        return;
    }
    case PacketKind::Connect:
        handleConnect(from, r, now);
        return;
    case PacketKind::Data: {
        Player* p = player(playerByAddr.find(addressKey(from)));
        if (!p) return;
        if (!p->announced) {
            // Its first Data packet with the right token proves the address:
            // the others hear of the player now, before any record of this
            // packet can make them hear anything else about it.
            if (n < Connection::kDataHeaderSize || r.u32() != p->conn.token) return;
            announcePlayer(*p);
        }
        // A handler that drops the sender closes its connection, which ends
        // this packet; the record itself lives on until the safe point above.
        p->conn.receive(data, n, now, [this, p, now](uint8_t msgId, ByteReader& payload) {
            handleMessage(*p, msgId, payload, now);
        });
        return;
    }
    case PacketKind::Disconnect: {
        Player* p = player(playerByAddr.find(addressKey(from)));
        if (!p) return;
        const uint32_t token = r.u32();  // a short datagram reads as 0
        if (token != p->conn.token) return;
        dropPlayer(p->id, kReasonLeft, false, now);
        return;
    }
    default:
        return;
    }
}

void Server::handleConnect(const NetAddress& from, ByteReader& r, double now) {
    const uint16_t version = r.u16();
    const uint32_t token = r.u32();
    std::string nick = r.str();
    if (!r.ok) return;
    nick = utf8Sanitize(trim(nick), kNameLimit);

    const uint64_t key = addressKey(from);
    auto refuse = [&](const std::string& reason) {
        const ByteWriter w = denyPacket(token, reason);
        sendUnverified(from, w.data(), w.size(), now);
    };
    uint16_t replacing = 0;
    if (const uint16_t known = playerByAddr.find(key); known != 0) {
        if (Player* old = player(known)) {
            if (old->conn.token == token) {
                // Its Accept was lost: answer again, admit nobody new.
                const ByteWriter w = acceptPacket(token, old->id);
                sendUnverified(from, w.data(), w.size(), now);
                return;
            }
            // Another token from a live player's endpoint. A client that
            // restarted behind it has been silent for a while; one datagram
            // from anybody who forged the address must not end the session.
            if (now - old->conn.lastRecvTime < settings.limits.reconnectSilence) {
                stats.drop(DropReason::ReconnectTooSoon);
                return;
            }
            replacing = old->id;
        }
    }

    // Admission work per address is bounded: a flood of Connects (fresh
    // tokens and names each) from one address gets only a handful handled.
    if (!connectLimiter_.take(from.ip, now, settings.limits.connectsPerSecond, settings.limits.connectBurst)) {
        stats.drop(DropReason::AdmissionRate);
        return;
    }

    // A refusal never drops anybody: the player being replaced counts as
    // gone for the checks, and goes only once the new one is admitted.
    bans.refresh();
    if (const Ban* ban = bans.find(from.ip, unixClock())) return refuse(banRefusal(*ban));
    if (version != kProtocolVersion) return refuse(kDenyVersion);
    if (nick.size() < kMinNameBytes) return refuse(kDenyShortName);
    const size_t present = players.size() - (replacing != 0 ? 1 : 0);
    if (present >= static_cast<size_t>(maxPlayers < 0 ? 0 : maxPlayers)) return refuse(kDenyFull);

    // One walk: a taken name wins over the per-address count.
    int sameIp = 0;
    for (const auto& [pid, p] : players) {
        if (pid == replacing) continue;
        if (p->name == nick) return refuse(kDenyNameTaken);
        if (p->conn.address.ip == from.ip) ++sameIp;
    }
    if (sameIp >= maxPerIp) return refuse(kDenyPerIp);

    // The client restarted behind the same endpoint; the old session can
    // never be reached again.
    if (replacing != 0) dropPlayer(replacing, kReasonReconnect, false, now);

    const uint16_t id = freePlayerId(players);
    if (id == 0) return refuse(kDenyFull);

    auto created = std::make_unique<Player>();
    Player& fresh = *created;
    fresh.id = id;
    fresh.name = nick;
    fresh.conn.reset(from, token, now);
    fresh.conn.holdUntilProven();
    fresh.announced = false;
    fresh.admittedAt = now;
    players[id] = std::move(created);
    playerByAddr.set(key, id);

    const bool allowed = script->event("playerConnecting", id, {ScriptArg::text(nick)}, now);
    if (!allowed || fresh.leaving) {
        // Refused before it was ever announced: no log line, no
        // "playerDropped", nothing for the others to forget. A handler that
        // dropped it has removed it already.
        if (!fresh.leaving) {
            players.erase(id);
            playerByAddr.erase(key);
        }
        return refuse(kDenyScript);
    }

    // The Accept itself goes out unlimited: it is smaller than the Connect,
    // and admissions are already bounded per address.
    const ByteWriter accept = acceptPacket(token, id);
    socket.sendTo(from, accept.data(), accept.size());
    logf("Подключился %s (id %u, %s)", fresh.name.c_str(), static_cast<unsigned>(id),
         from.ipString().c_str());
    sendInitialState(fresh);
}

void Server::dropPlayer(uint16_t id, const std::string& reason, bool notify, double now) {
    Player* p = player(id);
    // A "playerDropped" handler that drops the same player again finds it
    // leaving: the drop under way logs, announces and removes it once.
    if (!p || p->leaving) return;
    p->leaving = true;

    if (notify) {
        ByteWriter w;
        writeDisconnectPacket(w, p->conn.token, reason);
        for (int i = 0; i < kKickNotices; ++i) socket.sendTo(p->conn.address, w.data(), w.size());
    }
    logf("Отключился %s (id %u): %s", p->name.c_str(), static_cast<unsigned>(id), reason.c_str());
    const bool announced = p->announced;

    script->event("playerDropped", id, {ScriptArg::text(reason)}, now);

    // Gone for everyone now. The record waits for the safe point: handlers
    // further up may still hold it (the reason may even live in it), and
    // nothing but this drop removes a leaving player, so it is still listed.
    auto it = players.find(id);
    std::unique_ptr<Player> gone = std::move(it->second);
    players.erase(it);
    if (const uint64_t key = addressKey(gone->conn.address); playerByAddr.find(key) == id) playerByAddr.erase(key);
    gone->conn.close();
    departed_.push_back(std::move(gone));
    for (auto& [vid, v] : vehicles)
        if (v.driver == id) v.driver = 0;

    // Only a player the others were told of is announced as gone.
    if (!announced) return;
    const OutMessage left = playerLeftMessage(id);
    for (auto& [pid, other] : players) queueMessage(*other, left);
}

void Server::releaseDeparted() {
    departed_.clear();
    departedVehicles_.clear();
}

void Server::kick(uint16_t id, const std::string& reason, double now) {
    dropPlayer(id, reason, true, now);
}

}  // namespace vyr
