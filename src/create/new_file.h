// The front of a new file, shared by QvVhdxCreate and QvVhdxCreateEx: the
// header area, the log area and the metadata region, composed in the
// creation's work buffer and written at their offsets. What differs between
// the two operations (signature, region placement, the extra metadata item,
// the messages) comes in as parameters.
//
// The composing functions take a buffer of zeros (fresh pages from
// OsPageAlloc are) and store only the bytes they name: the structures are a
// few sectors among hundreds of KiB of zeros, and a page that is never stored
// to is never faulted in (writing it to the file reads the system's shared
// zero page), which saves a fixed disk's creation a tenth of its time. So
// the work buffer has a fresh half for each area.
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

// The creation's work buffer: the metadata region's first MiB, then the
// header area from kHeaderAreaPart on.
inline constexpr size_t kCreateWorkBufferSize = 2 * size_t{kCreateBufferSize};
inline constexpr size_t kHeaderAreaPart = kCreateBufferSize;

// The part of the 1 MiB header area that holds anything: up to the end of
// the second region table's first sector (the rest of that table, like
// everything behind it, is zero).
inline constexpr uint32_t kHeaderAreaStructuresEnd = 0x41000;

// The header area of a new disk in the zeroed `area`: the identifier with
// its Creator, two headers (sequence numbers 1 and 2) naming the 1 MiB log
// area at 1 MiB with an all-zero LogGuid, and two equal region tables
// listing the BAT first and the metadata region second. Every byte not named
// stays zero.
void ComposeHeaderArea(uint8_t* area, const HeaderAreaFields& fields);

struct MetadataFields {
    uint32_t block_size;
    uint32_t file_parameters_flags;  // kFileParameters*
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
    Guid virtual_disk_id;
};

// The first MiB of a metadata region in the zeroed 1 MiB `region`: the table
// with its five standard rows and their items. Every byte not named stays
// zero.
void ComposeMetadataRegion(uint8_t* region, const MetadataFields& fields);

// Adds a row to the table of a composed region and copies the item's
// `length` bytes to `offset` (null bytes: the caller fills them in place).
// The item must lie inside the region's first MiB.
void AppendMetadataItem(uint8_t* region, const Guid& item_id, uint32_t offset, uint32_t length,
                        uint32_t flags, const void* bytes);

// A new random GUID; all zero when the system has none to give.
Guid NewGuid();

// Steps of the creation that write, in the order that keeps a cut at any
// moment harmless: the file is given its whole size first (the reserved
// space reads as zeros, so zero areas are never written), then the metadata
// region, a fixed disk's table and the header area with its identifier's
// signature left blank, a barrier, and the signature's sector last, then a
// second barrier. Until that sector is durable no open takes the file
// ("Invalid file signature"); once it is, everything the file names is
// durable. The second write lands where the file already holds written
// data, so the last barrier costs only the device's flush. Each step
// reports its failure through the sink with `message`.

// Reserves the new file's whole size with one call.
QvVhdxStatus ReserveNewFile(OsHandle file, uint64_t size, const QvVhdxLogSink* sink);

// Writes `length` bytes of `buffer` at the file offset.
QvVhdxStatus WriteNewArea(OsHandle file, const uint8_t* buffer, uint32_t length, uint64_t offset,
                          const QvVhdxLogSink* sink, const char* message);

// The leading bytes of a composed metadata region that hold anything: its
// table and every item the table names, up to the end of the last one, in
// whole 4096-byte units and never more than the 1 MiB composed.
uint32_t MetadataRegionBytesInUse(const uint8_t* region);

// Writes the composed metadata region in `region` at the file offset in one
// transfer, as far as MetadataRegionBytesInUse: behind that the region holds
// only zeros, which the reserved space already reads as. Writing them anyway
// is not free: every written byte must reach the device before the next
// barrier returns (the whole MiB cost a fixed disk's creation a sixth of its
// time).
QvVhdxStatus WriteMetadataRegion(OsHandle file, const uint8_t* region, uint64_t offset,
                                 const QvVhdxLogSink* sink, const char* message);

// The finish, the same for both creations, once the metadata region (and a
// fixed disk's table) is written: composes the header area from the fields
// in the zeroed `buffer` and writes its structures (the identifier, both
// headers, both region tables) in one transfer at offset 0 with the
// identifier's signature left blank; a barrier; the first sector again, now
// with the signature (the step that makes the file a disk); a second
// barrier; and last the file's entry in its folder (`entry_path`) made
// durable. When `first_header` is not null it receives the leading bytes of
// the first header as written, whatever the outcome. A failed write is
// reported with `message`.
QvVhdxStatus FinishNewFile(OsHandle file, uint8_t* buffer, const HeaderAreaFields& fields,
                           DiskHeader* first_header, const OsPath& entry_path,
                           const QvVhdxLogSink* sink, const char* message);

}  // namespace qv
