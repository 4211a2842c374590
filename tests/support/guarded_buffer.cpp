/*
 * Puts test bytes up against a guard page and converts between bytes and hex text. The constructor
 * maps whole pages, revokes access to the last one and copies the input in front of it. Moves hand
 * the mapping over, while the destructor and move assignment give it back through Release, which
 * needs the mapping's start rather than the data pointer.
 */
#include "guarded_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace kora::test {

namespace {

size_t PageSize() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

GuardedBuffer::GuardedBuffer(const uint8_t* bytes, size_t size) : size_(size) {
    const size_t page = PageSize();
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes take 2, and the guard page brings
    // the mapping to 12288 bytes. Size 0 maps the guard page alone.
    const size_t dataPages = (size + page - 1) / page;
    mapSize_ = (dataPages + 1) * page;
    map_ = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) {
        std::abort();  // a test helper without memory cannot do its job
    }
    auto* base = static_cast<uint8_t*>(map_);
    if (mprotect(base + dataPages * page, page, PROT_NONE) != 0) {
        std::abort();
    }
    // Right-aligned: those 5000 bytes start at offset 3192, so the start is usually not
    // page-aligned.
    data_ = base + dataPages * page - size;
    if (size > 0) {
        std::memcpy(data_, bytes, size);
    }
}

GuardedBuffer::~GuardedBuffer() {
    Release();
}

// The source keeps a null map_, so its destructor unmaps nothing.
GuardedBuffer::GuardedBuffer(GuardedBuffer&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      mapSize_(std::exchange(other.mapSize_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

GuardedBuffer& GuardedBuffer::operator=(GuardedBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        map_ = std::exchange(other.map_, nullptr);
        mapSize_ = std::exchange(other.mapSize_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void GuardedBuffer::Release() {
    if (map_ != nullptr) {
        munmap(map_, mapSize_);
        map_ = nullptr;
    }
}

std::vector<uint8_t> HexBytes(std::string_view hex) {
    std::vector<uint8_t> bytes;
    // The pending first digit of a pair, or -1 between pairs. Spaces leave it alone, so "7 4"
    // gives 7 * 16 + 4 = 0x74 just as "74" does.
    int high = -1;
    for (char c : hex) {
        if (c == ' ') {
            continue;
        }
        const int v = HexValue(c);
        if (v < 0) {
            ADD_FAILURE() << "bad hex digit '" << c << "' in \"" << hex << "\"";
            return bytes;
        }
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) {
        ADD_FAILURE() << "odd number of hex digits in \"" << hex << "\"";
    }
    return bytes;
}

std::string ToHex(const uint8_t* bytes, size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

}  // namespace kora::test
