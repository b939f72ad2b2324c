// QvVhdxGetMinimumSize: the smallest size a shrink keeps every byte of.
//
// A disk with a partition table is judged by it, as partitioning tools and
// Windows judge it: the end of the last partition (a GPT's backup header,
// at the disk's last sector, is rebuilt by those tools and not counted). A
// disk without one (a whole-disk file system, or raw data) keeps everything
// up to its last sector that reads as anything but zeros.
#include <cstring>

#include "frame/bits.h"
#include "frame/disk.h"
#include "frame/disk_lock.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/block_io.h"
#include "io/extents.h"
#include "io/range_checks.h"
#include "io/resize.h"
#include "qvos_win/os.h"

namespace qv {
namespace {

constexpr uint64_t kWindowBlocks = 64;
constexpr uint32_t kExtentsAtOnce = 64;
// A GPT lists at most this many entries here; more is taken as no GPT.
constexpr uint32_t kLargestGptEntryCount = 16384;

// The end of the last sector of `bytes` (n bytes read at `offset`) that is
// not all zeros, or 0.
uint64_t LastNonZeroEnd(const uint8_t* bytes, uint64_t n, uint64_t offset, uint64_t sector) {
    uint64_t i = n;
    while (i >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i - 8, sizeof word);
        if (word != 0) break;
        i -= 8;
    }
    while (i > 0 && bytes[i - 1] == 0) --i;
    if (i == 0) return 0;
    return offset + (i - 1) / sector * sector + sector;
}

// Sectors of the disk through the chain.
QvVhdxStatus ReadSectors(QvVhdxDisk* disk, uint8_t* buffer, uint64_t offset, uint64_t length) {
    return BlockIo(true, disk, buffer, offset, length);
}

// A boot sector of a whole-disk file system also ends with 55 AA: its
// partition slots hold boot code and parameters, not partitions.
bool LooksLikeMbr(const uint8_t* sector) {
    if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
    if (std::memcmp(sector + 3, "NTFS    ", 8) == 0 || std::memcmp(sector + 3, "EXFAT   ", 8) == 0)
        return false;
    if (std::memcmp(sector + 54, "FAT", 3) == 0 || std::memcmp(sector + 82, "FAT", 3) == 0) return false;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* slot = sector + 446 + 16 * i;
        if (slot[0] != 0 && slot[0] != 0x80) return false;
        if (slot[4] == 0) continue;
        if (LoadU32(slot + 8) == 0 || LoadU32(slot + 12) == 0) return false;
        any = true;
    }
    return any;
}

// The GPT behind a protective MBR: the end of its last partition and
// whether its backup header is in the disk's last sector. False when the
// header or its entry array is not sound.
QvVhdxStatus ReadGpt(QvVhdxDisk* disk, bool* found, uint64_t* end, bool* backup_misplaced) {
    *found = false;
    const uint64_t sector = disk->logical_sector_size;
    const uint64_t size = disk->virtual_disk_size;
    if (size < 2 * sector) return StatusOk();
    PageBuffer header(sector);
    if (!header.get()) return QV_NO_MEMORY();
    QvVhdxStatus status = ReadSectors(disk, header.get(), sector, sector);
    if (Failed(status)) return status;
    const uint8_t* h = header.get();
    if (std::memcmp(h, "EFI PART", 8) != 0) return StatusOk();
    const uint64_t alternate = LoadU64(h + 32);
    const uint64_t array_lba = LoadU64(h + 72);
    const uint32_t count = LoadU32(h + 80);
    const uint32_t entry_size = LoadU32(h + 84);
    if (count == 0 || count > kLargestGptEntryCount || entry_size < 128 || entry_size > 4096 ||
        entry_size % 8 != 0 || array_lba == 0 || array_lba > size / sector)
        return StatusOk();
    const uint64_t array_bytes = uint64_t{count} * entry_size;
    const uint64_t array_length = (array_bytes + sector - 1) / sector * sector;
    if (array_length > size || array_lba * sector > size - array_length) return StatusOk();
    PageBuffer array(array_length);
    if (!array.get()) return QV_NO_MEMORY();
    status = ReadSectors(disk, array.get(), array_lba * sector, array_length);
    if (Failed(status)) return status;
    uint64_t last_end = 0;
    static const uint8_t kUnused[16] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = array.get() + uint64_t{i} * entry_size;
        if (std::memcmp(entry, kUnused, sizeof kUnused) == 0) continue;
        const uint64_t last_lba = LoadU64(entry + 40);
        const uint64_t partition_end =
            last_lba >= size / sector ? size : (last_lba + 1) * sector;
        if (partition_end > last_end) last_end = partition_end;
    }
    *found = true;
    *end = last_end;
    *backup_misplaced = alternate != size / sector - 1;
    return StatusOk();
}

}  // namespace

QvVhdxStatus LastDataEnd(QvVhdxDisk* disk, uint64_t from, uint64_t to, uint64_t* end) {
    *end = 0;
    const uint64_t sector = disk->logical_sector_size;
    const uint64_t window = kWindowBlocks * disk->block_size;
    PageBuffer buffer(kMiB);
    if (!buffer.get()) return QV_NO_MEMORY();
    QvVhdxExtent extents[kExtentsAtOnce];
    for (uint64_t high = to; high > from;) {
        const uint64_t low = high - from > window ? high - window : from;
        uint64_t found = 0;
        for (uint64_t at = low; at < high;) {
            QvVhdxExtentList list{sizeof(QvVhdxExtentList), extents, kExtentsAtOnce, 0, 0};
            QvVhdxStatus status = CollectExtents(disk, at, high - at, &list);
            if (Failed(status)) return status;
            for (uint32_t i = 0; i < list.count; ++i) {
                const QvVhdxExtent& extent = extents[i];
                if (extent.source != QVVHDX_EXTENT_DATA) continue;
                for (uint64_t done = 0; done < extent.length;) {
                    const uint64_t piece = extent.length - done < kMiB ? extent.length - done : kMiB;
                    status = ReadSectors(disk, buffer.get(), extent.offset + done, piece);
                    if (Failed(status)) return status;
                    const uint64_t last = LastNonZeroEnd(buffer.get(), piece, extent.offset + done, sector);
                    if (last > found) found = last;
                    done += piece;
                }
            }
            if (list.next_offset <= at) break;
            at = list.next_offset;
        }
        if (found != 0) {
            *end = found;
            return StatusOk();
        }
        high = low;
    }
    return StatusOk();
}

QvVhdxStatus MinimumSize(QvVhdxDisk* disk, QvVhdxMinimumSize* out, uint64_t floor) {
    out->minimum_size = 0;
    out->partitioning = QVVHDX_PARTITIONS_NONE;
    out->gpt_backup_misplaced = 0;
    const uint64_t sector = disk->logical_sector_size;
    const uint64_t size = disk->virtual_disk_size;
    PageBuffer first(sector);
    if (!first.get()) return QV_NO_MEMORY();
    QvVhdxStatus status = ReadSectors(disk, first.get(), 0, sector);
    if (Failed(status)) return status;
    if (LooksLikeMbr(first.get())) {
        bool protective = false;
        uint64_t mbr_end = sector;
        for (int i = 0; i < 4; ++i) {
            const uint8_t* slot = first.get() + 446 + 16 * i;
            if (slot[4] == 0) continue;
            if (slot[4] == 0xEE) protective = true;
            const uint64_t partition_end = (uint64_t{LoadU32(slot + 8)} + LoadU32(slot + 12)) * sector;
            if (partition_end > mbr_end) mbr_end = partition_end;
        }
        if (protective) {
            bool found = false;
            uint64_t gpt_end = 0;
            bool misplaced = false;
            status = ReadGpt(disk, &found, &gpt_end, &misplaced);
            if (Failed(status)) return status;
            if (found) {
                out->partitioning = QVVHDX_PARTITIONS_GPT;
                out->gpt_backup_misplaced = misplaced ? 1 : 0;
                // The primary header and its entries stay whatever the
                // partitions say.
                out->minimum_size = gpt_end > 2 * sector ? gpt_end : 2 * sector;
                if (out->minimum_size > size) out->minimum_size = size;
                return StatusOk();
            }
        } else {
            out->partitioning = QVVHDX_PARTITIONS_MBR;
            out->minimum_size = mbr_end < size ? mbr_end : size;
            return StatusOk();
        }
    }
    uint64_t end = 0;
    status = LastDataEnd(disk, floor < size ? floor : size, size, &end);
    if (Failed(status)) return status;
    out->minimum_size = end;
    return StatusOk();
}

}  // namespace qv

QvVhdxStatus QvVhdxGetMinimumSize(QvVhdxDisk* disk, QvVhdxMinimumSize* out) {
    QvVhdxStatus status = qv::CheckDiskHandle(disk);
    if (qv::Failed(status)) return status;
    if (!out || out->size < sizeof(QvVhdxMinimumSize))
        return qv::Reported(&disk->log_sink, QV_INVALID(), "Invalid minimum size parameter");
    qv::SharedDiskAccess access(disk);
    return qv::MinimumSize(disk, out);
}
