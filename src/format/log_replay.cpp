#include "format/log_replay.h"

#include <cstdlib>
#include <cstring>

#include "format/header_update.h"
#include "format/identity.h"
#include "format/structures.h"
#include "frame/bits.h"
#include "frame/log_overlay.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "qvos_win/file_ops.h"

namespace qv {
namespace {

constexpr uint32_t kSector = 4096;
constexpr uint32_t kEntryHeaderSize = 64;
constexpr uint32_t kDescriptorSize = 32;
constexpr uint64_t kMiB = 0x100000;
// No sound log grows a file past twice the largest disk the format allows
// (64 TiB of payload, plus its tables): larger sizes are taken as damage.
constexpr uint64_t kLargestFileEnd = uint64_t{1} << 47;
// A writer grows the file before it logs what the new space holds, and
// flushes between the two: the growth the log still owes is what happened
// since that flush. More than 64 GiB of it is taken as damage too, so that
// a read-write open never grows a file without end.
constexpr uint64_t kLargestGrowth = uint64_t{1} << 36;

constexpr uint32_t kEntrySignature = 0x65676F6Cu;       // "loge"
constexpr uint32_t kDataDescriptorSignature = 0x63736564u;  // "desc"
constexpr uint32_t kZeroDescriptorSignature = 0x6F72657Au;  // "zero"
constexpr uint32_t kDataSectorSignature = 0x61746164u;      // "data"


// What the scan learns about the entry that starts at one 4 KiB slot.
struct EntryInfo {
    uint8_t known;  // the slot has been looked at
    uint8_t valid;
    uint32_t length;
    uint32_t tail;
    uint64_t sequence;
};

// Everything the scan needs, over the log region in memory.
class LogScanner {
public:
    LogScanner(QvVhdxDisk* disk, LogRegion* log) : disk_(disk), log_(log) {}
    ~LogScanner() {
        std::free(infos_);
        std::free(walk_);
        OsPageFree(contiguous_, contiguous_size_);
    }
    LogScanner(const LogScanner&) = delete;
    LogScanner& operator=(const LogScanner&) = delete;

    bool Allocate() {
        slots_ = log_->length / kSector;
        infos_ = static_cast<EntryInfo*>(OsHeapAlloc(sizeof(EntryInfo) * slots_));
        walk_ = static_cast<uint32_t*>(OsHeapAlloc(sizeof(uint32_t) * slots_));
        if (!infos_ || !walk_) return false;
        std::memset(infos_, 0, sizeof(EntryInfo) * slots_);
        // Every entry costs its checksum once; entries that overlap each
        // other without end are cut off by this budget (sound logs hold each
        // byte in one entry, plus stale entries that fail cheaply).
        budget_ = uint64_t{log_->length} * 8 + 64 * kMiB;
        return true;
    }

    // The entry at ring offset `offset` (a multiple of 4096) as contiguous
    // bytes; null when memory for a copy of a wrapping entry runs out.
    uint8_t* EntryBytes(uint32_t offset, uint32_t length) {
        if (uint64_t{offset} + length <= log_->length) return log_->bytes + offset;
        if (!contiguous_) {
            contiguous_size_ = log_->length;
            contiguous_ = static_cast<uint8_t*>(OsPageAlloc(contiguous_size_));
            if (!contiguous_) {
                contiguous_size_ = 0;
                return nullptr;
            }
        }
        const uint32_t first = log_->length - offset;
        std::memcpy(contiguous_, log_->bytes + offset, first);
        std::memcpy(contiguous_ + first, log_->bytes, length - first);
        return contiguous_;
    }

    // Validity of the entry at slot `slot`, computed once.
    const EntryInfo& Info(uint32_t slot) {
        EntryInfo& info = infos_[slot];
        if (info.known) return info;
        info.known = 1;
        info.valid = Validate(slot * kSector, &info) ? 1 : 0;
        return info;
    }

    bool OutOfMemory() const { return out_of_memory_; }
    bool OverBudget() const { return over_budget_; }
    uint32_t slots() const { return slots_; }
    uint32_t* walk() { return walk_; }

    // Charges the budget; false once it is spent.
    bool Spend(uint64_t cost) {
        if (cost > budget_) {
            over_budget_ = true;
            budget_ = 0;
            return false;
        }
        budget_ -= cost;
        return true;
    }

private:
    bool Validate(uint32_t offset, EntryInfo* info);

    QvVhdxDisk* disk_;
    LogRegion* log_;
    uint32_t slots_ = 0;
    EntryInfo* infos_ = nullptr;
    uint32_t* walk_ = nullptr;
    uint8_t* contiguous_ = nullptr;
    uint64_t contiguous_size_ = 0;
    uint64_t budget_ = 0;
    bool out_of_memory_ = false;
    bool over_budget_ = false;
};

// Number of 4 KiB sectors the entry's header and descriptors take.
uint64_t DescriptorSectors(uint32_t descriptor_count) {
    return (kEntryHeaderSize + uint64_t{descriptor_count} * kDescriptorSize + kSector - 1) /
           kSector;
}

bool LogScanner::Validate(uint32_t offset, EntryInfo* info) {
    const uint8_t* header = log_->bytes + offset;
    const uint32_t signature = LoadU32(header);
    const uint32_t length = LoadU32(header + 8);
    const uint32_t tail = LoadU32(header + 12);
    const uint64_t sequence = LoadU64(header + 16);
    const uint32_t descriptor_count = LoadU32(header + 24);
    const uint32_t reserved = LoadU32(header + 28);
    Guid log_guid;
    std::memcpy(log_guid.bytes, header + 32, sizeof log_guid.bytes);
    const uint64_t flushed = LoadU64(header + 48);
    const uint64_t last = LoadU64(header + 56);

    // The cheap checks first: stale entries of another log fail here.
    if (signature != kEntrySignature || sequence == 0 || reserved != 0) return false;
    if (length < kSector || length % kSector != 0 || length > log_->length) return false;
    if (tail % kSector != 0 || tail >= log_->length) return false;
    if (!(log_guid == disk_->header.LogGuid)) return false;
    if (flushed % kMiB != 0 || last % kMiB != 0 || last > kLargestFileEnd) return false;
    if (last > disk_->file_size && last - disk_->file_size > kLargestGrowth) return false;
    const uint64_t descriptor_sectors = DescriptorSectors(descriptor_count);
    if (descriptor_sectors * kSector > length) return false;

    if (!Spend(length)) return false;
    uint8_t* entry = EntryBytes(offset, length);
    if (!entry) {
        out_of_memory_ = true;
        return false;
    }
    if (!VerifyChecksum(entry, length)) return false;

    // Updates may reach the region tables and everything behind the header
    // area, but never the identifier, the headers or the log itself, and
    // never further than the file will be once the log is replayed.
    const uint64_t stored = disk_->file_size;
    const uint64_t reach = last > stored ? last : stored;
    uint64_t data_count = 0;
    for (uint32_t i = 0; i < descriptor_count; ++i) {
        const uint8_t* descriptor = entry + kEntryHeaderSize + uint64_t{i} * kDescriptorSize;
        const uint32_t kind = LoadU32(descriptor);
        const uint64_t file_offset = LoadU64(descriptor + 16);
        if (LoadU64(descriptor + 24) != sequence || file_offset % kSector != 0) return false;
        uint64_t span = kSector;
        if (kind == kZeroDescriptorSignature) {
            span = LoadU64(descriptor + 8);
            if (LoadU32(descriptor + 4) != 0 || span % kSector != 0) return false;
        } else if (kind == kDataDescriptorSignature) {
            ++data_count;
        } else {
            return false;
        }
        if (file_offset > reach || span > reach - file_offset) return false;
        if (Overlaps(file_offset, span, 0, kRegionTable1Offset) ||
            Overlaps(file_offset, span, disk_->header.LogOffset, disk_->header.LogLength))
            return false;
    }
    if ((descriptor_sectors + data_count) * kSector > length) return false;
    for (uint64_t j = 0; j < data_count; ++j) {
        const uint8_t* sector = entry + (descriptor_sectors + j) * kSector;
        if (LoadU32(sector) != kDataSectorSignature ||
            LoadU32(sector + 4) != static_cast<uint32_t>(sequence >> 32) ||
            LoadU32(sector + 4092) != static_cast<uint32_t>(sequence))
            return false;
    }
    info->length = length;
    info->tail = tail;
    info->sequence = sequence;
    return true;
}

// The active sequence: `count` entries from ring offset `tail` (the start
// of the run, which the head's Tail names or precedes).
struct Sequence {
    uint32_t tail = 0;
    uint32_t count = 0;
    uint64_t head_sequence = 0;
};

// Finds the newest valid sequence. Each pass starts at `tail`, gathers the
// run of valid entries with consecutive numbers (at most a ring's worth of
// bytes), and takes the run when its head's Tail names one of its entries
// and the head is newer than the best so far. A run that is not a sequence moves
// the start by one sector, a sequence moves it past itself; the scan ends
// when the start comes round the ring.
bool FindActiveSequence(LogScanner* scanner, uint32_t log_length, Sequence* best) {
    uint32_t* walk = scanner->walk();
    uint32_t tail = 0;
    uint32_t old_tail = 0;
    for (;;) {
        uint32_t count = 0;
        uint64_t bytes = 0;
        uint64_t last_sequence = 0;
        uint32_t position = tail;
        while (count < scanner->slots()) {
            if (!scanner->Spend(kSector)) return false;
            const EntryInfo& info = scanner->Info(position / kSector);
            if (scanner->OutOfMemory() || scanner->OverBudget()) return false;
            if (!info.valid) break;
            if (count != 0 && info.sequence != last_sequence + 1) break;
            if (bytes + info.length > log_length) break;
            walk[count++] = position;
            bytes += info.length;
            last_sequence = info.sequence;
            position = static_cast<uint32_t>((uint64_t{position} + info.length) % log_length);
        }
        // The whole run is the sequence: entries before the head's tail
        // were applied already, and applying them again before the newer
        // ones gives the same file.
        bool is_sequence = false;
        if (count != 0) {
            const EntryInfo& head = scanner->Info(walk[count - 1] / kSector);
            for (uint32_t k = 0; k < count && !is_sequence; ++k) is_sequence = walk[k] == head.tail;
            if (is_sequence && head.sequence > best->head_sequence) {
                best->tail = walk[0];
                best->count = count;
                best->head_sequence = head.sequence;
            }
        }
        if (is_sequence) {
            tail = position;
        } else {
            tail += kSector;
            if (tail >= log_length) tail = 0;
        }
        if (tail <= old_tail) return true;
        old_tail = tail;
    }
}

// Walks the sequence's entries in order; `visit` gets each one's bytes.
template <typename Visit>
bool ForEachEntry(LogScanner* scanner, const Sequence& sequence, uint32_t log_length,
                  Visit visit) {
    uint32_t position = sequence.tail;
    for (uint32_t n = 0; n < sequence.count; ++n) {
        const EntryInfo& info = scanner->Info(position / kSector);
        uint8_t* entry = scanner->EntryBytes(position, info.length);
        if (!entry) return false;
        visit(entry, info.length);
        position = static_cast<uint32_t>((uint64_t{position} + info.length) % log_length);
    }
    return true;
}

// The overlay of the sequence: every descriptor's update in log order, the
// data sectors rebuilt from their leading and trailing bytes.
QvVhdxStatus BuildOverlay(QvVhdxDisk* disk, LogScanner* scanner, const Sequence& sequence,
                          uint32_t log_length, const QvVhdxLogSink* sink) {
    uint64_t writes = 0;
    uint64_t data_sectors = 0;
    uint64_t flushed = 0;
    uint64_t last = 0;
    uint64_t first_sequence = 0;
    bool walked = ForEachEntry(scanner, sequence, log_length, [&](uint8_t* entry, uint32_t) {
        const uint32_t count = LoadU32(entry + 24);
        if (first_sequence == 0) first_sequence = LoadU64(entry + 16);
        writes += count;
        for (uint32_t i = 0; i < count; ++i)
            if (LoadU32(entry + kEntryHeaderSize + uint64_t{i} * kDescriptorSize) ==
                kDataDescriptorSignature)
                ++data_sectors;
        flushed = LoadU64(entry + 48);
        last = LoadU64(entry + 56);
    });
    if (!walked) return QV_NO_MEMORY();

    const uint64_t stored = disk->file_size;
    if (stored < flushed) return Reported(sink, QV_CORRUPT(), "Disk file is shorter than its log says");

    // Both counts are bounded by the log's bytes (a descriptor takes 32 of
    // them, a data sector 4096), so they fit and allocate what the file holds.
    LogOverlay* overlay =
        NewLogOverlay(static_cast<uint32_t>(writes), static_cast<uint32_t>(data_sectors));
    if (!overlay) return QV_NO_MEMORY();
    disk->log_overlay = overlay;
    overlay->stored_size = stored;
    overlay->first_sequence = first_sequence;
    overlay->last_sequence = sequence.head_sequence;
    overlay->entry_count = sequence.count;
    uint64_t file_size = last > stored ? last : stored;
    uint8_t* next_sector = overlay->sectors;
    walked = ForEachEntry(scanner, sequence, log_length, [&](uint8_t* entry, uint32_t) {
        const uint32_t count = LoadU32(entry + 24);
        const uint8_t* data = entry + DescriptorSectors(count) * kSector;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* descriptor = entry + kEntryHeaderSize + uint64_t{i} * kDescriptorSize;
            LogOverlayWrite& write = overlay->writes[overlay->write_count++];
            write.file_offset = LoadU64(descriptor + 16);
            if (LoadU32(descriptor) == kZeroDescriptorSignature) {
                write.length = LoadU64(descriptor + 8);
                write.data = nullptr;
            } else {
                // Bytes 0-7 and 4092-4095 of the update travel in the
                // descriptor, where the data sector keeps its own fields.
                std::memcpy(next_sector, descriptor + 8, 8);
                std::memcpy(next_sector + 8, data + 8, kSector - 12);
                std::memcpy(next_sector + kSector - 4, descriptor + 4, 4);
                write.length = kSector;
                write.data = next_sector;
                next_sector += kSector;
                data += kSector;
            }
            const uint64_t end = write.file_offset + write.length;
            if (end > file_size) file_size = end;
        }
    });
    if (!walked) return QV_NO_MEMORY();
    overlay->file_size = file_size;
    disk->file_size = file_size;
    return StatusOk();
}

}  // namespace

LogRegion::~LogRegion() { OsPageFree(bytes, length); }

QvVhdxStatus LoadLog(QvVhdxDisk* disk, const QvVhdxLogSink* sink, LogRegion* log) {
    const DiskHeader& header = disk->header;
    if (IsZero(header.LogGuid)) return StatusOk();
    if (header.LogLength == 0) return Reported(sink, QV_CORRUPT(), "Log region is of zero length");
    if (header.LogVersion != 0) return Reported(sink, QV_CORRUPT(), "Log version is not supported");
    if (header.LogLength % kSector != 0 || header.LogOffset % kSector != 0)
        return Reported(sink, QV_CORRUPT(), "Log region is not aligned");
    if (Overlaps(header.LogOffset, header.LogLength, 0, kHeaderAreaSize))
        return Reported(sink, QV_CORRUPT(), "Log region overlaps the header area");
    // Nothing is allocated for a log that the file does not hold.
    if (header.LogOffset > disk->file_size || header.LogLength > disk->file_size - header.LogOffset)
        return Reported(sink, QV_SHORT_READ(), "Cannot read log area");

    log->bytes = static_cast<uint8_t*>(OsPageAlloc(header.LogLength));
    if (!log->bytes) return QV_NO_MEMORY();
    log->length = header.LogLength;
    QvVhdxStatus status = disk->read_fn(disk, log->bytes, header.LogOffset, header.LogLength);
    if (Failed(status)) return Reported(sink, status, "Cannot read log area");

    LogScanner scanner(disk, log);
    if (!scanner.Allocate()) return QV_NO_MEMORY();
    Sequence best;
    if (!FindActiveSequence(&scanner, log->length, &best)) {
        if (scanner.OutOfMemory()) return QV_NO_MEMORY();
        return Reported(sink, QV_CORRUPT(), "Log region holds too many overlapping entries");
    }
    if (best.count == 0) {
        // A writer that stopped between naming a new log in the header and
        // writing its first entry leaves exactly this: there is nothing to
        // replay, and the file holds what it held before.
        LogMessage(sink, 1, "Log holds no valid sequence, nothing was replayed");
        return StatusOk();
    }
    return BuildOverlay(disk, &scanner, best, log->length, sink);
}

QvVhdxStatus ReplayLogIntoFile(QvVhdxDisk* disk) {
    LogOverlay* overlay = disk->log_overlay;
    if (!overlay || disk->read_only) return StatusOk();
    const QvVhdxLogSink* sink = &disk->log_sink;

    QvVhdxStatus status = BeginVisibleChange(disk);
    if (Failed(status)) return status;

    // Grown first, so that zero ranges past the stored end need no writes.
    if (overlay->file_size > overlay->stored_size) {
        status = SetFileSize(disk->file, overlay->file_size);
        if (Failed(status)) return Reported(sink, status, "Cannot grow the file to the size its log gives");
    }
    PageBuffer zeros(kMiB);
    if (!zeros.get()) return QV_NO_MEMORY();
    uint64_t written_end = overlay->stored_size;
    for (uint32_t i = 0; i < overlay->write_count; ++i) {
        const LogOverlayWrite& write = overlay->writes[i];
        if (write.data) {
            status = disk->write_fn(disk, const_cast<uint8_t*>(write.data), write.file_offset,
                                    write.length);
            if (Failed(status)) return Reported(sink, status, "Cannot replay the log into the file");
            const uint64_t end = write.file_offset + write.length;
            if (end > written_end) written_end = end;
            continue;
        }
        // Past everything the file held or the replay wrote, the grown file
        // already reads zeros.
        uint64_t offset = write.file_offset;
        const uint64_t end = write.file_offset + write.length;
        const uint64_t stop = end < written_end ? end : written_end;
        while (offset < stop) {
            const uint64_t piece = stop - offset < kMiB ? stop - offset : kMiB;
            status = disk->write_fn(disk, zeros.get(), offset, piece);
            if (Failed(status)) return Reported(sink, status, "Cannot replay the log into the file");
            offset += piece;
        }
    }
    status = MakeWritesDurable(disk);
    if (Failed(status)) return status;

    // The file now holds the sequence durably: the log is empty from here on.
    disk->log_overlay = nullptr;
    FreeLogOverlay(overlay);
    DiskHeader next = disk->header;
    next.LogGuid = Guid{};
    return UpdateHeaders(disk, next);
}

}  // namespace qv
