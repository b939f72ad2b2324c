#include "io/bat_changes.h"

// The log writer lies on the format floor beside this one; the table's
// pages reach the file only through it here.
#include "format/log_writer.h"
#include "frame/disk.h"
#include "frame/status.h"
#include "io/bat_table.h"

namespace qv {

BatChanges::BatChanges(QvVhdxDisk* disk) : disk_(disk), pages_(kMaxPages * kBatPageSize) {}

bool BatChanges::HasRoomFor(uint64_t index) const {
    if (changes_ == kMaxChanges) return false;
    const uint64_t page = index / kBatPageEntries;
    for (size_t i = 0; i < page_count_; ++i)
        if (page_numbers_[i] == page) return true;
    return page_count_ < kMaxPages;
}

QvVhdxStatus BatChanges::Set(uint64_t index, uint64_t entry) {
    if (!pages_.get()) return QV_NO_MEMORY();
    if (!HasRoomFor(index))
        return ReportedToDisk(disk_, QV_GENERAL(), "Too many block table changes at once");
    const uint64_t page = index / kBatPageEntries;
    size_t slot = 0;
    while (slot < page_count_ && page_numbers_[slot] != page) ++slot;
    auto* entries = reinterpret_cast<uint64_t*>(pages_.get() + slot * kBatPageSize);
    if (slot == page_count_) {
        QvVhdxStatus status = ReadBatPages(disk_, page, 1, entries);
        if (Failed(status)) return status;
        page_numbers_[page_count_++] = page;
    }
    entries[index % kBatPageEntries] = entry;
    changes_list_[changes_++] = {index, entry, 0};
    return StatusOk();
}

QvVhdxStatus BatChanges::Commit() {
    if (changes_ == 0) return StatusOk();
    LogWrite writes[kMaxPages];
    for (size_t i = 0; i < page_count_; ++i)
        writes[i] = {disk_->bat_offset + page_numbers_[i] * kBatPageSize, pages_.get() + i * kBatPageSize,
                     kBatPageSize};
    const size_t pages = page_count_;
    const size_t changes = changes_;
    changes_ = 0;
    page_count_ = 0;
    // The handle's table takes the new entries first: a changed page stays
    // held, so putting the old entries back after a failure cannot fail.
    // Its pages were all durable before (compaction flushes first); once
    // the log entry is applied the changed ones are the file's again, and
    // no flush writes them a second time.
    const bool clean_before = disk_->bat.changed_count == 0;
    QvVhdxStatus status = StatusOk();
    size_t set = 0;
    for (; set < changes && !Failed(status); ++set) {
        Change& change = changes_list_[set];
        status = GetBatEntry(disk_, change.index, &change.old_entry);
        if (!Failed(status)) status = SetBatEntry(disk_, change.index, change.entry);
        if (Failed(status)) break;
    }
    if (!Failed(status)) status = WriteThroughLog(disk_, writes, pages, 0);
    if (Failed(status)) {
        for (size_t i = set; i > 0; --i) {
            const Change& change = changes_list_[i - 1];
            SetBatEntry(disk_, change.index, change.old_entry);
        }
        return status;
    }
    if (clean_before) MarkBatPagesDurable(disk_);
    return StatusOk();
}

}  // namespace qv
