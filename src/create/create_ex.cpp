// QvVhdxCreateEx: a fixed disk with the caller's kel_plugin item, handed back
// open for filling. No payload block exists at creation: each is placed at
// the end of the file when it is first written, so the blocks lie in the
// order the caller writes them. The handle holds the file exclusively, for
// reading and writing, so what the caller wrote reads back through it before
// the close.
#include <cstring>

#include "create/create_params.h"
#include "create/layout.h"
#include "create/new_file.h"
#include "format/structures.h"
#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat_table.h"
#include "io/backends.h"
#include "metadata/item_table.h"
#include "metadata/metadata_structures.h"
#include "metadata/plugin_item.h"
#include "qvos_win/file_ops.h"
#include "qvos_win/os.h"

namespace qv {
namespace {

// The item follows the five standard items in the region's first MiB.
constexpr uint32_t kMaxPluginItemLength = kCreateBufferSize - kPluginItemOffset;

uint32_t PluginItemLength(const void* plugin_item) {
    uint32_t length = 0;
    std::memcpy(&length, static_cast<const uint8_t*>(plugin_item) + kPluginTotalMetaDataOffset,
                sizeof length);
    return length;
}

// Steps from the work buffer to the zeroed table, on a handle whose geometry,
// back-ends and sink are set. Failures leave the handle for the caller to
// release.
QvVhdxStatus BuildNewDisk(QvVhdxDisk* disk, const char* path, const QvVhdxCreateParams& params,
                          const void* plugin_item, uint32_t plugin_length,
                          const CreateLayout& layout) {
    const QvVhdxLogSink* sink = &params.log_sink;
    PageBuffer buffer(kCreateWorkBufferSize);
    if (!buffer.get()) return QV_NO_MEMORY();

    // Converted before anything is made: nothing can fail for want of
    // memory once the file is whole.
    OsPath entry_path;
    QvVhdxStatus status = ConvertPath(path, &entry_path);
    if (Failed(status)) return Reported(sink, status, "Cannot create the disk's file");
    status = CreateFileForReadWrite(path, &disk->file);
    if (Failed(status)) return Reported(sink, status, "Cannot create the disk's file");

    disk->chunk_ratio = layout.chunk_ratio;
    disk->bat_offset = layout.bat_offset;
    disk->bat_length = layout.bat_length;
    disk->metadata_offset = layout.metadata_offset;
    disk->metadata_length = layout.metadata_length;
    disk->file_size = layout.file_size;
    status = ReserveNewFile(disk->file, layout.file_size, sink);
    if (Failed(status)) return status;

    const MetadataFields metadata{layout.block_size,         kFileParametersLeaveBlocksAllocated,
                                params.virtual_disk_size,  params.logical_sector_size,
                                params.physical_sector_size, NewGuid()};
    ComposeMetadataRegion(buffer.get(), metadata);
    AppendMetadataItem(buffer.get(), kPluginItemGuid, kPluginItemOffset, plugin_length,
                       kMetadataIsUser | kMetadataIsVirtualDisk, plugin_item);
    // The region's second MiB and the table are zeros: the reserved space
    // already reads so.
    status = WriteMetadataRegion(disk->file, buffer.get(), layout.metadata_offset, sink,
                                 "Cannot write metadata region");
    if (Failed(status)) return status;
    const HeaderAreaFields header_area{kPluginFileSignature,   NewGuid(),
                                     NewGuid(),              layout.bat_offset,
                                     layout.bat_length,      layout.metadata_offset,
                                     layout.metadata_length};
    status = FinishNewFile(disk->file, buffer.get() + kHeaderAreaPart, header_area, &disk->header,
                           entry_path, sink, "Cannot write headers");
    if (Failed(status)) return status;

    // The region holds only zeros: no page of it is ever read back.
    return InitBatPages(disk, true);
}

QvVhdxStatus CreateDiskEx(const char* path, const QvVhdxCreateParams* caller_params,
                          const void* plugin_item, QvVhdxDisk** disk_out) {
    QvVhdxCreateParams params;
    QvVhdxStatus status = ValidateCreateParams(caller_params, &params);
    if (Failed(status)) return status;
    const QvVhdxLogSink* sink = &params.log_sink;
    if (!path || !*path) return Reported(sink, QV_INVALID(), "Disk path is empty");

    // The item is taken as the caller gives it, but one the open could not
    // read back (below the smallest item) or one that does not fit into the
    // region's first MiB is refused.
    const uint32_t plugin_length = plugin_item ? PluginItemLength(plugin_item) : 0;
    if (!disk_out || params.disk_type != QVVHDX_DISK_FIXED ||
        params.virtual_disk_size < kMinVirtualDiskSize ||
        params.virtual_disk_size > kMaxVirtualDiskSize || !plugin_item ||
        plugin_length < kPluginItemMinLength || plugin_length > kMaxPluginItemLength)
        return Reported(sink, QV_INVALID(), "Bad parameter");

    const uint32_t block_size =
        EffectiveBlockSize(QVVHDX_DISK_FIXED, params.virtual_disk_size, params.block_size);
    status = CheckBlockSize(block_size, sink);
    if (Failed(status)) return status;
    const CreateLayout layout =
        ComputeCreateLayout(NewFileKind::kPlugin, QVVHDX_DISK_FIXED, params.virtual_disk_size,
                            params.logical_sector_size, block_size);
    // Sectors this small for the block give no chunk ratio: the table could
    // not be indexed, nor the disk opened again.
    if (layout.chunk_ratio == 0) return Reported(sink, QV_INVALID(), "Bad parameter");
    // The parameters are taken: from here on a failure leaves *disk_out
    // null, and only the finished handle is handed over.
    *disk_out = nullptr;

    DiskOwner disk(AllocateDisk());
    if (!disk) return QV_NO_MEMORY();
    disk->virtual_disk_size = params.virtual_disk_size;
    disk->logical_sector_size = params.logical_sector_size;
    disk->physical_sector_size = params.physical_sector_size;
    disk->block_size = block_size;
    disk->leave_blocks_allocated = 1;
    disk->log_sink = params.log_sink;
    disk->read_fn = ReadFileAt;
    disk->write_fn = WriteFileAt;
    // The new file's GUIDs were made by this session and no reader has seen
    // them: writes need no new identity.
    disk->identity_fresh = 1;
    if (!KeepDiskPath(disk.get(), path)) return QV_NO_MEMORY();

    // On failure the owner closes the file and frees the record.
    status = BuildNewDisk(disk.get(), path, params, plugin_item, plugin_length, layout);
    if (Failed(status)) return status;
    *disk_out = disk.release();
    return StatusOk();
}

}  // namespace
}  // namespace qv

QvVhdxStatus QvVhdxCreateEx(const char* path, const QvVhdxCreateParams* params,
                            const void* plugin_item, QvVhdxDisk** disk) {
    return qv::CreateDiskEx(path, params, plugin_item, disk);
}
