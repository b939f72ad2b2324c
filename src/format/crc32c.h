// CRC-32C (Castagnoli): the checksum of VHDX headers, region tables and log
// entries.
#pragma once

#include <cstdint>

namespace qv {

// CRC-32C of the bytes: reflected polynomial 0x82F63B78, initial value
// 0xFFFFFFFF, result inverted. There is no seed and no way to continue a
// previous computation: every call checksums one whole range. Any address
// and any length (0 gives 0; data may then be null). Pure.
uint32_t Crc32c(const void* data, uint32_t length);

}  // namespace qv
