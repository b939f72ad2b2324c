// The entries of an open disk's block table, read through the same accessor
// the library uses, for tests that look at what the table holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame/disk.h"
#include "io/bat_table.h"

namespace qvtest {

inline uint64_t BatEntryAt(QvVhdxDisk* disk, uint64_t index) {
    uint64_t entry = 0;
    EXPECT_EQ(qv::GetBatEntry(disk, index, &entry).code, 0) << "entry " << index;
    return entry;
}

// Every entry the table may index, in order.
inline std::vector<uint64_t> BatEntries(QvVhdxDisk* disk) {
    std::vector<uint64_t> entries(disk->bat.entry_limit);
    for (uint64_t i = 0; i < entries.size(); ++i) entries[i] = BatEntryAt(disk, i);
    return entries;
}

}  // namespace qvtest
