// The log of a file that a writer left with updates pending (a crash, a kill,
// a lost power). When the current header names a log (LogGuid not zero), the
// open reads the log region, finds its active sequence (the newest valid run
// of entries from a tail to a head) and hangs it on the handle as an overlay
// that every later read of the file goes through. A read-write open then
// writes the sequence into the file and empties the log before it returns
// (ReplayLogIntoFile); a read-only open keeps the overlay and writes nothing.
#pragma once

#include <cstdint>

#include "frame/disk.h"
#include "qvvhdx.h"

namespace qv {

// The log region as read into page memory; owns it.
struct LogRegion {
    LogRegion() = default;
    ~LogRegion();
    LogRegion(const LogRegion&) = delete;
    LogRegion& operator=(const LogRegion&) = delete;

    uint8_t* bytes = nullptr;  // null when the header names no log
    uint32_t length = 0;
};

// Does nothing for a header whose LogGuid is zero. Otherwise reads the log
// into `log` and, when it holds an active sequence, sets disk->log_overlay
// and grows disk->file_size to the size the replayed file has. A log with no
// valid sequence is reported at level 1 and nothing is applied. Fails with
// -1392 for a log the header places badly, for an unknown LogVersion and
// when the file is shorter than the sequence says it durably was; with the
// read's status when the log cannot be read. Uses disk->header, file_size
// and read_fn; reports to `sink`.
QvVhdxStatus LoadLog(QvVhdxDisk* disk, const QvVhdxLogSink* sink, LogRegion* log);

// For a read-write handle with an overlay: gives the headers a new identity
// (the replay is a change readers see), writes every update of the sequence
// into the file, grows it to the replayed size, makes that durable, drops the
// overlay, and empties the log through a header update. A failure at any
// point leaves a file whose log still replays, or one already replayed.
QvVhdxStatus ReplayLogIntoFile(QvVhdxDisk* disk);

}  // namespace qv
