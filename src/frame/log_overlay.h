// A log sequence applied in memory. A disk opened read-only whose file still
// holds updates in its log reads the file as if the log had been replayed:
// every read of the file (header area, metadata, block table and payload
// alike) is patched with the sectors and zero ranges of the sequence, in the
// order the log gives them, and the file reads as grown to the size the log
// names. The file itself is never written. The disk handle owns the overlay.
#pragma once

#include <cstdint>

namespace qv {

// One update of the sequence: `length` bytes at `file_offset`, taken from
// `data`, or zeros when `data` is null.
struct LogOverlayWrite {
    uint64_t file_offset;
    uint64_t length;
    const uint8_t* data;
};

struct LogOverlay {
    LogOverlayWrite* writes;   // in the order they apply; later ones win
    uint32_t write_count;
    uint8_t* sectors;          // page memory behind the data of the writes
    uint64_t sectors_size;
    uint64_t stored_size;      // the size of the file as it lies on storage
    uint64_t file_size;        // its size once the log is replayed, >= stored_size
    // What the sequence was, for the dump and the tool.
    uint64_t first_sequence;
    uint64_t last_sequence;
    uint32_t entry_count;
};

// A zeroed overlay with room for `write_count` writes and `data_sectors`
// sectors of 4096 bytes, or null when memory runs out.
LogOverlay* NewLogOverlay(uint32_t write_count, uint32_t data_sectors);

// Null does nothing.
void FreeLogOverlay(LogOverlay* overlay);

// Patches `buffer`, which holds the stored bytes of [file_offset, file_offset
// + length) (zeros past stored_size), with every write that overlaps it.
void ApplyLogOverlay(const LogOverlay* overlay, uint8_t* buffer, uint64_t file_offset,
                     uint64_t length);

}  // namespace qv
