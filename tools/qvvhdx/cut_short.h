// Blocks a file's table places past the end of the file: what a file cut
// short (a copy that stopped, a full file system) shows. The library opens
// such a file read-only and fails the reads that reach there; info and map
// say so up front, and check lists each block.
#pragma once

#include <cstdint>
#include <string>

#include "library.h"

namespace qvtool {

// Payload blocks of `level` (opened from `path`) whose place reaches past
// the end of the file, read from the file's own table in pieces. 0 when
// the table cannot be read (the open succeeded, so that is for check).
uint64_t BlocksPastTheEnd(const std::string& path, const DiskLevel& level);

// Prints "qvvhdx: warning: ..." for each level of the chain with such
// blocks, naming how many and the command that lists them.
void WarnOfBlocksPastTheEnd(const DiskDescription& description);

}  // namespace qvtool
