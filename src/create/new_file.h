// The front of a new file, shared by QvVhdxCreate and QvVhdxCreateEx: the
// header area, the log area and the metadata region, composed in the
// creation's 1 MiB buffer and written front to back at the file's current
// position. What differs between the two operations (signature, region
// placement, the extra metadata item, the messages) comes in as parameters.
#pragma once

#include <cstdint>

#include "create/layout.h"
#include "frame/disk.h"
#include "qvos_win/os.h"
#include "qvos_win/text.h"
#include "qvvhdx.h"

namespace qv {

// Offsets of the optional sixth item inside the metadata region.
inline constexpr uint32_t kParentLocatorItemOffset = 0x10028;
inline constexpr uint32_t kPluginItemOffset = 0x10030;

struct HeaderAreaFields {
    const char* signature;  // eight bytes: kFileSignature or kPluginFileSignature
    Guid file_write_guid;
    Guid data_write_guid;
    uint64_t bat_offset;
    uint32_t bat_length;
    uint64_t metadata_offset;
    uint32_t metadata_length;
};

// The header area of a new disk in the 1 MiB `area`: the identifier with its
// Creator, two headers (sequence numbers 1 and 2) naming the 1 MiB log area
// at 1 MiB with an all-zero LogGuid, and two equal region tables listing the
// BAT first and the metadata region second. Every byte not named is zero.
void ComposeHeaderArea(uint8_t* area, const HeaderAreaFields& fields);

struct MetadataFields {
    uint32_t block_size;
    uint32_t file_parameters_flags;  // kFileParameters*
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
    Guid virtual_disk_id;
};

// The first MiB of a metadata region in the 1 MiB `region`: the table with
// its five standard rows and their items. Every byte not named is zero.
void ComposeMetadataRegion(uint8_t* region, const MetadataFields& fields);

// Adds a row to the table of a composed region and copies the item's
// `length` bytes to `offset` (null bytes: the caller fills them in place).
// The item must lie inside the region's first MiB.
void AppendMetadataItem(uint8_t* region, const Guid& item_id, uint32_t offset, uint32_t length,
                        uint32_t flags, const void* bytes);

// A new random GUID; all zero when the system has none to give.
Guid NewGuid();

// Steps of the creation that write. Each writes at the file's current
// position and reports its failure through the sink with `message`.

// Composes the header area from the fields, writes it, and writes the zeroed
// log area behind it. When `first_header` is not null it receives the
// leading bytes of the first header as written, whatever the outcome.
QvVhdxStatus WriteHeaderAndLogAreas(OsHandle file, uint8_t* buffer, const HeaderAreaFields& fields,
                                    DiskHeader* first_header, const QvVhdxLogSink* sink,
                                    const char* header_message);

// Writes the composed first MiB of the region in `buffer`, then zeroes the
// buffer and writes it for each further MiB of `region_length`.
QvVhdxStatus WriteMetadataRegion(OsHandle file, uint8_t* buffer, uint32_t region_length,
                                 const QvVhdxLogSink* sink, const char* message);

// Zeroes the buffer and writes it `length` / 1 MiB times.
QvVhdxStatus WriteZeroedArea(OsHandle file, uint8_t* buffer, uint32_t length,
                             const QvVhdxLogSink* sink, const char* message);

}  // namespace qv
