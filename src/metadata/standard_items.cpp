/*
 * Copies the fixed-layout metadata items into the disk and the open context, one handler per item.
 * The handlers share one signature and do not depend on each other's results, so they can run in
 * any order. In dump mode those that store a value also log it, straight after storing it.
 */
#include "metadata/standard_items.h"

#include "frame/messages.h"
#include "frame/status.h"
#include "metadata/item_bytes.h"

namespace qv {
namespace {

const char* YesNo(bool flag) { return flag ? "Yes" : "No"; }

// The open parameters may be absent, which counts as no dump.
bool Dumping(const OpenContext* context) { return context->params && context->params->dump; }

}  // namespace

QvVhdxStatus ParseFileParameters(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY*,
                                 const uint8_t* item) {
    // Items longer than the record are accepted; the bytes behind it mean
    // nothing.
    VHDX_FILE_PARAMETERS parameters = LoadItemValue<VHDX_FILE_PARAMETERS>(item);
    QvVhdxDisk* disk = context->disk;
    disk->block_size = parameters.block_size;
    // The flag bit is reduced to 1 or 0, so the stored value does not depend on the bit's
    // position.
    disk->leave_blocks_allocated = (parameters.flags & kFileParametersLeaveBlocksAllocated) ? 1 : 0;
    // Kept in the open context and not in the disk, unlike the other values read here.
    context->has_parent = (parameters.flags & kFileParametersHasParent) ? 1 : 0;
    if (Dumping(context)) {
        const QvVhdxLogSink* sink = &disk->log_sink;
        // The shift by 20 rounds down to whole MiB: 0x02000000 shows as 32, and a block below 1
        // MiB shows as 0.
        LogMessage(sink, 0, "BlockSize:            0x%08X (~%u MiB)", disk->block_size,
                   disk->block_size >> 20);
        LogMessage(sink, 0, "LeaveBlocksAllocated: %s", YesNo(disk->leave_blocks_allocated));
        LogMessage(sink, 0, "HasParent:            %s", YesNo(context->has_parent));
    }
    return StatusOk();
}

QvVhdxStatus ParseVirtualDiskSize(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY*,
                                  const uint8_t* item) {
    QvVhdxDisk* disk = context->disk;
    // Stored before the dump, which prints the disk's field and so shows exactly what was kept,
    // even a value that is refused later.
    disk->virtual_disk_size = LoadItemValue<uint64_t>(item);
    if (Dumping(context))
        LogMessage(&disk->log_sink, 0, "VirtualDiskSize:      0x%016I64X (~%I64u MiB)",
                   disk->virtual_disk_size, disk->virtual_disk_size >> 20);
    return StatusOk();
}

QvVhdxStatus ParseVirtualDiskId(OpenContext*, const VHDX_METADATA_TABLE_ENTRY*, const uint8_t*) {
    return StatusOk();
}

QvVhdxStatus ParseLogicalSectorSize(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY*,
                                    const uint8_t* item) {
    QvVhdxDisk* disk = context->disk;
    disk->logical_sector_size = LoadItemValue<uint32_t>(item);
    if (Dumping(context))
        LogMessage(&disk->log_sink, 0, "LogicalSectorSize:    0x%08X", disk->logical_sector_size);
    return StatusOk();
}

QvVhdxStatus ParsePhysicalSectorSize(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY*,
                                     const uint8_t* item) {
    QvVhdxDisk* disk = context->disk;
    disk->physical_sector_size = LoadItemValue<uint32_t>(item);
    if (Dumping(context))
        LogMessage(&disk->log_sink, 0, "PhysicalSectorSize:   0x%08X", disk->physical_sector_size);
    return StatusOk();
}

}  // namespace qv
