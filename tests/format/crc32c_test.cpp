/*
 * Tests Crc32c in two ways. Fixed inputs with known answers go through it and through a slow
 * bitwise reference, so the reference is itself proved on the same vectors. The alignment test
 * then trusts that reference for generated data of many lengths, placed at four start offsets. No
 * state is shared between the tests.
 */
#include "format/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qv {
namespace {

// Bit at a time, straight from the definition; shares nothing with the
// table-driven code.
uint32_t ReferenceCrc32c(const uint8_t* data, size_t length) {
    // The start value and the final inversion cancel when there are no bytes: 0xFFFFFFFF ^
    // 0xFFFFFFFF is 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the bit about to be shifted out is 1, and 0 otherwise,
        // so the polynomial is mixed in without a branch. The constant is the bit-reversed form,
        // which goes with shifting right.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    uint32_t state = seed;
    for (auto& byte : bytes) {
        // Unsigned arithmetic wraps modulo 2^32. The byte comes from the top bits because the
        // lowest bit of such a sequence merely alternates.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

TEST(Crc32cTest, CheckValueOfTheNineDigits) {
    EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
}

TEST(Crc32cTest, NoBytesGiveZero) {
    const uint8_t byte = 0x5A;
    // A null pointer is acceptable as long as the length is zero.
    EXPECT_EQ(Crc32c(nullptr, 0), 0u);
    EXPECT_EQ(Crc32c(&byte, 0), 0u);
}

TEST(Crc32cTest, PublishedVectors) {
    std::vector<uint8_t> ascending(32), descending(32);
    for (int i = 0; i < 32; ++i) {
        ascending[i] = static_cast<uint8_t>(i);
        descending[i] = static_cast<uint8_t>(31 - i);
    }
    // An iSCSI read command PDU (48 bytes).
    const std::vector<uint8_t> pdu = {
        0x01, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
        0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t crc;
    } cases[] = {
        {"32 zero bytes", std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
        {"32 bytes 0xFF", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
        {"32 bytes ascending", ascending, 0x46DD794Eu},
        {"32 bytes descending", descending, 0x113FDB5Cu},
        {"iSCSI read PDU", pdu, 0xD9963A56u},
        {"one byte 'a'", {'a'}, 0xC1D04330u},
        {"quick brown fox", std::vector<uint8_t>(fox.begin(), fox.end()), 0x22620404u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Crc32c(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.crc) << c.name;
        EXPECT_EQ(ReferenceCrc32c(c.bytes.data(), c.bytes.size()), c.crc) << c.name;
    }
}

// The leading bytes before the first 4-aligned address, the 8-byte steps and
// the tail must join up for every start alignment. Each range ends at the
// end of its allocation, so a read past it shows under the address sanitizer.
TEST(Crc32cTest, AnyAlignmentAndLengthMatchesTheBytewiseResult) {
    std::vector<uint32_t> lengths;
    // Short lengths exercise the joins. With length 16 and shift 1, three bytes lead up to the
    // aligned address, one step takes 8, and 5 remain for the tail.
    for (uint32_t length = 0; length <= 16; ++length) lengths.push_back(length);
    for (uint32_t length : {23u, 24u, 31u, 33u, 63u, 64u, 65u, 255u, 1000u, 4096u, 65537u})
        lengths.push_back(length);

    for (uint32_t length : lengths) {
        const std::vector<uint8_t> data = Pattern(length, length + 7);
        const uint32_t expected = ReferenceCrc32c(data.data(), data.size());
        for (uint32_t shift = 0; shift < 4; ++shift) {
            std::vector<uint8_t> storage(shift + length);
            // If the allocation itself were not 4-aligned, shift would not be the start alignment
            // under test.
            ASSERT_EQ(reinterpret_cast<uintptr_t>(storage.data()) % 4, 0u);
            // An empty vector may return null from data(), which memcpy must not be given even for
            // zero bytes.
            if (length > 0) std::memcpy(storage.data() + shift, data.data(), length);
            EXPECT_EQ(Crc32c(storage.data() + shift, length), expected)
                << "length " << length << ", start 4k+" << shift;
        }
    }
}

}  // namespace
}  // namespace qv
