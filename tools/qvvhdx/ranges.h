// Which parts of a virtual disk its chain holds, as QvVhdxGetExtents tells
// it: runs of the disk, each with where its bytes come from and the level of
// the chain (0 the disk itself) whose block table decides it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qvvhdx.h"

namespace qvtool {

struct Extent {
    uint64_t start;
    uint64_t length;
    size_t depth;
    uint32_t source;  // QVVHDX_EXTENT_*
};

// Every run of [offset, offset + length), in order, asked for in bounded
// pieces; throws Failure.
std::vector<Extent> DiskExtents(QvVhdxDisk* disk, uint64_t offset, uint64_t length,
                                const std::string& path);

// The runs of the whole disk that a copy must read: data of some level, and
// blocks of undefined contents (which the library reads as it reads them).
// Neighbours of the same depth are joined; what is left out reads as zeros.
std::vector<Extent> ChainExtents(QvVhdxDisk* disk, const std::string& path);

}  // namespace qvtool
