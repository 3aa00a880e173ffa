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
#include <new>
#include <vector>

namespace vyr {

class Payload {
public:
    using Buffer = std::vector<uint8_t>;
    using value_type = uint8_t;
    using iterator = const uint8_t*;
    using const_iterator = const uint8_t*;

    // Payloads up to this many bytes live inside the Payload itself: most
    // messages (a player joined, left or moved, a vehicle removed) are that
    // short, and a crowd joining sends a million of them.
    static constexpr size_t kInlineBytes = 20;

    Payload() = default;
    ~Payload() { release(); }
    Payload(const Payload& other) { copyFrom(other); }
    Payload(Payload&& other) noexcept { moveFrom(other); }
    Payload& operator=(const Payload& other) {
        if (this != &other) {
            release();
            copyFrom(other);
        }
        return *this;
    }
    Payload& operator=(Payload&& other) noexcept {
        if (this != &other) {
            release();
            moveFrom(other);
        }
        return *this;
    }

    // Owns a copy of [first, last): inside the Payload when it is short,
    // else in one block of its own.
    void assign(const uint8_t* first, const uint8_t* last) {
        release();
        const auto n = static_cast<size_t>(last - first);
        if (n <= kInlineBytes) {
            if (n != 0) std::memcpy(raw_, first, n);
            length_ = static_cast<uint32_t>(n) | kInline;
        } else {
            auto* block = new uint8_t[n];
            std::memcpy(block, first, n);
            setOwned(block);
            length_ = (static_cast<uint32_t>(n) & kLengthMask) | kOwned;
        }
    }
    // Refers to `length` bytes of `buffer` from `offset` on. The caller
    // guarantees that the slice lies inside the buffer and that nobody
    // changes the buffer any more (hence const).
    void share(std::shared_ptr<const Buffer> buffer, size_t offset, size_t length) {
        release();
        new (raw_) SharedRef(std::move(buffer));
        setOffset(static_cast<uint32_t>(offset));
        length_ = (static_cast<uint32_t>(length) & kLengthMask) | kShared;
    }
    bool isShared() const { return kind() == kShared; }

    const uint8_t* data() const {
        switch (kind()) {
        case kInline:
            return raw_;
        case kOwned:
            return owned();
        case kShared:
            return *shared() ? (*shared())->data() + offset() : nullptr;
        default:
            return nullptr;
        }
    }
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
    // 8400 of these at once, and 500 such players hold millions. Every kind
    // fits the same 24 bytes: the bytes themselves, a block pointer, or a
    // buffer reference followed by a 32-bit offset (offsets under 4 GiB;
    // lengths under 1 GiB: messages are a few KB), the length's top two
    // bits telling which.
    using SharedRef = std::shared_ptr<const Buffer>;
    static constexpr uint32_t kKindMask = 0xC0000000u;
    static constexpr uint32_t kEmpty = 0;
    static constexpr uint32_t kInline = 0x40000000u;
    static constexpr uint32_t kOwned = 0x80000000u;
    static constexpr uint32_t kShared = 0xC0000000u;
    static constexpr uint32_t kLengthMask = 0x3FFFFFFFu;
    static_assert(sizeof(SharedRef) + sizeof(uint32_t) <= kInlineBytes, "a slice fits the inline bytes");
    static_assert(alignof(SharedRef) <= 8, "the inline bytes are aligned for a buffer reference");

    uint32_t kind() const { return length_ & kKindMask; }
    SharedRef* shared() { return std::launder(reinterpret_cast<SharedRef*>(raw_)); }
    const SharedRef* shared() const { return std::launder(reinterpret_cast<const SharedRef*>(raw_)); }
    uint8_t* owned() const {
        uint8_t* p = nullptr;
        std::memcpy(&p, raw_, sizeof p);
        return p;
    }
    void setOwned(uint8_t* p) { std::memcpy(raw_, &p, sizeof p); }
    uint32_t offset() const {
        uint32_t v = 0;
        std::memcpy(&v, raw_ + sizeof(SharedRef), sizeof v);
        return v;
    }
    void setOffset(uint32_t v) { std::memcpy(raw_ + sizeof(SharedRef), &v, sizeof v); }

    void release() {
        if (kind() == kOwned) delete[] owned();
        else if (kind() == kShared) shared()->~SharedRef();
        length_ = kEmpty;
    }
    void copyFrom(const Payload& other) {
        switch (other.kind()) {
        case kOwned: {
            const uint8_t* from = other.owned();
            assign(from, from + other.size());
            return;
        }
        case kShared:
            new (raw_) SharedRef(*other.shared());
            setOffset(other.offset());
            break;
        default:  // inline or empty: the bytes are the value
            std::memcpy(raw_, other.raw_, kInlineBytes);
            break;
        }
        length_ = other.length_;
    }
    void moveFrom(Payload& other) noexcept {
        if (other.kind() == kShared) {
            new (raw_) SharedRef(std::move(*other.shared()));
            other.shared()->~SharedRef();
            setOffset(other.offset());
        } else {
            // Inline bytes or a block pointer: the bytes carry it over.
            std::memcpy(raw_, other.raw_, kInlineBytes);
        }
        length_ = other.length_;
        other.length_ = kEmpty;
    }

    alignas(8) uint8_t raw_[kInlineBytes];
    uint32_t length_ = kEmpty;
};

static_assert(sizeof(Payload) == 24, "a queued message's bytes stay as small as a shared slice");

}  // namespace vyr
