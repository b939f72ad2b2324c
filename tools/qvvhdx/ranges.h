// Which parts of a virtual disk its chain holds: the allocated ranges, each
// with the shallowest level of the chain whose file holds it (0 is the disk
// itself), as reads of the disk find them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "library.h"

namespace qvtool {

struct Extent {
    uint64_t start;
    uint64_t length;
    size_t depth;
};

// Sorted, without overlaps; neighbours of the same depth are joined. Ranges
// are cut at the disk's virtual size, and a level's blocks count only where
// no shallower level holds the same bytes.
std::vector<Extent> ChainExtents(const DiskDescription& description);

// The byte ranges of the virtual disk that the level's own file holds, in
// block order, neighbours joined, cut at `virtual_size`.
std::vector<Extent> LevelExtents(const DiskDump& level, size_t depth, uint64_t virtual_size);

}  // namespace qvtool
