#include "format/log_writer.h"

#include <cstring>

#include "format/header_update.h"
#include "format/structures.h"
#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/backends.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "qvos_win/file_ops.h"
#include "qvos_win/os.h"

namespace qv {
namespace {

constexpr uint32_t kSector = 4096;
constexpr uint32_t kEntryHeaderSize = 64;
constexpr uint32_t kDescriptorSize = 32;

constexpr uint32_t kEntrySignature = 0x65676F6Cu;           // "loge"
constexpr uint32_t kDataDescriptorSignature = 0x63736564u;  // "desc"
constexpr uint32_t kZeroDescriptorSignature = 0x6F72657Au;  // "zero"
constexpr uint32_t kDataSectorSignature = 0x61746164u;      // "data"

void StoreU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }
void StoreU64(uint8_t* at, uint64_t value) { std::memcpy(at, &value, sizeof value); }

uint64_t RoundUpMiB(uint64_t size) { return (size + kMiB - 1) / kMiB * kMiB; }

}  // namespace

QvVhdxStatus DataBarrier(QvVhdxDisk* disk) {
    if (InAlignedMode(disk)) {
        QvVhdxStatus status = AlignerFlush(&disk->aligner);
        if (Failed(status)) return ReportedToDisk(disk, status, "Failed to flush data from the aligner");
    }
    if (!OsFlushFileData(disk->file))
        return ReportedToDisk(disk, MakeSystemFailure(OsGetLastError(), kOsModule, __LINE__),
                              "Failed to flush the file");
    disk->unflushed = 0;
    return StatusOk();
}

namespace {

QvVhdxStatus Barrier(QvVhdxDisk* disk) { return DataBarrier(disk); }

QvVhdxStatus Refused(QvVhdxDisk* disk, QvVhdxStatus status, const char* message) {
    return ReportedToDisk(disk, status, message);
}

// The header names this writer's log, and its entries are all applied.
bool WriterLogLive(const QvVhdxDisk* disk) {
    const LogWriterState& state = disk->log_writer;
    return !IsZero(state.guid) && state.guid == disk->header.LogGuid && !disk->log_overlay;
}

// A new log: a new LogGuid (and the session's new FileWriteGuid when it
// has none yet, and for a `visible` change its new DataWriteGuid) through a
// flushed header update; entries start at the ring's start.
QvVhdxStatus StartLog(QvVhdxDisk* disk, bool visible = false) {
    DiskHeader next = disk->header;
    Guid guid;
    do {
        if (!OsNewGuid(guid.bytes)) return Refused(disk, QV_GENERAL(), "Cannot make a new log identity");
    } while (IsZero(guid) || guid == disk->header.LogGuid);
    next.LogGuid = guid;
    LogWriterState& state = disk->log_writer;
    const bool new_data_guid = visible && !disk->identity_fresh;
    const bool new_file_guid = new_data_guid || (!disk->identity_fresh && !state.file_write_fresh);
    if ((new_file_guid && !OsNewGuid(next.FileWriteGuid.bytes)) ||
        (new_data_guid && !OsNewGuid(next.DataWriteGuid.bytes)))
        return Refused(disk, QV_GENERAL(), "Cannot make a new disk identity");
    // Known before the update, so that a header copy already written with
    // the new log is emptied again by the next flush when the other fails.
    state.guid = guid;
    state.last_length = 0;
    QvVhdxStatus status = UpdateHeaders(disk, next);
    if (Failed(status)) return status;
    if (new_file_guid) state.file_write_fresh = 1;
    if (new_data_guid) disk->identity_fresh = 1;
    state.position = 0;
    state.last_offset = 0;
    state.last_length = 0;
    if (state.next_sequence == 0) state.next_sequence = 1;
    return StatusOk();
}

// Data sectors of the runs (zero runs take none) and the descriptors.
struct EntryShape {
    uint64_t descriptors = 0;
    uint64_t data_sectors = 0;
    uint64_t length = 0;  // bytes of the entry
};

EntryShape ShapeOf(const LogWrite* writes, size_t count) {
    EntryShape shape;
    for (size_t i = 0; i < count; ++i) {
        if (writes[i].bytes) {
            shape.descriptors += writes[i].length / kSector;
            shape.data_sectors += writes[i].length / kSector;
        } else {
            shape.descriptors += 1;
        }
    }
    const uint64_t descriptor_sectors =
        (kEntryHeaderSize + shape.descriptors * kDescriptorSize + kSector - 1) / kSector;
    shape.length = (descriptor_sectors + shape.data_sectors) * kSector;
    return shape;
}

// Composes the entry in `entry` (zeroed, shape.length bytes).
void ComposeEntry(const QvVhdxDisk* disk, const LogWrite* writes, size_t count,
                  const EntryShape& shape, uint64_t sequence, uint32_t tail, uint64_t flushed,
                  uint64_t last, uint8_t* entry) {
    StoreU32(entry, kEntrySignature);
    StoreU32(entry + 8, static_cast<uint32_t>(shape.length));
    StoreU32(entry + 12, tail);
    StoreU64(entry + 16, sequence);
    StoreU32(entry + 24, static_cast<uint32_t>(shape.descriptors));
    std::memcpy(entry + 32, disk->log_writer.guid.bytes, sizeof(Guid));
    StoreU64(entry + 48, flushed);
    StoreU64(entry + 56, last);
    const uint64_t descriptor_sectors = shape.length / kSector - shape.data_sectors;
    uint8_t* descriptor = entry + kEntryHeaderSize;
    uint8_t* data = entry + descriptor_sectors * kSector;
    for (size_t i = 0; i < count; ++i) {
        const LogWrite& write = writes[i];
        if (!write.bytes) {
            StoreU32(descriptor, kZeroDescriptorSignature);
            StoreU64(descriptor + 8, write.length);
            StoreU64(descriptor + 16, write.file_offset);
            StoreU64(descriptor + 24, sequence);
            descriptor += kDescriptorSize;
            continue;
        }
        for (uint64_t at = 0; at < write.length; at += kSector) {
            const uint8_t* bytes = write.bytes + at;
            // Bytes 0-7 and 4092-4095 of the sector travel in its
            // descriptor, where the data sector keeps its own fields.
            StoreU32(descriptor, kDataDescriptorSignature);
            std::memcpy(descriptor + 4, bytes + kSector - 4, 4);
            std::memcpy(descriptor + 8, bytes, 8);
            StoreU64(descriptor + 16, write.file_offset + at);
            StoreU64(descriptor + 24, sequence);
            descriptor += kDescriptorSize;
            StoreU32(data, kDataSectorSignature);
            StoreU32(data + 4, static_cast<uint32_t>(sequence >> 32));
            std::memcpy(data + 8, bytes + 8, kSector - 12);
            StoreU32(data + kSector - 4, static_cast<uint32_t>(sequence));
            data += kSector;
        }
    }
    WriteChecksum(entry, static_cast<uint32_t>(shape.length));
}

QvVhdxStatus CheckRuns(QvVhdxDisk* disk, const LogWrite* writes, size_t count) {
    if (count == 0 || !writes) return Refused(disk, QV_INVALID(), "A log entry needs at least one update");
    for (size_t i = 0; i < count; ++i) {
        const LogWrite& write = writes[i];
        if (write.file_offset % kSector != 0 || write.length % kSector != 0 || write.length == 0 ||
            write.file_offset > UINT64_MAX - write.length)
            return Refused(disk, QV_INVALID(), "A log update is not made of whole 4096-byte sectors");
        if (Overlaps(write.file_offset, write.length, 0, kRegionTable1Offset) ||
            Overlaps(write.file_offset, write.length, disk->header.LogOffset, disk->header.LogLength))
            return Refused(disk, QV_INVALID(), "A log update would overwrite the headers or the log");
    }
    return StatusOk();
}

// Writes the runs at their places, zero runs in pieces of zeros.
QvVhdxStatus ApplyRuns(QvVhdxDisk* disk, const LogWrite* writes, size_t count) {
    PageBuffer zeros(kMiB);
    PageBuffer staging(kMiB);
    if (!zeros.get() || !staging.get()) return QV_NO_MEMORY();
    for (size_t i = 0; i < count; ++i) {
        const LogWrite& write = writes[i];
        for (uint64_t at = 0; at < write.length;) {
            const uint64_t piece = write.length - at < kMiB ? write.length - at : kMiB;
            // The back-ends take writable memory (the aligner may move it):
            // the caller's bytes are copied, never handed over.
            uint8_t* source = zeros.get();
            if (write.bytes) {
                std::memcpy(staging.get(), write.bytes + at, piece);
                source = staging.get();
            }
            QvVhdxStatus status = disk->write_fn(disk, source, write.file_offset + at, piece);
            if (Failed(status)) return ReportedToDisk(disk, status, "Cannot apply a log entry to the file");
            at += piece;
        }
    }
    return StatusOk();
}

}  // namespace

QvVhdxStatus WriteThroughLog(QvVhdxDisk* disk, const LogWrite* writes, size_t count,
                             uint64_t file_size_after) {
    if (disk->read_only) return Refused(disk, QV_ACCESS_DENIED(), "Cannot change a disk opened read-only");
    if (disk->log_writer.unapplied || disk->log_overlay)
        return Refused(disk, QV_GENERAL(),
                       "The disk's log holds an update that is not applied; reopen the disk to replay it");
    QvVhdxStatus status = CheckRuns(disk, writes, count);
    if (Failed(status)) return status;
    if (file_size_after % kMiB != 0)
        return Refused(disk, QV_INVALID(), "The file size after a log entry is not a multiple of 1 MiB");
    const uint64_t last = file_size_after != 0 ? file_size_after : RoundUpMiB(disk->file_size);
    const uint32_t log_length = disk->header.LogLength;
    const EntryShape shape = ShapeOf(writes, count);
    if (log_length == 0 || shape.length > log_length)
        return Refused(disk, QV_NOT_SUPPORTED(), "The update is larger than the disk's log");

    // The entry's FlushedFileOffset is a size the file durably has. The
    // handle counts a file whose length is not a whole MiB as reaching its
    // next MiB, which the file may not: it is grown there first, so that an
    // image cut with the entry durable is not shorter than the entry says.
    uint64_t stored = 0;
    status = QueryFileSize(disk->file, &stored);
    if (Failed(status)) return ReportedToDisk(disk, status, "Cannot get the file's size");
    if (stored < last) {
        disk->unflushed = 1;
        status = SetFileSize(disk->file, last);
        if (Failed(status)) return ReportedToDisk(disk, status, "Cannot grow the file to the size its log gives");
        stored = last;
        if (disk->file_size < last) disk->file_size = last;
    }
    // Everything the entry relies on (data the runs name, the file's size)
    // is durable before the entry; nothing to do when nothing changed since
    // the last barrier.
    if (disk->unflushed || InAlignedMode(disk)) {
        status = Barrier(disk);
        if (Failed(status)) return status;
    }
    LogWriterState& state = disk->log_writer;
    if (!WriterLogLive(disk)) {
        status = StartLog(disk);
        if (Failed(status)) return status;
    }
    // The entry goes behind the newest one, at the ring's start when it would
    // not fit before the end; when that overlaps the newest entry (the whole
    // active sequence), a new log begins.
    uint64_t position = state.position;
    if (position + shape.length > log_length) position = 0;
    if (state.last_length != 0 &&
        Overlaps(position, shape.length, state.last_offset, state.last_length)) {
        status = StartLog(disk);
        if (Failed(status)) return status;
        position = 0;
    }

    const uint64_t durable_size = stored / kMiB * kMiB;
    const uint64_t flushed = durable_size < last ? durable_size : last;
    const uint64_t sequence = state.next_sequence;
    PageBuffer entry(shape.length);
    if (!entry.get()) return QV_NO_MEMORY();
    ComposeEntry(disk, writes, count, shape, sequence, static_cast<uint32_t>(position), flushed, last,
                 entry.get());
    status = disk->write_fn(disk, entry.get(), disk->header.LogOffset + position, shape.length);
    if (Failed(status)) return ReportedToDisk(disk, status, "Cannot write a log entry");
    // From the barrier on the entry may be durable: the file replays to the
    // new bytes whatever happens to the rest of this call.
    state.unapplied = 1;
    state.next_sequence = sequence + 1;
    state.last_offset = static_cast<uint32_t>(position);
    state.last_length = static_cast<uint32_t>(shape.length);
    state.position = static_cast<uint32_t>(position + shape.length) % log_length;
    status = Barrier(disk);
    if (Failed(status)) return status;

    if (last > disk->file_size) {
        disk->unflushed = 1;
        status = SetFileSize(disk->file, last);
        if (Failed(status)) return ReportedToDisk(disk, status, "Cannot grow the file to the size its log gives");
        disk->file_size = last;
    }
    status = ApplyRuns(disk, writes, count);
    if (Failed(status)) return status;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t end = writes[i].file_offset + writes[i].length;
        if (end > disk->file_size) disk->file_size = end;
    }
    status = Barrier(disk);
    if (Failed(status)) return status;
    state.unapplied = 0;
    return StatusOk();
}

QvVhdxStatus BeginLoggedChange(QvVhdxDisk* disk, bool visible) {
    if (disk->read_only) return Refused(disk, QV_ACCESS_DENIED(), "Cannot change a disk opened read-only");
    if (disk->log_writer.unapplied || disk->log_overlay)
        return Refused(disk, QV_GENERAL(),
                       "The disk's log holds an update that is not applied; reopen the disk to replay it");
    return StartLog(disk, visible);
}

QvVhdxStatus EmptyLog(QvVhdxDisk* disk) {
    LogWriterState& state = disk->log_writer;
    if (state.unapplied)
        return Refused(disk, QV_GENERAL(),
                       "The disk's log holds an update that is not applied; reopen the disk to replay it");
    if (!WriterLogLive(disk)) return StatusOk();
    DiskHeader next = disk->header;
    next.LogGuid = Guid{};
    QvVhdxStatus status = UpdateHeaders(disk, next);
    if (Failed(status)) return status;
    state.guid = Guid{};
    state.last_length = 0;
    state.position = 0;
    return StatusOk();
}

QvVhdxStatus StructuresEnd(QvVhdxDisk* disk, uint64_t* end) {
    uint64_t reach = kHeaderAreaSize;
    auto extend = [&reach](uint64_t offset, uint64_t length) {
        if (length != 0 && offset + length > reach) reach = offset + length;
    };
    extend(disk->header.LogOffset, disk->header.LogLength);
    extend(disk->metadata_offset, disk->metadata_length);
    extend(disk->bat_offset, disk->bat_length);
    // Every block and sector bitmap the table names.
    const uint64_t group = uint64_t{disk->chunk_ratio} + 1;
    const uint64_t limit = disk->bat.entry_limit;
    constexpr uint64_t kPagesAtOnce = 256;
    PageBuffer pages(kPagesAtOnce * kBatPageSize);
    if (!pages.get()) return QV_NO_MEMORY();
    auto* entries = reinterpret_cast<uint64_t*>(pages.get());
    uint64_t page = 0;
    while (page < disk->bat.page_count) {
        uint64_t first = 0, stop = 0;
        NextBatPagesInUse(disk, page, &first, &stop);
        if (first >= disk->bat.page_count) break;
        if (stop - first > kPagesAtOnce) stop = first + kPagesAtOnce;
        QvVhdxStatus status = ReadBatPages(disk, first, stop - first, entries);
        if (Failed(status)) return status;
        for (uint64_t i = 0; i < (stop - first) * kBatPageEntries; ++i) {
            const uint64_t index = first * kBatPageEntries + i;
            if (index >= limit) break;
            const uint32_t state = BatEntryState(entries[i]);
            const bool bitmap = index % group == disk->chunk_ratio;
            if (bitmap && state == kSectorBitmapPresent) extend(BatEntryFileOffset(entries[i]), kMiB);
            if (!bitmap && (state == kPayloadBlockFullyPresent || state == kPayloadBlockPartiallyPresent))
                extend(BatEntryFileOffset(entries[i]), disk->block_size);
        }
        page = stop;
    }
    *end = RoundUpMiB(reach);
    return StatusOk();
}

QvVhdxStatus CutFile(QvVhdxDisk* disk, uint64_t new_size) {
    if (disk->read_only) return Refused(disk, QV_ACCESS_DENIED(), "Cannot change a disk opened read-only");
    if (new_size % kMiB != 0 || new_size < kHeaderAreaSize)
        return Refused(disk, QV_INVALID(), "A file can only be cut at a 1 MiB boundary behind the header area");
    if (new_size >= disk->file_size) return StatusOk();
    uint64_t needed = 0;
    QvVhdxStatus status = StructuresEnd(disk, &needed);
    if (Failed(status)) return status;
    if (new_size < needed)
        return Refused(disk, QV_INVALID(), "The file cannot be cut there: a region or a block lies past the cut");

    status = EmptyLog(disk);
    if (Failed(status)) return status;
    status = MakeWritesDurable(disk);
    if (Failed(status)) return status;
    status = SetFileSize(disk->file, new_size);
    if (Failed(status)) return ReportedToDisk(disk, status, "Cannot cut the file");
    disk->file_size = new_size;
    return MakeWritesDurable(disk);
}

}  // namespace qv
