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
        shared_.reset();
        offset_ = length_ = 0;
        owned_.assign(first, last);
    }
    // Refers to `length` bytes of `buffer` from `offset` on. The caller
    // guarantees that the slice lies inside the buffer and that nobody
    // changes the buffer any more (hence const).
    void share(std::shared_ptr<const Buffer> buffer, size_t offset, size_t length) {
        owned_.clear();
        owned_.shrink_to_fit();
        shared_ = std::move(buffer);
        offset_ = offset;
        length_ = length;
    }
    bool isShared() const { return shared_ != nullptr; }

    const uint8_t* data() const { return shared_ ? shared_->data() + offset_ : owned_.data(); }
    size_t size() const { return shared_ ? length_ : owned_.size(); }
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
    Buffer owned_;
    std::shared_ptr<const Buffer> shared_;
    size_t offset_ = 0;
    size_t length_ = 0;
};

}  // namespace vyr
