#include "format/crc32c.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace qv {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the 8-byte step reads its two words in host order");

constexpr uint32_t kPolynomial = 0x82F63B78u;

using Crc32cTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 advances the register over one byte. Entry i of table k is the
// effect of byte i followed by k zero bytes, which lets the 8-byte step fold
// eight bytes with one look-up each.
constexpr Crc32cTables MakeTables() {
    Crc32cTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? kPolynomial : 0u);
        tables[0][i] = crc;
    }
    for (size_t k = 1; k < 8; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            const uint32_t previous = tables[k - 1][i];
            tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFFu];
        }
    }
    return tables;
}

constexpr Crc32cTables kTables = MakeTables();

// The reflected polynomial sits at entry 128 of the bytewise table; the
// other two are the published first entries of tables 0 and 1.
static_assert(kTables[0][128] == kPolynomial);
static_assert(kTables[0][1] == 0xF26B8303u);
static_assert(kTables[1][1] == 0x13A29877u);

inline uint32_t StepByte(uint32_t crc, uint8_t byte) {
    return (crc >> 8) ^ kTables[0][(crc ^ byte) & 0xFFu];
}

inline uint32_t LoadWord(const uint8_t* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

}  // namespace

uint32_t Crc32c(const void* data, uint32_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;

    while (length > 0 && (reinterpret_cast<uintptr_t>(bytes) & 3u) != 0) {
        crc = StepByte(crc, *bytes++);
        --length;
    }
    while (length >= 8) {
        const uint32_t a = LoadWord(bytes) ^ crc;
        const uint32_t b = LoadWord(bytes + 4);
        crc = kTables[7][a & 0xFFu] ^ kTables[6][(a >> 8) & 0xFFu] ^
              kTables[5][(a >> 16) & 0xFFu] ^ kTables[4][a >> 24] ^ kTables[3][b & 0xFFu] ^
              kTables[2][(b >> 8) & 0xFFu] ^ kTables[1][(b >> 16) & 0xFFu] ^ kTables[0][b >> 24];
        bytes += 8;
        length -= 8;
    }
    while (length > 0) {
        crc = StepByte(crc, *bytes++);
        --length;
    }
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace qv
