#pragma once
// The bytes of one queued message. Usually the queue owns a copy; a payload
// that many connections send alike (resource files to every joining player)
// can instead be a slice of one immutable buffer that all their queues
// share, so 500 players loading 8 MB hold the 8 MB once rather than 500
// times. Either way the bytes that go on the wire are the same.
//
// Reads like a byte vector (data, size, iteration, comparison with and
// conversion to std::vector<uint8_t>) so that code which inspects queued
// messages does not care which kind it holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vyr {

class Payload {
public:
    using Buffer = std::vector<uint8_t>;
    using value_type = uint8_t;
    using iterator = const uint8_t*;
    using const_iterator = const uint8_t*;

    Payload() = default;

    // Owns a copy of [first, last).
    void assign(const uint8_t* first, const uint8_t* last) {
        buffer_ = std::make_shared<Buffer>(first, last);
        offset_ = 0;
        length_ = static_cast<uint32_t>(last - first) & kLengthMask;
    }
    // Refers to `length` bytes of `buffer` from `offset` on. The caller
    // guarantees that the slice lies inside the buffer and that nobody
    // changes the buffer any more (hence const).
    void share(std::shared_ptr<const Buffer> buffer, size_t offset, size_t length) {
        buffer_ = std::move(buffer);
        offset_ = static_cast<uint32_t>(offset);
        length_ = (static_cast<uint32_t>(length) & kLengthMask) | kSharedBit;
    }
    bool isShared() const { return (length_ & kSharedBit) != 0; }

    const uint8_t* data() const { return buffer_ ? buffer_->data() + offset_ : nullptr; }
    size_t size() const { return length_ & kLengthMask; }
    bool empty() const { return size() == 0; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size(); }
    uint8_t operator[](size_t i) const { return data()[i]; }

    operator Buffer() const { return Buffer(begin(), end()); }

    friend bool operator==(const Payload& a, const Buffer& b) {
        return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size()) == 0);
    }
    friend bool operator==(const Payload& a, const Payload& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
    }

private:
    // Small on purpose: a player loading 8 MB of client files holds about
    // 8400 of these at once, and 500 such players hold millions. Slices and
    // owned copies alike are one buffer reference and two 32-bit numbers
    // (offsets under 4 GiB, lengths under 2 GiB: messages are a few KB),
    // the length's top bit telling a shared slice.
    static constexpr uint32_t kSharedBit = 0x80000000u;
    static constexpr uint32_t kLengthMask = 0x7FFFFFFFu;
    std::shared_ptr<const Buffer> buffer_;
    uint32_t offset_ = 0;
    uint32_t length_ = 0;
};

}  // namespace vyr
