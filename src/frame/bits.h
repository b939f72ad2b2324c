// Small integer rules that every floor of the library uses.
#pragma once

#include <cstdint>
#include <cstring>

namespace qv {

inline constexpr bool IsPowerOfTwo(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Whether [offset, offset + length) overlaps [start, start + size), without
// wrapping; an empty range overlaps nothing.
inline constexpr bool Overlaps(uint64_t offset, uint64_t length, uint64_t start, uint64_t size) {
    if (size == 0 || length == 0) return false;
    if (offset >= start) return offset - start < size;
    return start - offset < length;
}

// The little-endian integer at `at`, which need not be aligned (the file's
// byte order is the machine's on every platform the library builds for).
inline uint32_t LoadU32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

inline uint64_t LoadU64(const uint8_t* at) {
    uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Whether the n bytes are all zero.
inline bool AllZero(const uint8_t* bytes, uint64_t n) {
    return n == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, n - 1) == 0);
}

}  // namespace qv
