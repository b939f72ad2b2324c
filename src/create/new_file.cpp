#include "create/new_file.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "format/header_record.h"
#include "format/structures.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "metadata/item_table.h"
#include "metadata/metadata_structures.h"
#include "qvos_win/file_ops.h"
#include "qvos_win/storage.h"

namespace qv {
namespace {

constexpr uint16_t kNewHeaderVersion = 1;
// The sector that carries the identifier's signature, written last: one
// 4096-byte sector, whatever the storage's sector size.
constexpr uint32_t kSealLength = 4096;
// A partly used area is written up to the next multiple of this, so that no
// transfer ends inside a 4096-byte sector.
constexpr uint32_t kWriteUnit = 4096;

// Each standard item: its kind, where it lies in the region, its length and
// flags. The rows are written in this order.
struct StandardRow {
    const Guid* item_id;
    uint32_t offset;
    uint32_t length;
    uint32_t flags;
};
constexpr uint32_t kVirtualDiskFlags = kMetadataIsVirtualDisk | kMetadataIsRequired;
const StandardRow kStandardRows[] = {
    {&kFileParametersGuid, 0x10000, 8, kMetadataIsRequired},
    {&kVirtualDiskSizeGuid, 0x10008, 8, kVirtualDiskFlags},
    {&kLogicalSectorSizeGuid, 0x10010, 4, kVirtualDiskFlags},
    {&kPhysicalSectorSizeGuid, 0x10014, 4, kVirtualDiskFlags},
    {&kVirtualDiskIdGuid, 0x10018, 16, kVirtualDiskFlags},
};

// `bytes` rounded up to whole write units, at most the 1 MiB composed.
uint32_t InWriteUnits(uint64_t bytes) {
    const uint64_t rounded = (bytes + kWriteUnit - 1) / kWriteUnit * kWriteUnit;
    return rounded < kCreateBufferSize ? static_cast<uint32_t>(rounded) : kCreateBufferSize;
}

template <typename T>
void Store(uint8_t* at, const T& value) {
    std::memcpy(at, &value, sizeof value);
}

void ComposeHeader(uint8_t* at, const HeaderAreaFields& fields, uint64_t sequence_number) {
    DiskHeader header{};
    header.FileWriteGuid = fields.file_write_guid;
    header.DataWriteGuid = fields.data_write_guid;
    header.Version = kNewHeaderVersion;
    // The headers name the log area the file has. A header without a log
    // (length and offset 0) is refused by other readers; the zero LogGuid
    // still says the log holds nothing to replay.
    header.LogLength = kLogAreaLength;
    header.LogOffset = kLogAreaOffset;
    EncodeHeader(at, header, sequence_number);
}

// A new file's region table names its header and two entries; the other
// bytes of its 64 KiB are zero.
constexpr uint32_t kRegionTableNamedBytes =
    kRegionTableEntriesOffset + kRegionTableEntryCount * sizeof(VHDX_REGION_TABLE_ENTRY);

void ComposeRegionTable(uint8_t* at, const HeaderAreaFields& fields) {
    VHDX_REGION_TABLE_HEADER table{kRegionTableSignature, 0, kRegionTableEntryCount, 0};
    VHDX_REGION_TABLE_ENTRY bat{kBatRegionGuid, fields.bat_offset, fields.bat_length, kRegionRequired};
    VHDX_REGION_TABLE_ENTRY metadata{kMetadataRegionGuid, fields.metadata_offset,
                                     fields.metadata_length, kRegionRequired};
    Store(at, table);
    Store(at + kRegionTableEntriesOffset, bat);
    Store(at + kRegionTableEntriesOffset + sizeof bat, metadata);
    WriteRegionTableChecksum(at);
}

}  // namespace

static_assert(kHeaderAreaStructuresEnd == kRegionTable2Offset + kWriteUnit &&
              kRegionTableNamedBytes <= kWriteUnit);

void ComposeHeaderArea(uint8_t* area, const HeaderAreaFields& fields) {
    std::memcpy(area + kFileIdentifierOffset, fields.signature, sizeof kFileSignature);
    // Creator without its terminator: the zero bytes behind it end it.
    std::memcpy(area + kFileIdentifierOffset + offsetof(VHDX_FILE_IDENTIFIER, Creator),
                kCreatorName, sizeof kCreatorName - sizeof kCreatorName[0]);
    ComposeHeader(area + kHeader1Offset, fields, 1);
    ComposeHeader(area + kHeader2Offset, fields, 2);
    ComposeRegionTable(area + kRegionTable1Offset, fields);
    // The second table equals the first: its named bytes are copied, the
    // rest of both is zero.
    std::memcpy(area + kRegionTable2Offset, area + kRegionTable1Offset, kRegionTableNamedBytes);
}

void ComposeMetadataRegion(uint8_t* region, const MetadataFields& fields) {
    VHDX_METADATA_TABLE_HEADER header;
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.signature, kMetadataSignature, sizeof header.signature);
    Store(region, header);

    const VHDX_FILE_PARAMETERS parameters{fields.block_size, fields.file_parameters_flags};
    const uint8_t* items[] = {
        reinterpret_cast<const uint8_t*>(&parameters),
        reinterpret_cast<const uint8_t*>(&fields.virtual_disk_size),
        reinterpret_cast<const uint8_t*>(&fields.logical_sector_size),
        reinterpret_cast<const uint8_t*>(&fields.physical_sector_size),
        fields.virtual_disk_id.bytes,
    };
    for (size_t i = 0; i < std::size(kStandardRows); ++i) {
        const StandardRow& row = kStandardRows[i];
        AppendMetadataItem(region, *row.item_id, row.offset, row.length, row.flags, items[i]);
    }
}

void AppendMetadataItem(uint8_t* region, const Guid& item_id, uint32_t offset, uint32_t length,
                        uint32_t flags, const void* bytes) {
    VHDX_METADATA_TABLE_HEADER header;
    std::memcpy(&header, region, sizeof header);
    VHDX_METADATA_TABLE_ENTRY entry{item_id, offset, length, flags, 0};
    Store(region + kMetadataEntriesOffset + header.entry_count * sizeof entry, entry);
    ++header.entry_count;
    Store(region, header);
    if (bytes) std::memcpy(region + offset, bytes, length);
}

Guid NewGuid() {
    // As with UuidCreate, whose result nobody examines, a failure is not an
    // error of the creation.
    Guid guid{};
    if (!OsNewGuid(guid.bytes)) guid = Guid{};
    return guid;
}

QvVhdxStatus ReserveNewFile(OsHandle file, uint64_t size, const QvVhdxLogSink* sink) {
    QvVhdxStatus status = SetFileSize(file, size);
    if (Failed(status)) return Reported(sink, status, "Cannot set new size of the disk's file");
    return StatusOk();
}

QvVhdxStatus SizeNewFile(OsHandle file, uint64_t size, const QvVhdxLogSink* sink) {
    QvVhdxStatus status = ExtendFile(file, size);
    if (Failed(status)) return Reported(sink, status, "Cannot set new size of the disk's file");
    return StatusOk();
}

QvVhdxStatus WriteNewArea(OsHandle file, const uint8_t* buffer, uint32_t length, uint64_t offset,
                          const QvVhdxLogSink* sink, const char* message) {
    QvVhdxStatus status = WriteFileExactAt(file, buffer, length, offset);
    if (Failed(status)) return Reported(sink, status, message);
    return StatusOk();
}

uint32_t MetadataRegionBytesInUse(const uint8_t* region) {
    VHDX_METADATA_TABLE_HEADER header;
    std::memcpy(&header, region, sizeof header);
    uint64_t end = kMetadataEntriesOffset +
                   uint64_t{header.entry_count} * sizeof(VHDX_METADATA_TABLE_ENTRY);
    for (uint32_t i = 0; i < header.entry_count; ++i) {
        VHDX_METADATA_TABLE_ENTRY entry;
        std::memcpy(&entry, region + kMetadataEntriesOffset + i * sizeof entry, sizeof entry);
        const uint64_t item_end = uint64_t{entry.offset} + entry.length;
        if (item_end > end) end = item_end;
    }
    return InWriteUnits(end);
}

QvVhdxStatus WriteMetadataRegion(OsHandle file, const uint8_t* region, uint64_t offset,
                                 const QvVhdxLogSink* sink, const char* message) {
    return WriteNewArea(file, region, MetadataRegionBytesInUse(region), offset, sink, message);
}

namespace {

// The barrier between the steps: what was written is durable.
QvVhdxStatus MakeNewFileDurable(OsHandle file, const QvVhdxLogSink* sink) {
    if (!OsFlushFileData(file))
        return Reported(sink, QV_FAIL_OS(OsGetLastError()), "Cannot flush the disk's file");
    return StatusOk();
}

}  // namespace

QvVhdxStatus FinishNewFile(OsHandle file, uint8_t* buffer, const HeaderAreaFields& fields,
                           DiskHeader* first_header, const OsPath& entry_path,
                           const QvVhdxLogSink* sink, const char* message) {
    ComposeHeaderArea(buffer, fields);
    if (first_header) std::memcpy(first_header, buffer + kHeader1Offset, sizeof *first_header);
    std::memset(buffer + kFileIdentifierOffset, 0, sizeof kFileSignature);
    // Behind the second region table's first sector the area holds only
    // zeros, which the reserved space already reads as.
    QvVhdxStatus status = WriteNewArea(file, buffer, kHeaderAreaStructuresEnd, 0, sink, message);
    if (Failed(status)) return status;
    status = MakeNewFileDurable(file, sink);
    if (Failed(status)) return status;
    std::memcpy(buffer + kFileIdentifierOffset, fields.signature, sizeof kFileSignature);
    status = WriteNewArea(file, buffer, kSealLength, 0, sink, message);
    if (Failed(status)) return status;
    status = MakeNewFileDurable(file, sink);
    if (Failed(status)) return status;
    // A storage the caller supplies has no folder entry of its own.
    if (OsIsStorageHandle(file)) return StatusOk();
    // The file's bytes are durable; so must be its name in the folder, or a
    // power cut could still lose the whole new disk.
    status = FlushFileEntry(entry_path);
    if (Failed(status)) return Reported(sink, status, "Cannot flush the folder of the disk's file");
    return StatusOk();
}

}  // namespace qv
