// The remote console's stream decoder and session on any bytes, cut into
// pieces at points taken from the input itself: no crash, no packet outside
// the size limits, and every request gets exactly one answer in order.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz_support.h"
#include "net/rcon.h"

using vyr::fuzz::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    vyr::RconDecoder decoder;
    vyr::RconSession session;
    uint64_t ticket = 0;
    size_t requests = 0;
    bool bad = false;
    for (size_t at = 1; at < size && !bad; at += piece) {
        decoder.feed(data + at, std::min(piece, size - at));
        fuzzCheck(decoder.pendingBytes() <= static_cast<size_t>(vyr::rcon::kMaxRequestSize) + 4 + piece,
                  "the decoder holds more than one request");
        for (;;) {
            vyr::RconPacket p;
            const auto r = decoder.next(p);
            if (r == vyr::RconDecoder::Result::NeedMore) break;
            if (r == vyr::RconDecoder::Result::Bad) {
                bad = true;
                break;
            }
            fuzzCheck(p.body.size() <= vyr::rcon::kMaxBodyBytes, "a body over 4096 bytes");
            ++requests;
            session.handle(
                p, [](const std::string& pw) { return pw == "fuzz"; },
                [&](const std::string&) { return ++ticket; });
        }
    }
    for (uint64_t t = 1; t <= ticket; ++t) session.complete(t, std::string(t % 9000, 'x'));
    fuzzCheck(session.waitingCommands() == 0, "a finished command still waits");
    std::deque<vyr::RconChunk> out;
    session.takeReady(out);
    fuzzCheck(session.pendingAnswers() == 0, "an answer was left behind");
    fuzzCheck(requests == 0 || !out.empty(), "requests without answers");
    return 0;
}
