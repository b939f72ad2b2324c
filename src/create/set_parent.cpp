// QvVhdxSetParent: a differencing disk pointed at its parent's new place.
//
// The child is opened read-write without its parent (which may be exactly
// what cannot be found), the parent read-only with its own chain. The new
// locator is the one creation writes for that parent, placed where the old
// one was when it fits, else behind the last item of the metadata region,
// and the change goes through the log: a crash leaves the old locator or the
// new one. The data the child shows does not change when the parent is the
// one it was made from, so the child's DataWriteGuid stays and its own
// children still open; a forced parent of another identity changes what the
// child reads, so the child then gets a new identity too.
#include <cstring>

#include "create/differencing.h"
#include "format/identity.h"
#include "format/log_writer.h"
#include "format/open.h"
#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "metadata/item_table.h"
#include "metadata/metadata_edit.h"

namespace qv {
namespace {

constexpr uint32_t kItemAlignment = 8;

// The locator item's bytes in the metadata copy: in the old item's place
// when they fit there, else behind every item.
QvVhdxStatus PlaceLocator(QvVhdxDisk* disk, MetadataEdit* edit, const ItemBytes& item) {
    VHDX_METADATA_TABLE_ENTRY entry;
    uint32_t index = 0;
    if (!edit->FindEntry(kParentLocatorGuid, &entry, &index) || entry.offset < kMetadataTableSize ||
        entry.offset > edit->length() || entry.length > edit->length() - entry.offset)
        return ReportedToDisk(disk, QV_CORRUPT(), "The disk's metadata holds no usable parent locator");
    std::memset(edit->bytes() + entry.offset, 0, entry.length);
    if (item.length > entry.length) {
        const uint64_t behind = (uint64_t{edit->ItemsEnd()} + kItemAlignment - 1) / kItemAlignment * kItemAlignment;
        if (behind > edit->length() || item.length > edit->length() - behind)
            return ReportedToDisk(disk, QV_NOT_SUPPORTED(), "The metadata region has no room for the new parent locator");
        entry.offset = static_cast<uint32_t>(behind);
    }
    entry.length = item.length;
    std::memcpy(edit->bytes() + entry.offset, item.bytes.get(), item.length);
    edit->StoreEntry(index, entry);
    return StatusOk();
}

QvVhdxStatus SetParent(const char* child_path, const QvVhdxSetParentParams& params) {
    const QvVhdxLogSink* sink = &params.log_sink;
    // The parent first, read-only with its chain: its identity and geometry.
    QvVhdxCreateParams create{};
    create.size = sizeof create;
    create.parent_path = params.parent_path;
    create.log_sink = params.log_sink;
    ParentInfo parent;
    QvVhdxStatus status = OpenParentForCreate(create, &parent);
    if (Failed(status)) return status;

    QvVhdxOpenParams open{};
    open.size = sizeof open;
    open.log_sink = params.log_sink;
    QvVhdxDisk* opened = nullptr;
    NamedParent named;
    status = OpenDiskWithoutParent(child_path, &open, &opened, &named);
    if (Failed(status)) return Reported(sink, status, "Cannot open the differencing disk");
    DiskOwner child(opened);
    if (!named.has_parent) return Reported(sink, QV_INVALID(), "The disk is not a differencing disk");
    if (parent.logical_sector_size > child->logical_sector_size)
        return ReportedFormat(sink, QV_INVALID(),
                              "The parent disk's sectors (%u bytes) are larger than its child's (%u bytes)",
                              parent.logical_sector_size, child->logical_sector_size);
    const bool same = parent.data_write_guid == named.linkage ||
                      (!IsZero(named.linkage2) && parent.data_write_guid == named.linkage2);
    const bool force = (params.flags & QVVHDX_SET_PARENT_FORCE) != 0;
    if (!same && !force)
        return Reported(sink, QV_FAIL(QVVHDX_E_PARENT_MISMATCH),
                        "The new parent is not the disk the child was made from (its DataWriteGuid differs)");
    if (!same) {
        LogMessage(sink, 1, "The new parent is not the disk the child was made from; the child now reads its data");
        status = BeginVisibleChange(child.get());
        if (Failed(status)) return status;
    }

    ItemBytes item;
    status = BuildParentLocatorItem(params.parent_path, child_path, parent.data_write_guid, sink, &item);
    if (Failed(status)) return status;
    MetadataEdit edit;
    status = edit.Read(child.get(), child->metadata_length);
    if (Failed(status)) return status;
    status = PlaceLocator(child.get(), &edit, item);
    if (Failed(status)) return status;
    LogWrite runs[8];
    size_t count = 0;
    if (!edit.ChangedRuns(runs, 8, &count))
        return ReportedToDisk(child.get(), QV_GENERAL(), "The metadata change is not one small update");
    if (count != 0) {
        status = WriteThroughLog(child.get(), runs, count, 0);
        if (Failed(status)) return status;
    }
    status = EmptyLog(child.get());
    if (Failed(status)) return status;
    QvVhdxDisk* done = child.release();
    QvVhdxClose(done);
    return StatusOk();
}

}  // namespace
}  // namespace qv

QvVhdxStatus QvVhdxSetParent(const char* child_path, const QvVhdxSetParentParams* params) {
    if (!params || params->size < sizeof(QvVhdxSetParentParams))
        return qv::Reported(nullptr, QV_INVALID(), "Invalid set-parent parameters");
    const QvVhdxLogSink* sink = &params->log_sink;
    if (!child_path || !*child_path) return qv::Reported(sink, QV_INVALID(), "Disk path is empty");
    if (!params->parent_path || !*params->parent_path)
        return qv::Reported(sink, QV_INVALID(), "Parent disk path is empty");
    if ((params->flags & ~QVVHDX_SET_PARENT_FORCE) != 0 || params->reserved != 0)
        return qv::Reported(sink, QV_INVALID(), "Invalid set-parent parameters");
    return qv::SetParent(child_path, *params);
}
