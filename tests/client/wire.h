#pragma once
// The test client's own encoder and decoder of the wire primitives. It is
// written from the published layouts alone and shares nothing with the server,
// so that a codec fault on either side shows up as a disagreement.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyr::testclient {

using Bytes = std::vector<uint8_t>;

struct Vec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    bool operator==(const Vec3&) const = default;
};

// Appends little-endian primitives; nothing is ever patched in place except
// through `at`, which the tests use to forge broken packets.
class WireWriter {
public:
    Bytes bytes;

    WireWriter& u8(uint8_t v);
    WireWriter& i8(int8_t v);
    WireWriter& u16(uint16_t v);
    WireWriter& u32(uint32_t v);
    WireWriter& u64(uint64_t v);
    WireWriter& f32(float v);
    WireWriter& f64(double v);
    // u16 byte count, then the bytes; the caller keeps texts under 65536 bytes.
    WireWriter& str(const std::string& s);
    WireWriter& vec3(const Vec3& v);
    WireWriter& raw(const Bytes& b);
    WireWriter& raw(const std::string& b);
    size_t size() const { return bytes.size(); }
};

// Sticky-failure reader: the first short read clears `ok` and every later read
// yields zero. Unlike the server's reader it keeps NaN and infinities as they
// are, since a test wants to see exactly what was sent.
class WireReader {
public:
    WireReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit WireReader(const Bytes& b) : data_(b.data()), size_(b.size()) {}

    bool ok = true;

    uint8_t u8();
    int8_t i8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    float f32();
    double f64();
    std::string str();
    Vec3 vec3();
    // The next n bytes as they are.
    std::string chunk(size_t n);
    // Everything from the current position to the end.
    Bytes rest();
    size_t remaining() const { return size_ - pos_; }
    size_t pos() const { return pos_; }
    // Whole read succeeded and nothing is left over.
    bool exact() const { return ok && pos_ == size_; }

private:
    bool take(size_t n);
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The player state block: 53 bytes, fields in wire order.
struct PlayerStateBlock {
    Vec3 position;
    Vec3 vecB;
    float heading = 0.0f;
    uint16_t status = 0;
    uint16_t health = 200;
    uint16_t armour = 0;
    uint32_t weapon = 0;
    Vec3 vecC;
    uint16_t vehicleId = 0;
    int8_t seat = -2;

    void write(WireWriter& w) const;
    static PlayerStateBlock read(WireReader& r);
    bool operator==(const PlayerStateBlock&) const = default;
};
inline constexpr size_t kPlayerStateBytes = 53;

// The vehicle state block: 49 bytes, fields in wire order.
struct VehicleStateBlock {
    Vec3 position;
    Vec3 rotation;
    Vec3 vecV;
    float floatA = 0.0f;
    float floatB = 0.0f;
    uint16_t condA = 1000;
    uint16_t condB = 1000;
    uint8_t flags = 0;

    void write(WireWriter& w) const;
    static VehicleStateBlock read(WireReader& r);
    bool operator==(const VehicleStateBlock&) const = default;
};
inline constexpr size_t kVehicleStateBytes = 49;

// A player's look: 49 bytes, each u16 immediately followed by its variant byte.
struct AppearanceBlock {
    uint32_t model = 0;
    std::array<uint16_t, 12> slotValue{};
    std::array<uint8_t, 12> slotVariant{};
    std::array<uint16_t, 3> extraValue{0xFFFF, 0xFFFF, 0xFFFF};
    std::array<uint8_t, 3> extraVariant{};

    void write(WireWriter& w) const;
    static AppearanceBlock read(WireReader& r);
    bool operator==(const AppearanceBlock&) const = default;
};
inline constexpr size_t kAppearanceBytes = 49;

}  // namespace vyr::testclient
