// Changes of the metadata region of an open disk, made through the log: the
// region is read into memory, changed there, and the 4 KiB sectors that
// differ become the runs of a log entry (format/log_writer.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/log_writer.h"
#include "metadata/metadata_structures.h"
#include "qvos_win/os.h"
#include "qvos_win/text.h"
#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

class MetadataEdit {
public:
    MetadataEdit() = default;
    ~MetadataEdit();
    MetadataEdit(const MetadataEdit&) = delete;
    MetadataEdit& operator=(const MetadataEdit&) = delete;

    // Reads the disk's metadata region twice over (as the file holds it and
    // as the copy to change): its table, the items it names and `room` bytes
    // behind the last of them, as far as the region reaches. -50 for a
    // region larger than 16 MiB, -8 when memory runs out, the read's status
    // otherwise (reported).
    QvVhdxStatus Read(QvVhdxDisk* disk, uint32_t room = 0);

    uint8_t* bytes() { return after_; }
    // Bytes of the region held (from its start).
    uint32_t length() const { return length_; }

    // The table entry of the item kind, copied out, and its index; false
    // when the table lists none.
    bool FindEntry(const Guid& item_id, VHDX_METADATA_TABLE_ENTRY* entry, uint32_t* index) const;
    // Writes entry `index` of the table back into the copy.
    void StoreEntry(uint32_t index, const VHDX_METADATA_TABLE_ENTRY& entry);
    // The first byte behind every item the table names and behind the table.
    uint32_t ItemsEnd() const;

    // The runs of the sectors that differ, at most `capacity` (adjacent
    // sectors in one run); *count receives how many. False when more runs
    // are needed.
    bool ChangedRuns(LogWrite* runs, size_t capacity, size_t* count) const;

private:
    uint64_t offset_ = 0;  // of the region in the file
    uint32_t length_ = 0;
    uint32_t allocated_ = 0;
    uint8_t* before_ = nullptr;
    uint8_t* after_ = nullptr;
};

}  // namespace qv
