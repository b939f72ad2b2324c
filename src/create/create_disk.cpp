// QvVhdxCreate: a new fixed, dynamic or differencing disk, made durable and
// closed again. The file gets its whole size first, then its metadata
// region, table and header area, and the identifier's signature only once
// those are durable, so a cut at any moment leaves a file that no open takes
// or the whole new disk. A
// failure before the file exists leaves the file system untouched; a later
// one leaves the file closed and as far as it was written (without a header
// area; the next creation on the path replaces it).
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
#include "qvos_win/storage.h"

namespace qv {
namespace {

// The most a fixed disk's table is written with at once.
constexpr uint64_t kLargestTableWrite = 8 * kMiB;

// A fixed disk's table: every payload block present, the blocks in index
// order right behind the table, the sector bitmap slots 0. Only the part up
// to the last block's entry is written (in one transfer for any table up to
// 8 MiB); the rest of the region is reserved space that reads as zeros. The
// payload itself is never written.
QvVhdxStatus WriteFixedBat(OsHandle file, const CreateLayout& layout, const QvVhdxLogSink* sink) {
    uint64_t table_bytes = layout.bat_entry_count * sizeof(uint64_t);
    table_bytes = (table_bytes + 4095) / 4096 * 4096;
    if (table_bytes > layout.bat_length) table_bytes = layout.bat_length;
    const uint64_t piece_bytes = table_bytes < kLargestTableWrite ? table_bytes : kLargestTableWrite;
    PageBuffer piece(piece_bytes);
    if (!piece.get()) return QV_NO_MEMORY();
    for (uint64_t done = 0; done < table_bytes; done += piece_bytes) {
        const uint64_t bytes = table_bytes - done < piece_bytes ? table_bytes - done : piece_bytes;
        FillFixedBatEntries(layout, done / sizeof(uint64_t), reinterpret_cast<uint64_t*>(piece.get()),
                            bytes / sizeof(uint64_t));
        QvVhdxStatus status = WriteFileExactAt(file, piece.get(), static_cast<uint32_t>(bytes),
                                               layout.bat_offset + done);
        if (Failed(status)) return Reported(sink, status, "Cannot write BAT block");
    }
    return StatusOk();
}

// Creates the disk at `path`, or, when `given` is a handle, into the caller's
// storage that it holds (owned from the call on; `path` is its name).
QvVhdxStatus CreateDisk(const char* path, OsHandle given, const QvVhdxCreateParams* caller_params) {
    FileHandle file(given);
    const bool in_storage = given != kInvalidHandle;
    // Allocated first; its failure counts only once the record and the path
    // have been judged.
    PageBuffer buffer(kCreateWorkBufferSize);

    QvVhdxCreateParams params;
    QvVhdxStatus status = ValidateCreateParams(caller_params, &params);
    if (Failed(status)) return status;
    const QvVhdxLogSink* sink = &params.log_sink;
    if (!path || !*path) return Reported(sink, QV_INVALID(), "Disk path is empty");
    if (!buffer.get()) return QV_NO_MEMORY();
    // A parent locator names files by their paths on a volume, which a
    // caller's storage does not have.
    if (in_storage && params.disk_type == QVVHDX_DISK_DIFFERENCING)
        return Reported(sink, QV_NOT_SUPPORTED(),
                        "A differencing disk cannot be created in storage the caller supplies");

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
    // A preallocated dynamic disk is laid out as a fixed one: every block in
    // its place behind the table, reserved with the file. Only its metadata
    // tells it is dynamic.
    const bool all_blocks = fixed || (params.flags & QVVHDX_CREATE_PREALLOCATE) != 0;
    const CreateLayout layout = ComputeCreateLayout(
        NewFileKind::kStandard, all_blocks ? QVVHDX_DISK_FIXED : params.disk_type,
        params.virtual_disk_size, params.logical_sector_size, params.block_size);

    // The path as the folder flush at the end takes it, converted before
    // anything is made, so that nothing can fail for want of memory once
    // the file is whole.
    OsPath entry_path;
    if (!in_storage) {
        status = ConvertPath(path, &entry_path);
        if (Failed(status)) return Reported(sink, status, "Cannot create the disk's file");
        status = CreateFileForWrite(path, file.out());
        if (Failed(status)) return Reported(sink, status, "Cannot create the disk's file");
    } else {
        // The new file is written in 4096-byte units.
        if (OsStorageAlignment(file.get()) > 4096)
            return Reported(sink, QV_NOT_SUPPORTED(),
                            "A disk cannot be created in storage aligned to more than 4096 bytes");
        // Emptied first, as a file is, so that no old byte shows through the
        // space that must read as zeros.
        status = ReserveNewFile(file.get(), 0, sink);
        if (Failed(status)) return status;
    }
    // A disk whose blocks are all placed is reserved whole; any other takes
    // room on the host as its table and blocks are written.
    status = all_blocks ? ReserveNewFile(file.get(), layout.file_size, sink)
                        : SizeNewFile(file.get(), layout.file_size, sink);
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
    status = WriteMetadataRegion(file.get(), buffer.get(), layout.metadata_offset, sink,
                                 "Cannot write metadata area");
    if (Failed(status)) return status;
    // A dynamic or differencing disk's table is all zeros: the reserved
    // space already reads so.
    if (all_blocks) {
        status = WriteFixedBat(file.get(), layout, sink);
        if (Failed(status)) return status;
    }
    const HeaderAreaFields header_area{kFileSignature,          NewGuid(),
                                     NewGuid(),               layout.bat_offset,
                                     layout.bat_length,       layout.metadata_offset,
                                     layout.metadata_length};
    return FinishNewFile(file.get(), buffer.get() + kHeaderAreaPart, header_area, nullptr,
                         entry_path, sink, "Cannot write headers area");
}

}  // namespace
}  // namespace qv

QvVhdxStatus QvVhdxCreate(const char* path, const QvVhdxCreateParams* params) {
    return qv::CreateDisk(path, qv::kInvalidHandle, params);
}

QvVhdxStatus QvVhdxCreateStorage(const QvVhdxStorage* storage, const char* name,
                                 const QvVhdxCreateParams* params) {
    using namespace qv;
    OsHandle file = kInvalidHandle;
    QvVhdxStatus status = OsAdoptStorageForCreate(storage, &file);
    if (Failed(status)) {
        // The sink of a record too short to hold one is not looked at.
        const QvVhdxLogSink* sink =
            params && params->size >= sizeof *params ? &params->log_sink : nullptr;
        return Reported(sink, status, "Cannot create the disk's file");
    }
    return CreateDisk(name && *name ? name : "storage", file, params);
}
