#include "net/rcon.h"

#include <algorithm>
#include <cstring>

namespace vyr {

namespace {

void putI32(std::string& out, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
    out.push_back(static_cast<char>((u >> 16) & 0xFF));
    out.push_back(static_cast<char>((u >> 24) & 0xFF));
}

int32_t getI32(const uint8_t* p) {
    const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(u);
}

// What follows the mirrored end marker. Clients that send an empty response
// value after their command stop at its mirror; some of them then also wait
// for this packet (id of the marker, these four body bytes), so it is sent too.
constexpr char kMarkerTail[] = {0x00, 0x00, 0x00, 0x01};

const char* const kBusyText = "Сервер занят: слишком много команд в очереди, повторите позже\n";

}  // namespace

void rconEncode(std::string& out, int32_t id, int32_t type, std::string_view body) {
    putI32(out, static_cast<int32_t>(body.size() + rcon::kOverheadBytes));
    putI32(out, id);
    putI32(out, type);
    out.append(body.data(), body.size());
    out.push_back('\0');
    out.push_back('\0');
}

void RconDecoder::feed(const uint8_t* data, size_t n) {
    // Compact before growing, so the buffer never holds more than what is
    // not yet decoded plus one read.
    if (read_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_));
        read_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + n);
}

RconDecoder::Result RconDecoder::next(RconPacket& out) {
    const size_t have = buffer_.size() - read_;
    if (have < 4) return Result::NeedMore;
    const uint8_t* p = buffer_.data() + read_;
    const int32_t size = getI32(p);
    if (size < rcon::kMinRequestSize || size > rcon::kMaxRequestSize) return Result::Bad;
    if (have < 4 + static_cast<size_t>(size)) return Result::NeedMore;
    out.id = getI32(p + 4);
    out.type = getI32(p + 8);
    // The body is a C string: it ends at the first zero byte, which a well
    // formed packet has right after it.
    const char* body = reinterpret_cast<const char*>(p + 12);
    const size_t room = static_cast<size_t>(size) - 8;
    const void* zero = std::memchr(body, 0, room);
    // Without a zero the body would take the terminators' two places too;
    // a command is never longer than the limit.
    out.body.assign(body, std::min(zero ? static_cast<size_t>(static_cast<const char*>(zero) - body) : room,
                                   rcon::kMaxBodyBytes));
    read_ += 4 + static_cast<size_t>(size);
    return Result::Packet;
}

void rconAppendResponse(std::vector<RconChunk>& out, int32_t id, std::string_view output) {
    size_t at = 0;
    size_t packets = 0;
    do {
        const size_t take = std::min(rcon::kMaxBodyBytes, output.size() - at);
        RconChunk chunk;
        rconEncode(chunk.bytes, id, rcon::kTypeResponseValue, output.substr(at, take));
        chunk.holdAfter = take == rcon::kMaxBodyBytes;
        out.push_back(std::move(chunk));
        at += take;
        ++packets;
    } while (at < output.size());
    if (packets > 1) out.back().holdAfter = true;
}

size_t RconSession::waitingCommands() const {
    size_t n = 0;
    for (const Answer& a : answers_)
        if (a.ticket != 0) ++n;
    return n;
}

void RconSession::handle(const RconPacket& packet, const CheckPassword& checkPassword,
                         const Submit& submit) {
    Answer answer;
    answer.id = packet.id;
    if (packet.type == rcon::kTypeAuth) {
        authenticated_ = checkPassword(packet.body);
        // The empty response value comes first and on its own: clients that
        // read one packet per read call look for the auth response only in
        // what follows it.
        RconChunk empty;
        rconEncode(empty.bytes, packet.id, rcon::kTypeResponseValue, "");
        empty.holdAfter = true;
        RconChunk verdict;
        rconEncode(verdict.bytes, authenticated_ ? packet.id : rcon::kRefusedId, rcon::kTypeAuthResponse,
                   "");
        answer.chunks.push_back(std::move(empty));
        answer.chunks.push_back(std::move(verdict));
    } else if (!authenticated_) {
        RconChunk refused;
        rconEncode(refused.bytes, rcon::kRefusedId, rcon::kTypeAuthResponse, "");
        answer.chunks.push_back(std::move(refused));
    } else if (packet.type == rcon::kTypeExecCommand) {
        answer.ticket = submit(packet.body);
        if (answer.ticket == 0) rconAppendResponse(answer.chunks, packet.id, kBusyText);
    } else {
        // The end marker (an empty response value) and any type we do not
        // know: mirrored empty, plus the packet that some clients wait for
        // after the mirror. One chunk, so both arrive in one read.
        RconChunk mirror;
        rconEncode(mirror.bytes, packet.id, rcon::kTypeResponseValue, "");
        rconEncode(mirror.bytes, packet.id, rcon::kTypeResponseValue,
                   std::string_view(kMarkerTail, sizeof kMarkerTail));
        answer.chunks.push_back(std::move(mirror));
    }
    answers_.push_back(std::move(answer));
}

void RconSession::complete(uint64_t ticket, const std::string& output) {
    for (Answer& a : answers_) {
        if (a.ticket != ticket) continue;
        a.ticket = 0;
        rconAppendResponse(a.chunks, a.id, output);
        return;
    }
}

void RconSession::takeReady(std::deque<RconChunk>& out) {
    while (!answers_.empty() && answers_.front().ticket == 0) {
        for (RconChunk& c : answers_.front().chunks) out.push_back(std::move(c));
        answers_.pop_front();
    }
}

}  // namespace vyr
