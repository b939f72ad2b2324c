/*
 * Rewrites both header copies one after the other through WriteCopy, which composes, writes and
 * flushes a copy before it touches the handle. UpdateHeaders takes its starting number and offset
 * from the handle, so when the second copy fails, the handle still describes the first one
 * written, which is durable by then. MakeWritesDurable is the barrier between the two.
 */
#include "format/header_update.h"

#include <cstdint>
#include <cstring>

#include "format/header_record.h"
#include "format/structures.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/backends.h"

namespace qv {
namespace {

// One copy: composed in page memory, written, made durable.
QvVhdxStatus WriteCopy(QvVhdxDisk* disk, uint8_t* page, const DiskHeader& fields,
                       uint32_t offset, uint64_t sequence_number) {
    EncodeHeader(page, fields, sequence_number);
    QvVhdxStatus status = disk->write_fn(disk, page, offset, kHeaderSize);
    if (Failed(status)) return ReportedToDisk(disk, status, "Cannot write a disk header");
    status = MakeWritesDurable(disk);
    if (Failed(status)) return status;
    std::memcpy(&disk->header, page, sizeof disk->header);
    disk->header_offset = offset;
    return StatusOk();
}

}  // namespace

QvVhdxStatus MakeWritesDurable(QvVhdxDisk* disk) {
    // The aligner goes first, since a flush of the file alone would miss bytes still held in
    // memory.
    if (InAlignedMode(disk)) {
        QvVhdxStatus status = AlignerFlush(&disk->aligner);
        if (Failed(status)) return ReportedToDisk(disk, status, "Failed to flush data from the aligner");
    }
    // The file's data and what reading it needs (its size, its allocation);
    // its times need no barrier.
    if (!OsFlushFileData(disk->file))
        return ReportedToDisk(disk, QV_FAIL_OS(OsGetLastError()),
                    "Failed to flush the file");
    disk->unflushed = 0;
    return StatusOk();
}

QvVhdxStatus UpdateHeaders(QvVhdxDisk* disk, const DiskHeader& fields) {
    const uint64_t current = disk->header.SequenceNumber;
    // An update uses up two numbers, so the greatest start accepted is UINT64_MAX - 2, which ends
    // at UINT64_MAX.
    if (current > UINT64_MAX - 2)
        return ReportedToDisk(disk, QV_CORRUPT(), "Header sequence number cannot grow any further");
    PageBuffer page(kHeaderSize);
    if (!page.get()) return QV_NO_MEMORY();
    const uint32_t current_offset = disk->header_offset == kHeader1Offset ? kHeader1Offset
                                                                          : kHeader2Offset;
    const uint32_t other_offset =
        current_offset == kHeader1Offset ? kHeader2Offset : kHeader1Offset;
    // With the first copy current at 7, the second becomes 8 and then the first 9, so the current
    // offset ends where it began.
    QvVhdxStatus status = WriteCopy(disk, page.get(), fields, other_offset, current + 1);
    if (Failed(status)) return status;
    return WriteCopy(disk, page.get(), fields, current_offset, current + 2);
}

}  // namespace qv
