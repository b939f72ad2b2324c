// Opening a disk: QvVhdxOpen and the alignment probe.
#pragma once

#include <cstdint>

#include "format/open_context.h"
#include "qvos_win/os.h"
#include "qvvhdx.h"

namespace qv {

// The smallest I/O size from 512 to 65536 bytes at which an unbuffered read
// of the file succeeds: the storage's alignment. -1 when none does.
int64_t ProbeStorageAlignment(OsHandle file);

}  // namespace qv
