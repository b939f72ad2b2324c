// The dump of the log region during an open: the first two 4 KiB entry slots
// as they lie in the log, then the active sequence that the open applied.
#pragma once

#include <cstdint>

#include "format/log_replay.h"
#include "frame/disk.h"
#include "qvvhdx.h"

namespace qv {

inline constexpr uint32_t kLogEntrySignature = 0x65676F6Cu;  // "loge"

// Delivers "" and "====LOG", then for a header without a log "Log region is
// empty or has no valid entries"; otherwise the entries of slots 0 and 1
// whose checksums verify, and a line naming the active sequence (or the
// empty-log line when there is none). A dumped entry whose descriptors carry
// another sequence number, or lie outside it, fails with -1392.
QvVhdxStatus DumpLog(const QvVhdxDisk* disk, const LogRegion& log, const QvVhdxLogSink* sink);

}  // namespace qv
