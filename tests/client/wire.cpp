/*
 * Turns values into little-endian bytes and back. The writer appends to one growing buffer and
 * returns itself, so calls chain; the reader moves a position through memory it does not own.
 * Reads of a known size pass through take, which checks what is left before a byte is touched.
 * After a failure the later fields come out as zeros, so a caller can read a whole block and check
 * ok or exact once at the end.
 */
#include "wire.h"

#include <cstring>

namespace vyr::testclient {

WireWriter& WireWriter::u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
}

WireWriter& WireWriter::i8(int8_t v) { return u8(static_cast<uint8_t>(v)); }

WireWriter& WireWriter::u16(uint16_t v) {
    // Low byte first: 0x1234 goes out as 34 12.
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
}

WireWriter& WireWriter::u32(uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

WireWriter& WireWriter::u64(uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

WireWriter& WireWriter::f32(float v) {
    uint32_t bits = 0;
    // Copying the bits keeps negative zero and NaN patterns exactly as given.
    std::memcpy(&bits, &v, sizeof bits);
    return u32(bits);
}

WireWriter& WireWriter::f64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return u64(bits);
}

WireWriter& WireWriter::str(const std::string& s) {
    // The count is in bytes, not letters: "Ж" in UTF-8 is written as 02 00 D0 96.
    u16(static_cast<uint16_t>(s.size()));
    return raw(s);
}

WireWriter& WireWriter::vec3(const Vec3& v) { return f32(v.x).f32(v.y).f32(v.z); }

WireWriter& WireWriter::raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
}

WireWriter& WireWriter::raw(const std::string& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
}

bool WireReader::take(size_t n) {
    if (!ok) return false;
    // pos_ never passes size_, so the subtraction cannot wrap, while pos_ + n could for a huge n.
    // A failed take leaves the position where it was.
    if (size_ - pos_ < n) {
        ok = false;
        return false;
    }
    return true;
}

uint8_t WireReader::u8() {
    if (!take(1)) return 0;
    return data_[pos_++];
}

int8_t WireReader::i8() { return static_cast<int8_t>(u8()); }

uint16_t WireReader::u16() {
    if (!take(2)) return 0;
    uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

uint32_t WireReader::u32() {
    if (!take(4)) return 0;
    uint32_t v = 0;
    // Goes from the highest byte down: 78 56 34 12 builds up 0x12, 0x1234, 0x123456, 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<size_t>(i)];
    pos_ += 4;
    return v;
}

uint64_t WireReader::u64() {
    if (!take(8)) return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<size_t>(i)];
    pos_ += 8;
    return v;
}

float WireReader::f32() {
    uint32_t bits = u32();
    float v = 0.0f;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double WireReader::f64() {
    uint64_t bits = u64();
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::string WireReader::str() {
    // If the count itself is cut short, n is 0 and chunk still returns an empty string, because ok
    // is already false.
    uint16_t n = u16();
    return chunk(n);
}

std::string WireReader::chunk(size_t n) {
    if (!take(n)) return {};
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
}

Vec3 WireReader::vec3() {
    Vec3 v;
    // Separate statements fix the order of the reads; as arguments of one function call they could
    // run in another order.
    v.x = f32();
    v.y = f32();
    v.z = f32();
    return v;
}

Bytes WireReader::rest() {
    if (!ok) return {};
    Bytes b(data_ + pos_, data_ + size_);
    pos_ = size_;
    return b;
}

void PlayerStateBlock::write(WireWriter& w) const {
    // The order here is the wire order and must match read: 28 bytes on this line, 10 on the next
    // and 15 on the last make 53.
    w.vec3(position).vec3(vecB).f32(heading);
    w.u16(status).u16(health).u16(armour).u32(weapon);
    w.vec3(vecC).u16(vehicleId).i8(seat);
}

PlayerStateBlock PlayerStateBlock::read(WireReader& r) {
    PlayerStateBlock s;
    s.position = r.vec3();
    s.vecB = r.vec3();
    s.heading = r.f32();
    s.status = r.u16();
    s.health = r.u16();
    s.armour = r.u16();
    s.weapon = r.u32();
    s.vecC = r.vec3();
    s.vehicleId = r.u16();
    s.seat = r.i8();
    return s;
}

void VehicleStateBlock::write(WireWriter& w) const {
    // Eleven floats take 44 bytes, the two u16 and the flags byte 5 more, 49 in all.
    w.vec3(position).vec3(rotation).vec3(vecV).f32(floatA).f32(floatB);
    w.u16(condA).u16(condB).u8(flags);
}

VehicleStateBlock VehicleStateBlock::read(WireReader& r) {
    VehicleStateBlock s;
    s.position = r.vec3();
    s.rotation = r.vec3();
    s.vecV = r.vec3();
    s.floatA = r.f32();
    s.floatB = r.f32();
    s.condA = r.u16();
    s.condB = r.u16();
    s.flags = r.u8();
    return s;
}

void AppearanceBlock::write(WireWriter& w) const {
    w.u32(model);
    // Value and variant alternate on the wire though they live in separate arrays: 4 + 12 * 3 + 3
    // * 3 = 49 bytes.
    for (size_t i = 0; i < slotValue.size(); ++i) w.u16(slotValue[i]).u8(slotVariant[i]);
    for (size_t i = 0; i < extraValue.size(); ++i) w.u16(extraValue[i]).u8(extraVariant[i]);
}

AppearanceBlock AppearanceBlock::read(WireReader& r) {
    AppearanceBlock a;
    a.model = r.u32();
    for (size_t i = 0; i < a.slotValue.size(); ++i) {
        a.slotValue[i] = r.u16();
        a.slotVariant[i] = r.u8();
    }
    for (size_t i = 0; i < a.extraValue.size(); ++i) {
        a.extraValue[i] = r.u16();
        a.extraVariant[i] = r.u8();
    }
    return a;
}

}  // namespace vyr::testclient
