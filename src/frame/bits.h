// Small integer rules that every floor of the library uses.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr bool IsPowerOfTwo(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace qv
