/*
 * Checks the remote console's packet codec and its session logic in memory, with no socket
 * involved. Test input comes either from the encoder under test or from bytes laid out by hand,
 * and goes through a decoder that is fed in pieces of a chosen size. The session tests hand it
 * ready-made packets together with stub callbacks for the password and for command submission.
 * They then finish commands by ticket number and drain the answers, which are decoded again before
 * being compared. Draining removes what it returns, so a test first drains the log-in answers and
 * only then counts the rest.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "net/rcon.h"

namespace vyr::unit {
namespace {

// Uses the encoder under test, so checks of the byte layout itself compare against fields built
// with sizeField instead.
std::string packet(int32_t id, int32_t type, const std::string& body) {
    std::string out;
    rconEncode(out, id, type, body);
    return out;
}

// Four bytes, lowest first, used for the id and type fields as well as the size. The cast to
// unsigned comes before the shift so that negative values give their two's complement bytes: 16
// becomes 10 00 00 00 and -1 becomes FF FF FF FF.
std::string sizeField(int32_t size) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<uint32_t>(size) >> (8 * i)) & 0xFF));
    return out;
}

// Everything decodable from `bytes` fed in pieces of `piece` bytes.
struct Decoded {
    // In stream order; packets decoded before a bad one stay in the list.
    std::vector<RconPacket> packets;
    bool bad = false;
};
// Feeds one piece, then asks for packets until the decoder wants more, because a single piece can
// complete several. Bytes that end in the middle of a packet are no error: the packet is just
// missing from the result. `piece` must not be 0, or the loop would not advance.
Decoded decodeInPieces(const std::string& bytes, size_t piece) {
    Decoded d;
    RconDecoder dec;
    for (size_t at = 0; at < bytes.size() && !d.bad; at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        dec.feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), n);
        for (;;) {
            RconPacket p;
            const auto r = dec.next(p);
            if (r == RconDecoder::Result::NeedMore) break;
            if (r == RconDecoder::Result::Bad) {
                d.bad = true;
                break;
            }
            d.packets.push_back(p);
        }
    }
    return d;
}

TEST(RconCodec, EncodesSizeIdTypeBodyAndTwoZeros) {
    const std::string p = packet(7, rcon::kTypeExecCommand, "status");
    // The size leaves out its own four bytes: 4 for the id, 4 for the type, 6 for "status" and 2
    // zeros make 16.
    const std::string expected = sizeField(16) + sizeField(7) + sizeField(2) + "status" + std::string(2, '\0');
    EXPECT_EQ(p, expected);
    // An empty body gives the smallest size, 4 + 4 + 0 + 2 = 10. The auth response has the same
    // type number, 2, as a command, so the number alone does not tell them apart.
    EXPECT_EQ(packet(-1, rcon::kTypeAuthResponse, ""), sizeField(10) + sizeField(-1) + sizeField(2) + std::string(2, '\0'));
}

TEST(RconCodec, DecodesWhateverPiecesTheStreamArrivesIn) {
    const std::string stream = packet(1, 3, "secret") + packet(2, 2, "status") + packet(3, 0, "") +
                               packet(4, 2, std::string(4096, 'x'));
    // The stream is 20 + 20 + 14 + 4110 = 4164 bytes. Pieces of 1 and 3 cut through the four-byte
    // fields; 4000 brings three whole packets and part of the fourth in one feed; the last choice
    // delivers everything at once.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{11}, size_t{4000}, stream.size()}) {
        const Decoded d = decodeInPieces(stream, piece);
        ASSERT_FALSE(d.bad) << piece;
        ASSERT_EQ(d.packets.size(), 4u) << piece;
        EXPECT_EQ(d.packets[0].body, "secret");
        EXPECT_EQ(d.packets[1].id, 2);
        EXPECT_EQ(d.packets[1].type, 2);
        EXPECT_EQ(d.packets[2].body, "");
        EXPECT_EQ(d.packets[3].body.size(), 4096u);
    }
}

// Accepted sizes run from 10, an empty body, to 4106, which is 4 + 4 + 4096 + 2. The rows stand on
// both sides of each limit.
TEST(RconCodec, RefusesSizesOutsideTheRequestRange) {
    struct Row {
        const char* name;
        std::string bytes;
        // Counted up to the point of failure, so a row can expect a packet and `bad` together.
        size_t packets;
        bool bad;
    };
    // "huge" sends nothing after its size, so the size alone must be enough to refuse it. In the
    // last row "GET " read as a size is 0x20544547, far over the limit, while the packet before it
    // still counts.
    const std::vector<Row> rows = {
        {"smallest", sizeField(10) + sizeField(1) + sizeField(2) + std::string(2, '\0'), 1, false},
        {"size 9", sizeField(9) + std::string(9, '\0'), 0, true},
        {"negative size", sizeField(-5) + std::string(20, '\0'), 0, true},
        {"largest", packet(1, 2, std::string(4096, 'a')), 1, false},
        {"one over", sizeField(4107) + std::string(4107, 'a'), 0, true},
        {"huge", sizeField(0x7FFFFFFF), 0, true},
        {"half a packet", packet(1, 2, "status").substr(0, 9), 0, false},
        {"body without terminator", sizeField(12) + sizeField(5) + sizeField(2) + "abcd", 1, false},
        // The largest size with no zero where the terminators belong: the
        // body still stops at the limit.
        {"largest without terminators", sizeField(4106) + sizeField(5) + sizeField(2) + std::string(4098, 'a'), 1,
         false},
        {"good then garbage", packet(1, 2, "a") + "GET / HTTP/1.1\r\n", 1, true},
    };
    for (const Row& row : rows) {
        const Decoded d = decodeInPieces(row.bytes, 5);
        EXPECT_EQ(d.packets.size(), row.packets) << row.name;
        EXPECT_EQ(d.bad, row.bad) << row.name;
        for (const RconPacket& p : d.packets) EXPECT_LE(p.body.size(), rcon::kMaxBodyBytes) << row.name;
    }
    // The body is a C string: it ends at its first zero byte.
    const Decoded z = decodeInPieces(sizeField(15) + sizeField(5) + sizeField(2) + std::string("ab\0cd", 5) + std::string(2, '\0'), 64);
    // The size 15 covers id, type, five body bytes and two zeros. What follows the inner zero is
    // dropped with its packet and not taken for the start of another.
    ASSERT_EQ(z.packets.size(), 1u);
    EXPECT_EQ(z.packets[0].body, "ab");
}

TEST(RconCodec, SplitsLongOutputIntoFullBodiesAndAShorterLastOne) {
    struct Row {
        size_t outputBytes;
        std::vector<size_t> bodies;
        // Whether each chunk asks for a pause after it. One full body of 4096 bytes sets it on all
        // chunks of the output, the short last one included; below that it stays false.
        std::vector<bool> holds;
    };
    // Empty output still gives one packet with an empty body, so the request gets an answer. An
    // exact multiple such as 8192 gives two full bodies and no empty third.
    const std::vector<Row> rows = {
        {0, {0}, {false}},
        {10, {10}, {false}},
        {4095, {4095}, {false}},
        {4096, {4096}, {true}},
        {4097, {4096, 1}, {true, true}},
        {10240, {4096, 4096, 2048}, {true, true, true}},
        {8192, {4096, 4096}, {true, true}},
    };
    for (const Row& row : rows) {
        std::string output;
        // The pattern repeats every 26 bytes, which does not divide 4096, so the second body
        // starts at 'o' and the third at 'c'. Swapped or repeated bodies would therefore show in
        // `joined`.
        for (size_t i = 0; i < row.outputBytes; ++i) output.push_back(static_cast<char>('a' + i % 26));
        std::vector<RconChunk> chunks;
        rconAppendResponse(chunks, 42, output);
        ASSERT_EQ(chunks.size(), row.bodies.size()) << row.outputBytes;
        std::string joined;
        for (size_t i = 0; i < chunks.size(); ++i) {
            // The piece is larger than a chunk, so each is decoded in one feed and must hold
            // exactly one packet.
            const Decoded d = decodeInPieces(chunks[i].bytes, 1 << 20);
            ASSERT_EQ(d.packets.size(), 1u);
            EXPECT_EQ(d.packets[0].id, 42);
            EXPECT_EQ(d.packets[0].type, rcon::kTypeResponseValue);
            EXPECT_EQ(d.packets[0].body.size(), row.bodies[i]) << row.outputBytes << " #" << i;
            EXPECT_EQ(chunks[i].holdAfter, row.holds[i]) << row.outputBytes << " #" << i;
            joined += d.packets[0].body;
        }
        EXPECT_EQ(joined, output);
    }
}

// A session driven by a script of requests; commands finish when the test says.
struct SessionRun {
    RconSession session;
    std::vector<std::string> submitted;
    std::vector<std::string> triedPasswords;
    // Starts at 1 because 0 is the callback's way of refusing a command. Tickets follow the order
    // of submission.
    uint64_t nextTicket = 1;
    bool refuseCommands = false;

    // Bypasses the codec and gives the packet straight to the session. A refused command is not
    // recorded in `submitted`.
    void send(int32_t id, int32_t type, const std::string& body) {
        RconPacket p{id, type, body};
        session.handle(
            p,
            [this](const std::string& pw) {
                triedPasswords.push_back(pw);
                return pw == "right";
            },
            [this](const std::string& line) -> uint64_t {
                if (refuseCommands) return 0;
                submitted.push_back(line);
                return nextTicket++;
            });
    }
    // Takes out what the session is ready to release; answers still waiting stay inside. `holds`,
    // if given, gets one entry per packet, copied from the chunk that carried it.
    std::vector<RconPacket> ready(std::vector<bool>* holds = nullptr) {
        std::deque<RconChunk> chunks;
        session.takeReady(chunks);
        std::vector<RconPacket> out;
        for (const RconChunk& c : chunks) {
            const Decoded d = decodeInPieces(c.bytes, 1 << 20);
            for (const RconPacket& p : d.packets) {
                out.push_back(p);
                if (holds) holds->push_back(c.holdAfter);
            }
        }
        return out;
    }
};

TEST(RconSession, LogInAnswersAnEmptyValueThenTheAuthResponse) {
    struct Row {
        const char* password;
        // The verdict is carried by the id of the second packet: the request's own id when
        // accepted, -1 when not. The first packet repeats the request's id either way.
        int32_t verdictId;
        bool authenticated;
    };
    for (const Row& row : {Row{"right", 77, true}, Row{"wrong", -1, false}, Row{"", -1, false}}) {
        SessionRun run;
        run.send(77, rcon::kTypeAuth, row.password);
        std::vector<bool> holds;
        const auto got = run.ready(&holds);
        ASSERT_EQ(got.size(), 2u) << row.password;
        EXPECT_EQ(got[0].type, rcon::kTypeResponseValue);
        EXPECT_EQ(got[0].id, 77);
        EXPECT_EQ(got[1].type, rcon::kTypeAuthResponse);
        EXPECT_EQ(got[1].id, row.verdictId) << row.password;
        // The two must not reach the client in one read.
        EXPECT_EQ(holds, (std::vector<bool>{true, false}));
        EXPECT_EQ(run.session.authenticated(), row.authenticated);
    }
}

// Each request sent too early gets a single auth response with id -1, without the empty value that
// precedes a log-in verdict.
TEST(RconSession, NothingRunsBeforeLogIn) {
    SessionRun run;
    run.send(5, rcon::kTypeExecCommand, "quit");
    run.send(6, rcon::kTypeResponseValue, "");
    const auto got = run.ready();
    EXPECT_TRUE(run.submitted.empty());
    ASSERT_EQ(got.size(), 2u);
    for (const RconPacket& p : got) {
        EXPECT_EQ(p.type, rcon::kTypeAuthResponse);
        EXPECT_EQ(p.id, -1);
    }
}

TEST(RconSession, AnswersInRequestOrderWhateverOrderCommandsFinishIn) {
    SessionRun run;
    run.send(1, rcon::kTypeAuth, "right");
    // Discards the two log-in answers so that the counts below cover only later requests.
    run.ready();
    run.send(10, rcon::kTypeExecCommand, "status");
    run.send(11, rcon::kTypeExecCommand, "resources");
    run.send(12, rcon::kTypeResponseValue, "");
    EXPECT_EQ(run.submitted, (std::vector<std::string>{"status", "resources"}));
    // The marker with id 12 is not a command and does not count, yet it has to wait behind both of
    // them.
    EXPECT_EQ(run.session.waitingCommands(), 2u);
    EXPECT_TRUE(run.ready().empty());
    // Ticket 2 belongs to "resources", the later of the two commands.
    run.session.complete(2, "second");
    EXPECT_TRUE(run.ready().empty());  // the first answer is still owed
    // A ticket the session does not know must be ignored and release nothing.
    run.session.complete(99, "nobody asked");
    run.session.complete(1, "first");
    const auto got = run.ready();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].id, 10);
    EXPECT_EQ(got[0].body, "first");
    EXPECT_EQ(got[1].id, 11);
    EXPECT_EQ(got[1].body, "second");
    // The end marker comes back mirrored, followed by the extra packet.
    EXPECT_EQ(got[2].id, 12);
    EXPECT_EQ(got[2].type, rcon::kTypeResponseValue);
    EXPECT_EQ(got[2].body, "");
    EXPECT_EQ(got[3].id, 12);
    EXPECT_EQ(run.session.waitingCommands(), 0u);
}

TEST(RconSession, ABusyServerAnswersInsteadOfQueuing) {
    SessionRun run;
    run.send(1, rcon::kTypeAuth, "right");
    run.ready();
    run.refuseCommands = true;
    run.send(3, rcon::kTypeExecCommand, "status");
    // The answer is ready at once under the request's id, with no ticket to complete.
    const auto got = run.ready();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 3);
    // The Russian word means "busy".
    EXPECT_NE(got[0].body.find("занят"), std::string::npos);
}

}  // namespace
}  // namespace vyr::unit
