/*
 * Seals and checks records that carry a CRC-32C inside their own bytes: the field must lie within
 * the length, and it is zeroed before the sum is taken, so writing and verifying hash the same
 * bytes.
 */
#include "format/structures.h"

#include <cstring>

#include "format/crc32c.h"

namespace qv {
namespace {

// Subtracting after the first test avoids the wrap that offset + 4 could suffer; a length of 4096
// admits offsets up to 4092.
bool FieldFits(uint32_t length, uint32_t checksum_offset) {
    return checksum_offset <= length && length - checksum_offset >= sizeof(uint32_t);
}

void StoreField(uint8_t* structure, uint32_t checksum_offset, uint32_t value) {
    std::memcpy(structure + checksum_offset, &value, sizeof value);
}

}  // namespace

void WriteChecksum(uint8_t* structure, uint32_t length, uint32_t checksum_offset) {
    if (!FieldFits(length, checksum_offset)) return;
    StoreField(structure, checksum_offset, 0);
    StoreField(structure, checksum_offset, Crc32c(structure, length));
}

bool VerifyChecksum(uint8_t* structure, uint32_t length, uint32_t checksum_offset) {
    if (!FieldFits(length, checksum_offset)) return false;
    uint32_t stored;
    std::memcpy(&stored, structure + checksum_offset, sizeof stored);
    StoreField(structure, checksum_offset, 0);
    const uint32_t computed = Crc32c(structure, length);
    StoreField(structure, checksum_offset, stored);
    return computed == stored;
}

}  // namespace qv
