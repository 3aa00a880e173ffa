/*
 * Pins down the byte format shared by both ends of the protocol: ByteWriter's encoding,
 * ByteReader's decoding and failure rules, and the records and packet header built on them. Most
 * tests compare against literal bytes, since a round trip alone would miss an error made alike in
 * writing and reading. The reader's central rule is that a short read yields zero and clears ok
 * for good, so a caller may read several fields and check once. Non-finite floats are treated
 * differently: they become zero while ok stays set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "net/protocol.h"

namespace vyr::unit {
namespace {

using Bytes = std::vector<uint8_t>;

// Lays out a bit pattern low byte first, as the writer does. Working from integers avoids passing
// a signalling NaN through a float, where the hardware may alter it.
Bytes floatBits(uint32_t bits) {
    return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
}

TEST(ByteWriter, EncodesEachPrimitiveLittleEndian) {
    struct Row {
        const char* name;
        std::function<void(ByteWriter&)> write;
        Bytes expected;
    };
    // The expected bytes are spelled out: 1.0f is 0x3F800000, so it goes out as 00 00 80 3F. Text
    // carries a 16-bit byte count in front and no terminator. The NaN row shows that cleaning up
    // floats is the reader's job, not the writer's.
    const Row rows[] = {
        {"u8", [](ByteWriter& w) { w.u8(0xAB); }, {0xAB}},
        {"i8 negative", [](ByteWriter& w) { w.i8(-2); }, {0xFE}},
        {"u16", [](ByteWriter& w) { w.u16(0x1234); }, {0x34, 0x12}},
        {"u32", [](ByteWriter& w) { w.u32(0xA1B2C3D4u); }, {0xD4, 0xC3, 0xB2, 0xA1}},
        {"f32 one", [](ByteWriter& w) { w.f32(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
        {"f32 nan written unchanged",
         [](ByteWriter& w) { w.f32(std::numeric_limits<float>::quiet_NaN()); },
         floatBits(0x7FC00000u)},
        {"empty text", [](ByteWriter& w) { w.str(""); }, {0x00, 0x00}},
        {"text without terminator", [](ByteWriter& w) { w.str("ab"); }, {0x02, 0x00, 'a', 'b'}},
        {"vec3", [](ByteWriter& w) { w.vec3({1.0f, -2.0f, 0.0f}); },
         {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00}},
        {"raw", [](ByteWriter& w) { w.raw("xyz", 3); }, {'x', 'y', 'z'}},
    };
    for (const Row& row : rows) {
        ByteWriter w;
        row.write(w);
        EXPECT_EQ(w.buf, row.expected) << row.name;
    }
}

TEST(ByteWriter, CutsTextAt60000BytesSilently) {
    std::string text(60001, 'a');
    // Marks the one byte over the limit, so that the check for 'a' at the end tells a cut tail
    // from a kept one.
    text.back() = 'z';
    ByteWriter w;
    w.str(text);
    ASSERT_EQ(w.size(), 2u + 60000u);
    // 60000 is 0xEA60, so the length bytes are 60 EA. The prefix must hold the shortened length,
    // or the reader would run past the text.
    EXPECT_EQ(w.buf[0], 60000 & 0xFF);
    EXPECT_EQ(w.buf[1], 60000 >> 8);
    EXPECT_EQ(w.buf.back(), 'a');

    ByteReader r(w.data(), w.size());
    EXPECT_EQ(r.str(), std::string(60000, 'a'));
    EXPECT_TRUE(r.ok);
}

TEST(ByteReader, EmptyTextReadsBackEmptyAndOk) {
    const Bytes b = {0x00, 0x00};
    ByteReader r(b.data(), b.size());
    EXPECT_EQ(r.str(), "");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteReader, LengthBeyondRemainingGivesEmptyTextAndStaysFailed) {
    // Announces 5 bytes, has 3; the u32 that would fit afterwards must not be read.
    const Bytes b = {0x05, 0x00, 'a', 'b', 'c', 1, 2, 3, 4};
    // The reader is told of 5 of the 9 bytes, so the last four lie in the buffer but outside its
    // range.
    ByteReader r(b.data(), 5);
    EXPECT_EQ(r.str(), "");
    EXPECT_FALSE(r.ok);
    // Unread bytes remain within the range, so a zero here comes from the failed state and not
    // from running out of data.
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.u16(), 0);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.f32(), 0.0f);
    EXPECT_EQ(r.str(), "");
    EXPECT_FALSE(r.ok);
}

TEST(ByteReader, ShortReadsYieldZeroWithoutConsuming) {
    struct Row {
        const char* name;
        Bytes bytes;
        std::function<bool(ByteReader&)> readIsZero;
    };
    // The bytes present are mostly non-zero, so a value assembled from a partial read would show
    // up.
    const Row rows[] = {
        {"u8 of nothing", {}, [](ByteReader& r) { return r.u8() == 0; }},
        {"u16 with one byte", {0x7F}, [](ByteReader& r) { return r.u16() == 0; }},
        {"u32 with three bytes", {1, 2, 3}, [](ByteReader& r) { return r.u32() == 0; }},
        {"f32 with two bytes", {0, 0x80}, [](ByteReader& r) { return r.f32() == 0.0f; }},
        {"str with one length byte", {0x01}, [](ByteReader& r) { return r.str().empty(); }},
    };
    for (const Row& row : rows) {
        ByteReader r(row.bytes.data(), row.bytes.size());
        EXPECT_TRUE(row.readIsZero(r)) << row.name;
        EXPECT_FALSE(r.ok) << row.name;
        // A failed read leaves the position alone; the str row has to hold to this even though it
        // fails within its length field.
        EXPECT_EQ(r.pos, 0u) << row.name;
    }
}

TEST(ByteReader, NonFiniteFloatsReadAsZeroAndKeepOk) {
    struct Row {
        const char* name;
        uint32_t bits;
        float expected;
    };
    // An exponent of all ones marks infinity or NaN. 0x7F7FFFFF is one below +inf and must pass
    // unchanged, as must the smallest denormal, so the filter may not be wider than that.
    const Row rows[] = {
        {"+inf", 0x7F800000u, 0.0f},
        {"-inf", 0xFF800000u, 0.0f},
        {"quiet nan", 0x7FC00000u, 0.0f},
        {"signalling nan", 0x7F800001u, 0.0f},
        {"negative nan", 0xFFFFFFFFu, 0.0f},
        {"largest finite", 0x7F7FFFFFu, std::numeric_limits<float>::max()},
        {"lowest finite", 0xFF7FFFFFu, std::numeric_limits<float>::lowest()},
        {"denormal", 0x00000001u, std::numeric_limits<float>::denorm_min()},
        {"minus two", 0xC0000000u, -2.0f},
    };
    for (const Row& row : rows) {
        const Bytes b = floatBits(row.bits);
        ByteReader r(b.data(), b.size());
        EXPECT_EQ(r.f32(), row.expected) << row.name;
        EXPECT_TRUE(r.ok) << row.name;
        // The four bytes are consumed even when the value is replaced, which keeps the following
        // fields aligned.
        EXPECT_EQ(r.remaining(), 0u) << row.name;
    }
}

TEST(ByteReader, Vec3WithEightBytesKeepsXYAndFails) {
    ByteWriter w;
    w.f32(1.5f);
    w.f32(-3.0f);
    ByteReader r(w.data(), w.size());
    // The vector is read one component at a time, so x and y keep their values when z is missing.
    // Callers have to look at ok before using the result.
    const Vec3 v = r.vec3();
    EXPECT_EQ(v.x, 1.5f);
    EXPECT_EQ(v.y, -3.0f);
    EXPECT_EQ(v.z, 0.0f);
    EXPECT_FALSE(r.ok);
}

TEST(ByteReader, ReadsBackWhatTheWriterWrote) {
    ByteWriter w;
    w.u8(200);
    w.i8(-100);
    w.u16(65535);
    w.u32(0xDEADBEEFu);
    w.f32(-0.25f);
    // The length prefix counts UTF-8 bytes, not letters: 12 for these six.
    w.str("Привет");
    w.vec3({1.0f, 2.0f, 3.0f});
    ByteReader r(w.data(), w.size());
    EXPECT_EQ(r.u8(), 200);
    EXPECT_EQ(r.i8(), -100);
    EXPECT_EQ(r.u16(), 65535);
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    EXPECT_EQ(r.f32(), -0.25f);
    EXPECT_EQ(r.str(), "Привет");
    const Vec3 v = r.vec3();
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(v.y, 2.0f);
    EXPECT_EQ(v.z, 3.0f);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(Appearance, WritesFortyNineBytesWithVariantsInterleaved) {
    Appearance a;
    a.model = 0x01020304u;
    for (int i = 0; i < 12; ++i) {
        // Each field gets its own value range, so a swapped or shifted field shows in the bytes.
        // Slot 2, for example, must come out as 02 10 82.
        a.slotValue[i] = static_cast<uint16_t>(0x1000 + i);
        a.slotVariant[i] = static_cast<uint8_t>(0x80 + i);
    }
    for (int i = 0; i < 3; ++i) {
        a.extraValue[i] = static_cast<uint16_t>(0x2000 + i);
        a.extraVariant[i] = static_cast<uint8_t>(0x90 + i);
    }
    ByteWriter w;
    a.write(w);
    // 4 for the model, 12 * 3 for the slots and 3 * 3 for the extras make 49. The extras therefore
    // start at 4 + 36 = 40.
    ASSERT_EQ(w.size(), 49u);
    EXPECT_EQ(w.buf[0], 0x04);
    EXPECT_EQ(w.buf[3], 0x01);
    for (int i = 0; i < 12; ++i) {
        const size_t at = 4 + 3 * static_cast<size_t>(i);
        EXPECT_EQ(w.buf[at], 0x00 + i) << "slot " << i;
        EXPECT_EQ(w.buf[at + 1], 0x10) << "slot " << i;
        EXPECT_EQ(w.buf[at + 2], 0x80 + i) << "slot " << i;
    }
    for (int i = 0; i < 3; ++i) {
        const size_t at = 40 + 3 * static_cast<size_t>(i);
        EXPECT_EQ(w.buf[at], 0x00 + i) << "extra " << i;
        EXPECT_EQ(w.buf[at + 1], 0x20) << "extra " << i;
        EXPECT_EQ(w.buf[at + 2], 0x90 + i) << "extra " << i;
    }

    Appearance back;
    ByteReader r(w.data(), w.size());
    // Encoding the decoded copy again compares every written field at once, without listing them.
    ASSERT_TRUE(back.read(r));
    ByteWriter again;
    back.write(again);
    EXPECT_EQ(again.buf, w.buf);
}

TEST(Appearance, DefaultsEncodeExtrasAsAllBitsSet) {
    ByteWriter w;
    Appearance().write(w);
    ASSERT_EQ(w.size(), 49u);
    // The untouched extras go out as value 0xFFFF with variant 0, so a reader can tell them from
    // an extra whose value is 0.
    for (int i = 0; i < 3; ++i) {
        const size_t at = 40 + 3 * static_cast<size_t>(i);
        EXPECT_EQ(w.buf[at], 0xFF);
        EXPECT_EQ(w.buf[at + 1], 0xFF);
        EXPECT_EQ(w.buf[at + 2], 0x00);
    }
}

TEST(Appearance, ShortRecordLeavesTheOldValues) {
    Appearance a;
    a.model = 7;
    ByteWriter w;
    Appearance other;
    other.model = 99;
    other.write(w);
    // One byte short of 49. The model lies in the first four bytes and could be read, yet it must
    // stay 7: this read is all or nothing, unlike vec3.
    ByteReader r(w.data(), 48);
    EXPECT_FALSE(a.read(r));
    EXPECT_EQ(a.model, 7u);
}

// A record described by its fields, as the state blocks are.
struct Sample {
    // The order of the io calls in fields() is the wire order, and the record takes 12 + 4 + 2 + 1
    // = 19 bytes. Being a template on Self, fields() can visit both const and mutable objects.
    Vec3 at;
    float speed = 0.0f;
    uint16_t id = 0;
    int8_t seat = 0;
    template <class Self, class Io>
    static constexpr void fields(Self& s, Io&& io) {
        io(s.at);
        io(s.speed);
        io(s.id);
        io(s.seat);
    }
};

TEST(ReadFields, AWholeRecordReadsNonFiniteFloatsAsZeroAndStopsAtItsEnd) {
    ByteWriter w;
    w.f32(std::numeric_limits<float>::quiet_NaN());
    w.f32(std::numeric_limits<float>::infinity());
    w.f32(2.5f);
    w.f32(-std::numeric_limits<float>::infinity());
    w.u16(0xBEEF);
    w.i8(-1);
    w.u8(0x77);  // the next record's
    Sample s;
    ByteReader r(w.data(), w.size());
    ASSERT_TRUE(readFields(s, r));
    EXPECT_EQ(s.at.x, 0.0f);
    EXPECT_EQ(s.at.y, 0.0f);
    EXPECT_EQ(s.at.z, 2.5f);
    EXPECT_EQ(s.speed, 0.0f);
    EXPECT_EQ(s.id, 0xBEEF);
    EXPECT_EQ(s.seat, -1);
    // Finding the marker next proves that exactly 19 bytes were taken, with the three bad floats
    // still counted at full width.
    EXPECT_EQ(r.u8(), 0x77);
    EXPECT_TRUE(r.ok);
}

TEST(PacketHeader, AcceptsOnlyTheMagicAndAtLeastThreeBytes) {
    struct Row {
        const char* name;
        Bytes bytes;
        bool accepted;
        uint8_t kind;
    };
    // Three bytes are the minimum: the two magic bytes 56 59 and the kind. The kind's value is not
    // judged here, so the caller must cope with unknown ones such as 0xEE.
    const Row rows[] = {
        {"empty", {}, false, 0},
        {"magic only", {0x56, 0x59}, false, 0},
        {"data kind, header only", {0x56, 0x59, 0x06}, true, 6},
        {"info query with payload", {0x56, 0x59, 0x01, 0x00, 0x00}, true, 1},
        {"unknown kind still passes the check", {0x56, 0x59, 0xEE}, true, 0xEE},
        {"wrong first byte", {0x57, 0x59, 0x06}, false, 0},
        {"wrong second byte", {0x56, 0x58, 0x06}, false, 0},
        {"swapped magic", {0x59, 0x56, 0x06}, false, 0},
    };
    for (const Row& row : rows) {
        uint8_t kind = 0;
        EXPECT_EQ(checkPacketHeader(row.bytes.data(), row.bytes.size(), kind), row.accepted)
            << row.name;
        // For refused packets only the verdict is checked, so kind should not be relied on after a
        // refusal.
        if (row.accepted) {
            EXPECT_EQ(kind, row.kind) << row.name;
        }
    }
}

TEST(PacketHeader, WriterProducesTheMagicAndKind) {
    ByteWriter w;
    writePacketHeader(w, PacketKind::Heartbeat);
    EXPECT_EQ(w.buf, (Bytes{0x56, 0x59, 0x08}));
}

}  // namespace
}  // namespace vyr::unit
