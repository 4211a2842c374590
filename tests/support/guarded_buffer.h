#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kora::test {

// A copy of some bytes placed so that they end right before an unreadable page: a read of
// even one byte past the end crashes (SIGSEGV) instead of passing unnoticed. Move-only.
class GuardedBuffer {
public:
    GuardedBuffer(const uint8_t* bytes, size_t size);
    explicit GuardedBuffer(const std::vector<uint8_t>& bytes)
        : GuardedBuffer(bytes.data(), bytes.size()) {}
    ~GuardedBuffer();
    GuardedBuffer(GuardedBuffer&& other) noexcept;
    GuardedBuffer& operator=(GuardedBuffer&& other) noexcept;
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // For size 0 this points at the guard page itself: valid to pass, never to read.
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    int count() const { return static_cast<int>(size_); }

private:
    void Release();

    void* map_ = nullptr;
    size_t mapSize_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// "74 00 23" / "740023" -> bytes; spaces ignored. A malformed string fails the current test
// and yields what was read so far.
std::vector<uint8_t> HexBytes(std::string_view hex);

// Bytes -> "74 00 23" for failure messages.
std::string ToHex(const uint8_t* bytes, size_t size);
inline std::string ToHex(const std::vector<uint8_t>& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

}  // namespace kora::test
