// Changes of block table entries that reach the file through its log: a
// set of entries is gathered, then written as one log entry carrying the
// whole pages they lie on, and applied (format/log_writer.h). A crash
// leaves either all of a set's changes or none of them. Compaction uses it,
// so that a block's entry names its new place only once the copy there is
// durable, and never in a torn page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvos_win/os.h"
#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

class BatChanges {
public:
    // Pages one log entry carries at most: 33 sectors of a log of 1 MiB.
    static constexpr size_t kMaxPages = 32;
    static constexpr size_t kMaxChanges = 256;

    explicit BatChanges(QvVhdxDisk* disk);
    BatChanges(const BatChanges&) = delete;
    BatChanges& operator=(const BatChanges&) = delete;

    // True when entry `index` can join the set without a commit first.
    bool HasRoomFor(uint64_t index) const;
    // Adds the change; the set must have room (HasRoomFor). Reads the
    // entry's page when the set does not hold it yet.
    QvVhdxStatus Set(uint64_t index, uint64_t entry);
    // Writes the set through the log and gives the handle's table the new
    // entries; an empty set does nothing. The set is empty afterwards, also
    // on failure, when the handle keeps the entries it had (the file holds
    // the old ones or, when the entry became durable, replays the new ones
    // at its next open, and the handle refuses further changes).
    QvVhdxStatus Commit();
    size_t size() const { return changes_; }

private:
    struct Change {
        uint64_t index;
        uint64_t entry;
        uint64_t old_entry;  // the handle's, until the commit succeeded
    };
    QvVhdxDisk* disk_;
    PageBuffer pages_;          // kMaxPages pages of entries
    uint64_t page_numbers_[kMaxPages];
    size_t page_count_ = 0;
    Change changes_list_[kMaxChanges];
    size_t changes_ = 0;
};

}  // namespace qv
