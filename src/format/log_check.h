// The check of the log region during an open. The library never writes or
// replays a log: when the header names one, the first two 4 KiB entry slots
// are checked for damage and, in dump mode, printed.
#pragma once

#include <cstdint>

#include "frame/disk.h"
#include "qvvhdx.h"

namespace qv {

inline constexpr uint32_t kLogEntrySignature = 0x65676F6Cu;  // "loge"

// Reads the header fields from disk->header and the log's first 1 MiB into
// `scratch` (1 MiB) through disk->read_fn. Failures are reported to `sink`.
QvVhdxStatus CheckLogRegion(QvVhdxDisk* disk, uint8_t* scratch, bool dump,
                            const QvVhdxLogSink* sink);

}  // namespace qv
