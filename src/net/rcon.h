#pragma once
// The remote console's wire: little-endian packets `int32 size, int32 id,
// int32 type, body, 0x00, 0x00` with size = body + 10, and the per-connection
// rules on top of it (log-in first, answers in request order, long output in
// several packets, the end markers clients use to find the last of them).
// Pure bytes in, bytes out: no sockets, no threads, no clock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

namespace rcon {
inline constexpr int32_t kTypeResponseValue = 0;
inline constexpr int32_t kTypeExecCommand = 2;
inline constexpr int32_t kTypeAuthResponse = 2;
inline constexpr int32_t kTypeAuth = 3;
// id and type plus the two terminating zero bytes.
inline constexpr size_t kOverheadBytes = 10;
inline constexpr size_t kMaxBodyBytes = 4096;
// Requests outside 10..4106 end the connection: a size field beyond that is
// either garbage or an attempt to make us buffer without limit.
inline constexpr int32_t kMinRequestSize = 10;
inline constexpr int32_t kMaxRequestSize = static_cast<int32_t>(kMaxBodyBytes + kOverheadBytes);
// The auth response id that means "wrong password" (and "log in first").
inline constexpr int32_t kRefusedId = -1;
}  // namespace rcon

struct RconPacket {
    int32_t id = 0;
    int32_t type = 0;
    std::string body;  // up to the first zero byte
};

// Appends one packet to `out`. `body` longer than kMaxBodyBytes is the
// caller's fault (rconAppendResponse splits it).
void rconEncode(std::string& out, int32_t id, int32_t type, std::string_view body);

// Cuts a byte stream into packets, whatever pieces the stream arrives in.
class RconDecoder {
public:
    enum class Result { NeedMore, Packet, Bad };
    void feed(const uint8_t* data, size_t n);
    // Packet: `out` holds the next whole packet. NeedMore: nothing whole yet.
    // Bad: a size outside 10..4106; the stream cannot be trusted any more.
    Result next(RconPacket& out);
    // Bytes held that do not yet form a packet (at most one request).
    size_t pendingBytes() const { return buffer_.size() - read_; }

private:
    std::vector<uint8_t> buffer_;
    size_t read_ = 0;
};

// One piece of output for the socket. `holdAfter` asks the writer to send
// nothing more on the connection until the client has sent something or a
// short grace has passed: clients that read one packet per read call need
// the packets of a long answer, and the end of that answer, to arrive apart.
struct RconChunk {
    std::string bytes;
    bool holdAfter = false;
};

// The protocol of one connection. The owner feeds it decoded packets; it
// answers log-ins itself (through `checkPassword`), hands commands out
// through `submit` and keeps every answer in the order of the requests
// until the owner takes the finished ones with takeReady().
class RconSession {
public:
    // Returns the ticket by which complete() later finds the command, or 0
    // when the command cannot be taken (the answer then says so).
    using Submit = std::function<uint64_t(const std::string& line)>;
    using CheckPassword = std::function<bool(const std::string& password)>;

    bool authenticated() const { return authenticated_; }
    // Number of commands submitted whose output has not come back.
    size_t waitingCommands() const;
    // Requests whose answer has not yet been taken by takeReady().
    size_t pendingAnswers() const { return answers_.size(); }

    void handle(const RconPacket& packet, const CheckPassword& checkPassword, const Submit& submit);
    // The output of the command with this ticket; unknown tickets are ignored.
    void complete(uint64_t ticket, const std::string& output);
    // Moves out every chunk whose turn has come, oldest first.
    void takeReady(std::deque<RconChunk>& out);

private:
    struct Answer {
        uint64_t ticket = 0;  // 0: the bytes are final
        int32_t id = 0;
        std::vector<RconChunk> chunks;
    };
    bool authenticated_ = false;
    std::deque<Answer> answers_;
};

// Appends the answer to command `id`: bodies of exactly 4096 bytes and a
// shorter last one (an empty output is one empty body). Every full packet is
// held after, and so is the end of an answer that took several packets.
void rconAppendResponse(std::vector<RconChunk>& out, int32_t id, std::string_view output);

}  // namespace vyr
