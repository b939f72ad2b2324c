// Reading little-endian values out of item bytes, which carry no alignment.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qv {

template <typename T>
T LoadItemValue(const uint8_t* bytes) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace qv
