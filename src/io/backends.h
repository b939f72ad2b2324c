// The file back-ends of a disk handle: every transfer between the library and
// a disk's file after the open goes through the handle's read_fn and write_fn.
// The plain pair moves the caller's buffer with one positioned system call;
// the aligned pair hands the transfer to the handle's aligner, which performs
// it with the plain pair in whole aligned units.
#pragma once

#include <cstdint>

#include "qvvhdx.h"

namespace qv {

// Reads `length` bytes (below 2^32) at the file offset. A system failure is
// reported as "Read from the file failed" to the disk's sink; fewer bytes
// than asked (the end of the file) is -23 with no message.
QvVhdxStatus ReadFileAt(QvVhdxDisk* disk, void* buffer, uint64_t file_offset, uint64_t length);

// Writes `length` bytes (below 2^32) at the file offset. A failure or a short
// write is reported as "Write to the file failed". Bytes a failed write did
// put into the file stay there.
QvVhdxStatus WriteFileAt(QvVhdxDisk* disk, void* buffer, uint64_t file_offset, uint64_t length);

// The same through the disk's aligner; the aligner's record comes back
// unchanged and they add no message.
QvVhdxStatus AlignedReadAt(QvVhdxDisk* disk, void* buffer, uint64_t file_offset,
                           uint64_t length);
QvVhdxStatus AlignedWriteAt(QvVhdxDisk* disk, void* buffer, uint64_t file_offset,
                            uint64_t length);

// The run of the disk's file at or after `file_offset` that may hold data,
// [*begin, *end) (see OsFindData): bytes in [file_offset, *begin) read as
// zeros through the handle's read_fn. Where that cannot be told (a back-end
// that is not the file's, a log applied in memory over the stored bytes, a
// system without the query) the run is [file_offset, UINT64_MAX).
void FindFileData(const QvVhdxDisk* disk, uint64_t file_offset, uint64_t* begin, uint64_t* end);

// True when the handle moves its data through the aligner.
bool InAlignedMode(const QvVhdxDisk* disk);

}  // namespace qv
