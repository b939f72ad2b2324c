// How much of a composed metadata region a creation writes: every byte that
// is not zero, up to the end of its last item in whole 4096-byte units, and
// nothing behind that (the reserved space reads as zeros).
#include "create/new_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t kRegion = 0x100000;

struct ItemCase {
    const char* name;
    uint32_t offset;  // of a sixth item; 0: none
    uint32_t length;
    uint32_t in_use;  // what the creation writes
};

const ItemCase kItems[] = {
    {"five standard items", 0, 0, 0x11000},
    {"sixth item ending on a unit boundary", qv::kParentLocatorItemOffset,
     0x12000 - qv::kParentLocatorItemOffset, 0x12000},
    {"sixth item one byte past a unit boundary", qv::kParentLocatorItemOffset,
     0x12001 - qv::kParentLocatorItemOffset, 0x13000},
    {"sixth item up to the end of the first MiB", qv::kPluginItemOffset,
     kRegion - qv::kPluginItemOffset, kRegion},
};

TEST(NewFileFront, MetadataRegionIsWrittenUpToItsLastItem) {
    const qv::MetadataFields fields{32u << 20, 0, uint64_t{1} << 30, 512, 4096, qv::Guid{{1, 2, 3}}};
    for (const ItemCase& c : kItems) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> region(kRegion, 0);
        qv::ComposeMetadataRegion(region.data(), fields);
        if (c.offset != 0) {
            const std::vector<uint8_t> item(c.length, 0xA5);
            qv::AppendMetadataItem(region.data(), qv::Guid{{9}}, c.offset, c.length, 0, item.data());
        }
        const uint32_t in_use = qv::MetadataRegionBytesInUse(region.data());
        EXPECT_EQ(in_use, c.in_use);
        // Nothing that is not zero lies behind what is written.
        uint32_t last = 0;
        for (uint32_t i = 0; i < kRegion; ++i)
            if (region[i] != 0) last = i;
        EXPECT_LT(last, in_use);
    }
}

}  // namespace
