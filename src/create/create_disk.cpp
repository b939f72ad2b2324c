// QvVhdxCreate: a new fixed, dynamic or differencing disk, written front to
// back from one 1 MiB buffer and closed again. A failure before the file
// exists leaves the file system untouched; a later one leaves the file closed
// and as far as it was written (the next creation on the path replaces it).
#include <cstring>

#include "create/create_params.h"
#include "create/differencing.h"
#include "create/layout.h"
#include "create/new_file.h"
#include "format/structures.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "metadata/item_table.h"
#include "metadata/metadata_structures.h"
#include "qvos_win/file_ops.h"
#include "qvos_win/os.h"

namespace qv {
namespace {

constexpr uint32_t kEntriesPerBuffer = kCreateBufferSize / sizeof(uint64_t);

QvVhdxStatus Fail(const QvVhdxLogSink* sink, QvVhdxStatus status, const char* message) {
    ReportStatus(sink, &status, "%s", message);
    return status;
}

// A fixed disk's table: every payload block present, the blocks in index
// order right behind the table, the sector bitmap slots 0. Then the file is
// given its full size; the payload itself is never written.
QvVhdxStatus WriteFixedBat(OsHandle file, uint8_t* buffer, const CreateLayout& layout,
                           const QvVhdxLogSink* sink) {
    uint64_t written_so_far = 0;
    QvVhdxStatus status = QueryFileSize(file, &written_so_far);
    if (Failed(status)) return Fail(sink, status, "Cannot get the disk's file size");

    uint64_t block_offset = written_so_far + layout.bat_length;
    uint64_t next_bitmap_index = layout.chunk_ratio;
    uint64_t index = 0;
    uint64_t blocks_placed = 0;
    // The last payload block takes the table's last index, so these writes
    // cover the whole region, its rounding up to 1 MiB included.
    while (blocks_placed < layout.block_count) {
        std::memset(buffer, 0, kCreateBufferSize);
        for (uint32_t slot = 0; slot < kEntriesPerBuffer && blocks_placed < layout.block_count;
             ++slot, ++index) {
            if (index == next_bitmap_index) {
                next_bitmap_index += uint64_t{layout.chunk_ratio} + 1;
                continue;
            }
            const uint64_t entry =
                BatEntryWithState(BatEntryWithOffset(0, block_offset), kPayloadBlockFullyPresent);
            std::memcpy(buffer + slot * sizeof entry, &entry, sizeof entry);
            block_offset += layout.block_size;
            ++blocks_placed;
        }
        status = WriteFileExact(file, buffer, kCreateBufferSize);
        if (Failed(status)) return Fail(sink, status, "Cannot write BAT block");
    }

    status = SetFileSize(file, block_offset);
    if (Failed(status)) return Fail(sink, status, "Cannot set new size of the disk's file");
    return StatusOk();
}

QvVhdxStatus CreateDisk(const char* path, const QvVhdxCreateParams* caller_params) {
    // Allocated first; its failure counts only once the record and the path
    // have been judged.
    PageBuffer buffer(kCreateBufferSize);

    QvVhdxCreateParams params;
    QvVhdxStatus status = ValidateCreateParams(caller_params, &params);
    if (Failed(status)) return status;
    const QvVhdxLogSink* sink = &params.log_sink;
    if (!path || !*path) return Fail(sink, QV_FAIL(-87), "Disk path is empty");
    if (!buffer.get()) return QV_FAIL(-8);

    // A differencing disk takes its geometry from its parent, which stays
    // open read-only until the call returns (released after the new file is
    // closed, on every path).
    ParentInfo parent;
    const bool differencing = params.disk_type == QVVHDX_DISK_DIFFERENCING;
    if (differencing) {
        status = OpenParentForCreate(params, &parent);
        if (Failed(status)) return status;
        ApplyParentGeometry(parent, &params);
    } else {
        ApplyEffectiveParameters(&params);
    }

    status = CheckCreateGeometry(params);
    if (Failed(status)) return status;
    const bool fixed = params.disk_type == QVVHDX_DISK_FIXED;
    const CreateLayout layout =
        ComputeCreateLayout(NewFileKind::kStandard, params.disk_type, params.virtual_disk_size,
                            params.logical_sector_size, params.block_size);

    FileHandle file;
    status = CreateFileForWrite(path, file.out());
    if (Failed(status)) return Fail(sink, status, "Cannot create the disk's file");

    const HeaderAreaFields header_area{kFileSignature,          NewGuid(),
                                     NewGuid(),               layout.bat_offset,
                                     layout.bat_length,       layout.metadata_offset,
                                     layout.metadata_length};
    status = WriteHeaderAndLogAreas(file.get(), buffer.get(), header_area, nullptr, sink,
                                    "Cannot write headers area");
    if (Failed(status)) return status;

    uint32_t file_parameters_flags = fixed ? kFileParametersLeaveBlocksAllocated : 0;
    if (differencing) file_parameters_flags |= kFileParametersHasParent;
    const MetadataFields metadata{params.block_size,          file_parameters_flags,
                                params.virtual_disk_size,   params.logical_sector_size,
                                params.physical_sector_size, NewGuid()};
    ComposeMetadataRegion(buffer.get(), metadata);
    if (differencing) {
        ItemBytes locator;
        status = BuildParentLocatorItem(params.parent_path, path, parent.data_write_guid, sink,
                                        &locator);
        if (Failed(status)) return status;
        AppendMetadataItem(buffer.get(), kParentLocatorGuid, kParentLocatorItemOffset,
                           locator.length, kMetadataIsRequired, locator.bytes.get());
    }
    status = WriteMetadataRegion(file.get(), buffer.get(), layout.metadata_length, sink,
                                 "Cannot write metadata area");
    if (Failed(status)) return status;

    if (fixed) return WriteFixedBat(file.get(), buffer.get(), layout, sink);
    return WriteZeroedArea(file.get(), buffer.get(), layout.bat_length, sink,
                           "Cannot wipe BAT area");
}

}  // namespace
}  // namespace qv

QvVhdxStatus QvVhdxCreate(const char* path, const QvVhdxCreateParams* params) {
    return qv::CreateDisk(path, params);
}
