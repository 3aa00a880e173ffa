#pragma once
// The byte writer and reader in which every wire layout is written.
// Little-endian whatever the host; reads never trust a length they cannot see.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vyr {

struct Vec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

class ByteWriter {
public:
    std::vector<uint8_t> buf;

    void u8(uint8_t v) { buf.push_back(v); }
    void i8(int8_t v) { buf.push_back(static_cast<uint8_t>(v)); }
    void u16(unsigned short v) {
        buf.push_back(static_cast<uint8_t>(v));
        buf.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        buf.push_back(static_cast<uint8_t>(v));
        buf.push_back(static_cast<uint8_t>(v >> 8));
        buf.push_back(static_cast<uint8_t>(v >> 16));
        buf.push_back(static_cast<uint8_t>(v >> 24));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    // A u16 byte count (cut at 60000 bytes, silently) and the bytes.
    void str(const std::string& s) {
        size_t n = s.size() < kMaxText ? s.size() : kMaxText;
        u16(static_cast<unsigned short>(n));
        raw(s.data(), n);
    }
    void vec3(const Vec3& v) {
        f32(v.x);
        f32(v.y);
        f32(v.z);
    }
    void raw(const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        buf.insert(buf.end(), p, p + n);
    }
    size_t size() const { return buf.size(); }
    const uint8_t* data() const { return buf.data(); }

    static constexpr size_t kMaxText = 60000;
};

// Writes into memory the caller has already sized, with no checks: for
// fixed-size blocks encoded many times a tick (snapshot entries). The same
// calls as ByteWriter, so one encoder template serves both.
struct RawWriter {
    uint8_t* at = nullptr;

    void u8(uint8_t v) { *at++ = v; }
    void i8(int8_t v) { *at++ = static_cast<uint8_t>(v); }
    void u16(unsigned short v) {
        at[0] = static_cast<uint8_t>(v);
        at[1] = static_cast<uint8_t>(v >> 8);
        at += 2;
    }
    void u32(uint32_t v) {
        at[0] = static_cast<uint8_t>(v);
        at[1] = static_cast<uint8_t>(v >> 8);
        at[2] = static_cast<uint8_t>(v >> 16);
        at[3] = static_cast<uint8_t>(v >> 24);
        at += 4;
    }
    void f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    void vec3(const Vec3& v) {
        f32(v.x);
        f32(v.y);
        f32(v.z);
    }
};

// A non-owning view. `ok` turns false at the first short read and stays
// false; every read after that yields its zero value.
class ByteReader {
public:
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool ok = true;

    ByteReader() = default;
    ByteReader(const uint8_t* d, size_t n, size_t start = 0) : data(d), size(n), pos(start) {}

    size_t remaining() const { return pos < size ? size - pos : 0; }
    const uint8_t* current() const { return data + pos; }

    uint8_t u8() {
        if (!need(1)) return 0;
        return data[pos++];
    }
    int8_t i8() { return static_cast<int8_t>(u8()); }
    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = static_cast<uint16_t>(data[pos] | (data[pos + 1] << 8));
        pos += 2;
        return v;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v = static_cast<uint32_t>(data[pos]) | (static_cast<uint32_t>(data[pos + 1]) << 8) |
                     (static_cast<uint32_t>(data[pos + 2]) << 16) |
                     (static_cast<uint32_t>(data[pos + 3]) << 24);
        pos += 4;
        return v;
    }
    uint64_t u64() {
        if (!need(8)) return 0;
        uint64_t lo = u32();
        uint64_t hi = u32();
        return lo | (hi << 32);
    }
    // NaN and infinities read as 0.0 so they never enter server state.
    float f32() {
        if (!need(4)) return 0.0f;
        uint32_t bits = u32();
        float v;
        std::memcpy(&v, &bits, 4);
        if (!std::isfinite(v)) return 0.0f;
        return v;
    }
    std::string str() {
        if (!ok) return std::string();
        if (remaining() < 2) {
            ok = false;
            return std::string();
        }
        size_t n = u16();
        if (remaining() < n) {
            ok = false;
            return std::string();
        }
        std::string s(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return s;
    }
    Vec3 vec3() {
        Vec3 v;
        v.x = f32();
        v.y = f32();
        v.z = f32();
        return v;
    }
    // Advances over n bytes; false (and `ok` false) when they are not there.
    bool skip(size_t n) {
        if (!need(n)) return false;
        pos += n;
        return true;
    }

private:
    bool need(size_t n) {
        if (!ok) return false;
        if (remaining() < n) {
            ok = false;
            return false;
        }
        return true;
    }
};

// A record whose fields are read and written alike describes them once, in
// wire order, as `static void fields(Self& s, Io&& io)` calling io(field)
// for each; these visitors then write, read and measure it.
template <class Writer>
struct FieldWriter {
    Writer& w;
    void operator()(const Vec3& v) { w.vec3(v); }
    void operator()(float v) { w.f32(v); }
    void operator()(uint32_t v) { w.u32(v); }
    void operator()(uint16_t v) { w.u16(v); }
    void operator()(uint8_t v) { w.u8(v); }
    void operator()(int8_t v) { w.i8(v); }
};

// Reads bytes that the caller has checked are there, decoded as ByteReader
// decodes them, without a check per field.
struct RawReader {
    const uint8_t* at = nullptr;

    uint8_t u8() { return *at++; }
    int8_t i8() { return static_cast<int8_t>(u8()); }
    uint16_t u16() {
        const auto v = static_cast<uint16_t>(at[0] | (at[1] << 8));
        at += 2;
        return v;
    }
    uint32_t u32() {
        const uint32_t v = static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
                           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
        at += 4;
        return v;
    }
    // NaN and infinities read as 0.0, as from ByteReader.
    float f32() {
        const uint32_t bits = u32();
        float v;
        std::memcpy(&v, &bits, 4);
        return std::isfinite(v) ? v : 0.0f;
    }
};

template <class Reader>
struct FieldReader {
    Reader& r;
    void operator()(Vec3& v) {
        v.x = r.f32();
        v.y = r.f32();
        v.z = r.f32();
    }
    void operator()(float& v) { v = r.f32(); }
    void operator()(uint32_t& v) { v = r.u32(); }
    void operator()(uint16_t& v) { v = r.u16(); }
    void operator()(uint8_t& v) { v = r.u8(); }
    void operator()(int8_t& v) { v = r.i8(); }
};

struct FieldSize {
    size_t bytes = 0;
    constexpr void operator()(const Vec3&) { bytes += 12; }
    constexpr void operator()(float) { bytes += 4; }
    constexpr void operator()(uint32_t) { bytes += 4; }
    constexpr void operator()(uint16_t) { bytes += 2; }
    constexpr void operator()(uint8_t) { bytes += 1; }
    constexpr void operator()(int8_t) { bytes += 1; }
};

// Bytes on the wire of a record described by its fields.
template <class Record>
constexpr size_t fieldBytes() {
    Record s{};
    FieldSize size;
    Record::fields(s, size);
    return size.bytes;
}

// Reads a described record into a copy; `out` changes only when the whole
// record was there.
template <class Record>
bool readFields(Record& out, ByteReader& r) {
    constexpr size_t kBytes = fieldBytes<Record>();
    Record s;
    if (r.ok && r.remaining() >= kBytes) {
        // All there (the common case, a state report every tick): one
        // check for the record rather than one per field.
        RawReader raw{r.current()};
        Record::fields(s, FieldReader<RawReader>{raw});
        r.pos += kBytes;
    } else {
        Record::fields(s, FieldReader<ByteReader>{r});
        if (!r.ok) return false;
    }
    out = s;
    return true;
}

// The look of a player: 49 bytes on the wire, each u16 followed by its variant.
struct Appearance {
    uint32_t model = 0;
    uint16_t slotValue[12] = {};
    uint8_t slotVariant[12] = {};
    uint16_t extraValue[3] = {0xFFFF, 0xFFFF, 0xFFFF};
    uint8_t extraVariant[3] = {};

    static constexpr size_t kWireSize = 49;

    template <class Self, class Io>
    static constexpr void fields(Self& s, Io&& io) {
        io(s.model);
        for (int i = 0; i < 12; ++i) {
            io(s.slotValue[i]);
            io(s.slotVariant[i]);
        }
        for (int i = 0; i < 3; ++i) {
            io(s.extraValue[i]);
            io(s.extraVariant[i]);
        }
    }
    void write(ByteWriter& w) const { fields(*this, FieldWriter<ByteWriter>{w}); }
    bool read(ByteReader& r) { return readFields(*this, r); }
};
static_assert(fieldBytes<Appearance>() == Appearance::kWireSize);

}  // namespace vyr
