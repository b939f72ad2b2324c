#include "io/bat_table.h"

#include <cstring>

#include "frame/disk.h"
#include "frame/disk_lock.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/backends.h"
#include "io/bat.h"

namespace qv {
namespace {

// Clean pages a handle keeps: 4 MiB, whatever the disk's size. A page covers
// 512 blocks, so sequential transfers seldom read one twice.
constexpr uint32_t kCleanPageLimit = 1024;
// The most pages one write of WriteChangedBatPages, or one read of
// ReadBatPages, moves.
constexpr uint32_t kPagesPerWrite = 256;

bool TestBit(const uint64_t* bits, uint64_t i) { return (bits[i / 64] >> (i % 64)) & 1; }
void SetBit(uint64_t* bits, uint64_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }

// Bytes of page `page` that the region holds (the last page of a region that
// is not a whole number of pages is shorter).
uint32_t PageBytes(const QvVhdxDisk* disk, uint64_t page) {
    const uint64_t start = page * kBatPageSize;
    const uint64_t rest = disk->bat_length - start;
    return rest < kBatPageSize ? static_cast<uint32_t>(rest) : kBatPageSize;
}

// Drops every clean page held, so that a handle never keeps more than the
// limit however much of the table its transfers cross.
void DropCleanPages(BatPages* bat) {
    for (uint32_t page = 0; page < bat->page_count; ++page) {
        if (bat->frames[page] && !TestBit(bat->changed, page)) {
            OsAlignedFree(bat->frames[page]);
            bat->frames[page] = nullptr;
        }
    }
    bat->held_clean = 0;
}

// A page's frame until the table holds it.
struct PageFrame {
    uint64_t* entries = nullptr;
    ~PageFrame() { OsAlignedFree(entries); }
    uint64_t* Release() {
        uint64_t* held = entries;
        entries = nullptr;
        return held;
    }
};

// Page `page` into a new frame: read from the region, or zeros for a page
// known to hold none but zero entries. Touches nothing of the table, so it
// runs without the table's lock.
QvVhdxStatus ReadPage(QvVhdxDisk* disk, uint64_t page, bool zeros, PageFrame* frame) {
    frame->entries = static_cast<uint64_t*>(OsAlignedAlloc(kBatPageSize, kBatPageSize));
    if (!frame->entries) return QV_NO_MEMORY();
    const uint32_t bytes = zeros ? 0 : PageBytes(disk, page);
    if (bytes < kBatPageSize) std::memset(frame->entries, 0, kBatPageSize);
    if (bytes == 0) return StatusOk();
    QvVhdxStatus status =
        disk->read_fn(disk, frame->entries, disk->bat_offset + page * kBatPageSize, bytes);
    if (Failed(status)) ReportStatus(&disk->log_sink, &status, "Cannot read BAT");
    return status;
}

QvVhdxStatus OutsideTable(QvVhdxDisk* disk) {
    return Reported(&disk->log_sink, QV_CORRUPT(), "BAT index lies outside the table");
}

// The frame of the page of entry `index`, with `lock` (exclusive) held on
// return. A page not held is read with the lock let go, so that other
// threads' lookups, and loads of other pages, go on while the device works;
// then it is held, unless another thread's load of the same page came first
// (the second read is dropped), or changed pages became clean meanwhile (and
// so might have been dropped after their write to the region): the read may
// then hold entries older than the table's, and is made again, with the
// lock held, so that it cannot miss again.
QvVhdxStatus Frame(QvVhdxDisk* disk, uint64_t index, TableLock* lock, uint64_t** frame) {
    BatPages* bat = &disk->bat;
    if (index >= bat->entry_limit) return OutsideTable(disk);
    const uint64_t page = index / kBatPageEntries;
    for (bool first = true; !bat->frames[page]; first = false) {
        const bool zeros = bat->in_use && !TestBit(bat->in_use, page);
        const uint64_t cleaned = bat->pages_cleaned;
        PageFrame loaded;
        // Zeros need no device: the lock stays.
        const bool let_go = first && !zeros;
        if (let_go) lock->Release();
        QvVhdxStatus status = ReadPage(disk, page, zeros, &loaded);
        if (let_go) lock->Retake();
        if (Failed(status)) return status;
        if (bat->frames[page] || bat->pages_cleaned != cleaned) continue;
        if (bat->held_clean >= bat->clean_limit) DropCleanPages(bat);
        bat->frames[page] = loaded.Release();
        ++bat->held_clean;
    }
    *frame = bat->frames[page];
    return StatusOk();
}

}  // namespace

QvVhdxStatus InitBatPages(QvVhdxDisk* disk, bool in_use_known) {
    BatPages* bat = &disk->bat;
    ReleaseBatPages(bat);
    // The geometry reaches at most the entries of a differencing disk's
    // table (every group's sector bitmap entry included); a longer region is
    // room kept for a later resize and is never read.
    const uint64_t blocks = PayloadBlockCount(disk->virtual_disk_size, disk->block_size);
    const uint64_t needed = BatEntryCount(blocks, disk->chunk_ratio, true);
    const uint64_t held = disk->bat_length / sizeof(uint64_t);
    bat->entry_limit = needed < held ? needed : held;
    bat->page_count = static_cast<uint32_t>((bat->entry_limit + kBatPageEntries - 1) / kBatPageEntries);
    bat->clean_limit = kCleanPageLimit;
    if (bat->page_count == 0) return StatusOk();
    const size_t bitmap_bytes = BatBitmapBytes(bat->page_count);
    bat->frames = static_cast<uint64_t**>(OsPageAlloc(size_t{bat->page_count} * sizeof(uint64_t*)));
    bat->changed = static_cast<uint64_t*>(OsPageAlloc(bitmap_bytes));
    if (in_use_known) bat->in_use = static_cast<uint64_t*>(OsPageAlloc(bitmap_bytes));
    if (!bat->frames || !bat->changed || (in_use_known && !bat->in_use)) {
        // Released here as well as by the handle, so a failure holds nothing.
        const uint32_t pages = bat->page_count;
        OsPageFree(bat->frames, size_t{pages} * sizeof(uint64_t*));
        OsPageFree(bat->changed, bitmap_bytes);
        OsPageFree(bat->in_use, bitmap_bytes);
        std::memset(bat, 0, sizeof *bat);
        return QV_NO_MEMORY();
    }
    return StatusOk();
}

void MarkBatPageInUse(QvVhdxDisk* disk, uint64_t page) {
    if (disk->bat.in_use && page < disk->bat.page_count) SetBit(disk->bat.in_use, page);
}

void OfferBatPage(QvVhdxDisk* disk, uint64_t page, const uint64_t* entries, uint64_t count) {
    BatPages* bat = &disk->bat;
    if (page >= bat->page_count || bat->frames[page] || bat->held_clean >= bat->clean_limit) return;
    auto* frame = static_cast<uint64_t*>(OsAlignedAlloc(kBatPageSize, kBatPageSize));
    if (!frame) return;  // read again when needed
    std::memset(frame, 0, kBatPageSize);
    std::memcpy(frame, entries, count * sizeof(uint64_t));
    bat->frames[page] = frame;
    ++bat->held_clean;
}

QvVhdxStatus GetBatEntry(QvVhdxDisk* disk, uint64_t index, uint64_t* entry) {
    {
        // Most lookups find their page held, and share the lock.
        TableLock lock(disk, false);
        const BatPages* bat = &disk->bat;
        if (index < bat->entry_limit && bat->frames[index / kBatPageEntries]) {
            *entry = bat->frames[index / kBatPageEntries][index % kBatPageEntries];
            return StatusOk();
        }
    }
    TableLock lock(disk, true);
    uint64_t* frame = nullptr;
    QvVhdxStatus status = Frame(disk, index, &lock, &frame);
    if (Failed(status)) return status;
    *entry = frame[index % kBatPageEntries];
    return StatusOk();
}

void NextBatPagesInUse(QvVhdxDisk* disk, uint64_t page, uint64_t* first, uint64_t* end) {
    TableLock lock(disk, false);
    const BatPages* bat = &disk->bat;
    const uint64_t count = bat->page_count;
    *first = *end = count;
    if (page >= count) return;
    if (bat->in_use) {
        // Every page that may hold a non-zero entry is marked, held or not.
        uint64_t at = page;
        while (at < count && !TestBit(bat->in_use, at)) {
            if (at % 64 == 0 && bat->in_use[at / 64] == 0)
                at += 64;
            else
                ++at;
        }
        if (at >= count) return;
        uint64_t stop = at + 1;
        while (stop < count && TestBit(bat->in_use, stop)) ++stop;
        *first = at;
        *end = stop;
        return;
    }
    // A handle that reads pages when needed and never changes them: what
    // it holds is what the file holds, so the file system's holes are pages
    // of zeros whether held or not.
    if (bat->changed_count != 0) {
        *first = page;
        return;
    }
    uint64_t begin = 0;
    uint64_t data_end = 0;
    FindFileData(disk, disk->bat_offset + page * kBatPageSize, &begin, &data_end);
    if (begin == UINT64_MAX || begin - disk->bat_offset >= count * kBatPageSize) return;
    *first = (begin - disk->bat_offset) / kBatPageSize;
    const uint64_t bytes_to_end = data_end - disk->bat_offset;
    const uint64_t stop = bytes_to_end / kBatPageSize + (bytes_to_end % kBatPageSize != 0);
    *end = data_end == UINT64_MAX || stop > count ? count : stop;
}

QvVhdxStatus ReadBatPages(QvVhdxDisk* disk, uint64_t first_page, uint64_t page_count,
                          uint64_t* entries) {
    TableLock lock(disk, false);
    const BatPages* bat = &disk->bat;
    if (first_page > bat->page_count || page_count > bat->page_count - first_page)
        return OutsideTable(disk);
    const uint64_t stop = first_page + page_count;
    uint64_t page = first_page;
    while (page < stop) {
        uint64_t* out = entries + (page - first_page) * kBatPageEntries;
        if (bat->frames[page]) {
            std::memcpy(out, bat->frames[page], kBatPageSize);
            ++page;
            continue;
        }
        if (bat->in_use && !TestBit(bat->in_use, page)) {
            std::memset(out, 0, kBatPageSize);
            ++page;
            continue;
        }
        // A run of pages that only the region holds, read in one transfer.
        uint64_t run = 1;
        while (run < kPagesPerWrite && page + run < stop && !bat->frames[page + run] &&
               !(bat->in_use && !TestBit(bat->in_use, page + run)))
            ++run;
        uint64_t bytes = 0;
        for (uint64_t i = 0; i < run; ++i) bytes += PageBytes(disk, page + i);
        if (bytes < run * kBatPageSize) std::memset(out, 0, run * kBatPageSize);
        QvVhdxStatus status = disk->read_fn(disk, out, disk->bat_offset + page * kBatPageSize, bytes);
        if (Failed(status)) {
            ReportStatus(&disk->log_sink, &status, "Cannot read BAT");
            return status;
        }
        page += run;
    }
    return StatusOk();
}

QvVhdxStatus SetBatEntry(QvVhdxDisk* disk, uint64_t index, uint64_t entry) {
    TableLock lock(disk, true);
    uint64_t* frame = nullptr;
    QvVhdxStatus status = Frame(disk, index, &lock, &frame);
    if (Failed(status)) return status;
    frame[index % kBatPageEntries] = entry;
    BatPages* bat = &disk->bat;
    const uint64_t page = index / kBatPageEntries;
    if (!TestBit(bat->changed, page)) {
        SetBit(bat->changed, page);
        ++bat->changed_count;
        --bat->held_clean;
    }
    if (entry != 0) MarkBatPageInUse(disk, page);
    disk->bat_dirty = 1;
    return StatusOk();
}

QvVhdxStatus WriteChangedBatPages(QvVhdxDisk* disk) {
    // Held through the writes: an unbuffered write may move the bytes of the
    // page it is given while it works.
    TableLock lock(disk, true);
    BatPages* bat = &disk->bat;
    if (bat->changed_count == 0) return StatusOk();
    // Made only when two adjacent pages changed.
    struct Staging {
        uint8_t* memory = nullptr;
        ~Staging() { OsPageFree(memory, size_t{kPagesPerWrite} * kBatPageSize); }
        uint8_t* get() {
            if (!memory) memory = static_cast<uint8_t*>(OsPageAlloc(size_t{kPagesPerWrite} * kBatPageSize));
            return memory;
        }
    } staging;
    uint32_t page = 0;
    while (page < bat->page_count) {
        if (bat->changed[page / 64] == 0) {
            page = (page / 64 + 1) * 64;
            continue;
        }
        if (!TestBit(bat->changed, page)) {
            ++page;
            continue;
        }
        // A run of adjacent changed pages goes out as one transfer when the
        // staging buffer could be had, page by page otherwise.
        uint32_t run = 1;
        while (run < kPagesPerWrite && page + run < bat->page_count && TestBit(bat->changed, page + run))
            ++run;
        if (run > 1 && !staging.get()) run = 1;
        uint8_t* source = reinterpret_cast<uint8_t*>(bat->frames[page]);
        uint64_t bytes = 0;
        if (run == 1) {
            bytes = PageBytes(disk, page);
        } else {
            for (uint32_t i = 0; i < run; ++i) {
                const uint32_t page_bytes = PageBytes(disk, page + i);
                std::memcpy(staging.get() + bytes, bat->frames[page + i], page_bytes);
                bytes += page_bytes;
            }
            source = staging.get();
        }
        QvVhdxStatus status =
            disk->write_fn(disk, source, disk->bat_offset + uint64_t{page} * kBatPageSize, bytes);
        if (Failed(status)) return status;
        page += run;
    }
    return StatusOk();
}

void MarkBatPagesDurable(QvVhdxDisk* disk) {
    TableLock lock(disk, true);
    BatPages* bat = &disk->bat;
    if (bat->changed_count != 0) {
        // Whatever wrote them to the region, the pages may be dropped from
        // now on: a page read from the region meanwhile is read again (see
        // Frame).
        ++bat->pages_cleaned;
        std::memset(bat->changed, 0, BatBitmapBytes(bat->page_count));
        bat->held_clean += bat->changed_count;
        bat->changed_count = 0;
    }
    disk->bat_dirty = 0;
}

uint64_t ChangedBatBytes(const QvVhdxDisk* disk) {
    TableLock lock(const_cast<QvVhdxDisk*>(disk), false);
    const BatPages& bat = disk->bat;
    uint64_t bytes = 0;
    for (uint32_t page = 0; page < bat.page_count; ++page)
        if (TestBit(bat.changed, page)) bytes += PageBytes(disk, page);
    return bytes;
}

}  // namespace qv
