// The log writer: changes of the file's own structures (region tables,
// metadata region, BAT pages that must change together) made so that a crash
// at any point leaves either the old bytes or the new ones, never a mix.
//
// Each call writes its runs as one log entry into the log region, makes it
// durable, writes the runs in place and makes them durable. A crash before
// the entry is durable leaves the old bytes; after it, the next open replays
// the entry (as any reader of the VHDX format must). Entries are applied
// before the call returns, so the active sequence is always the newest entry
// alone and the next one goes behind it in the ring.
//
// A log whose entries are all applied is emptied (LogGuid zero) before
// anything changes outside it: an old entry replayed after a later direct
// change would bring old bytes back. FlushDisk does so before it writes block
// table pages; callers that change structures in place, or reuse space an
// entry named, call EmptyLog first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// One run of bytes that a log entry carries to its place in the file:
// file_offset and length are multiples of 4096 (the log's sector). bytes
// holds `length` bytes; null bytes make the run zeros (a zero descriptor,
// which takes no room in the log for its data).
struct LogWrite {
    uint64_t file_offset;
    const uint8_t* bytes;
    uint64_t length;
};

// Writes `count` runs as ONE log entry and applies them. The session's first
// entry first gives the header a new nonzero LogGuid through a flushed header
// update (with a new FileWriteGuid when the session has not given one yet;
// the DataWriteGuid is the caller's business, BeginVisibleChange). The entry
// gets the next sequence number, is written and flushed, the runs are written
// in place and flushed. Log space is reused only outside the active
// sequence: an entry that would overlap it starts a new log (a new LogGuid)
// at the ring's start. FlushedFileOffset is the file size that is durable
// and no larger than `file_size_after`, LastFileOffset is `file_size_after`
// (the file's size, a 1 MiB multiple, once the entry is applied; 0 = the
// handle's current file size, raised to 1 MiB); a file shorter than that is
// grown to it before the entry is written. Runs may not touch the identifier, the headers or the log
// region (-87); an entry larger than the log is -50. A read-only handle is
// refused with -5. On a failure after the entry became durable the file
// still replays to the new state at its next open, and the handle refuses
// further entries and flushes (the open must replay first). Reports
// failures to the disk's sink.
QvVhdxStatus WriteThroughLog(QvVhdxDisk* disk, const LogWrite* writes, size_t count,
                             uint64_t file_size_after);

// Makes what was written durable: the aligner's held unit and the file's
// data, with what of its metadata reads need (its size and allocation) but
// not its times. Headers go through UpdateHeaders, which has its own.
QvVhdxStatus DataBarrier(QvVhdxDisk* disk);

// Starts a new log for the next WriteThroughLog now, in one header update
// with the session's new FileWriteGuid and, for a change that readers see
// (`visible`), with the new DataWriteGuid that BeginVisibleChange would give:
// one flushed update in place of two. -5 for a read-only handle.
QvVhdxStatus BeginLoggedChange(QvVhdxDisk* disk, bool visible);

// Empties a log this session wrote and applied: a header update with LogGuid
// zero, flushed. Nothing to do without one. Fails (-31) while an entry is
// durable but not applied: the log must then stay for the next open.
QvVhdxStatus EmptyLog(QvVhdxDisk* disk);

// The file size (a 1 MiB multiple) that holds every structure: the header
// area, the log, metadata and BAT regions, and every block and sector bitmap
// the handle's table names.
QvVhdxStatus StructuresEnd(QvVhdxDisk* disk, uint64_t* end);

// Shrinks the file to `new_size` (a 1 MiB multiple, at least what every
// structure needs, StructuresEnd; -87 otherwise) in the order
// that keeps the file openable after a crash at any point: the log emptied
// before the cut; then the cut, made durable; disk->file_size follows. A
// size at or above the current one does nothing.
QvVhdxStatus CutFile(QvVhdxDisk* disk, uint64_t new_size);

}  // namespace qv
