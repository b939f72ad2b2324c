// Composes log entries byte by byte, as a writer lays them into the log ring
// of a file: the 64-byte entry header, the descriptors, one data sector per
// data descriptor, and the checksum over the whole entry. Entries are placed
// into a VhdxBuilder's log region at any ring offset (wrapping round its end)
// through the builder's patches, so that the rest of the file stays as the
// builder composes it.
//
//     qvtest::LogEntryBytes entry;
//     entry.sequence = 10;
//     entry.updates.push_back(qvtest::LogUpdate::Data(4 * kMiB, Pattern(4096, 1)));
//     entry.updates.push_back(qvtest::LogUpdate::Zero(5 * kMiB, 64 * kKiB));
//     qvtest::PlaceLogEntry(&builder, 0, ComposeLogEntry(entry));
//
// Nothing here uses the library's log code; only the checksum (Crc32c) is
// shared, and it is tested against published values.
#pragma once

#include <cstdint>
#include <vector>

#include "support/vhdx_builder.h"

namespace qvtest {

// One update of an entry: 4096 bytes of data, or a run of zeros.
struct LogUpdate {
    uint64_t file_offset = 0;
    bool zero = false;
    uint64_t zero_length = 0;
    std::vector<uint8_t> data;  // 4096 bytes for a data update

    static LogUpdate Data(uint64_t file_offset, std::vector<uint8_t> data) {
        LogUpdate update;
        update.file_offset = file_offset;
        update.data = std::move(data);
        update.data.resize(4096);
        return update;
    }
    static LogUpdate Zero(uint64_t file_offset, uint64_t length) {
        LogUpdate update;
        update.file_offset = file_offset;
        update.zero = true;
        update.zero_length = length;
        return update;
    }
};

struct LogEntryBytes {
    uint64_t sequence = 1;
    uint32_t tail = 0;  // ring offset of the first entry of the sequence
    qv::Guid log_guid = kSampleLogGuid;
    uint64_t flushed_file_offset = 0;
    uint64_t last_file_offset = 0;
    std::vector<LogUpdate> updates;
    bool damage_checksum = false;
};

// The entry's bytes: EntryLength = (descriptor sectors + data updates) x 4096.
std::vector<uint8_t> ComposeLogEntry(const LogEntryBytes& entry);

// Writes the entry into the builder's log region at `ring_offset` (a multiple
// of 4096), wrapping round the end of the region.
void PlaceLogEntry(VhdxBuilder* builder, uint32_t ring_offset, const std::vector<uint8_t>& entry);

// Applies the entry's updates to a file image as a replay would, growing it
// to the entry's LastFileOffset (and to every update's end).
void ApplyLogEntry(std::vector<uint8_t>* image, const LogEntryBytes& entry);

}  // namespace qvtest
