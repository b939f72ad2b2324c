#include "create/differencing.h"

#include <cstring>
#include <string>

#include "frame/status.h"
#include "metadata/parent_locator.h"
#include "qvos_win/os.h"
#include "qvos_win/paths.h"

namespace qv {
namespace {

constexpr uint32_t kErrorFilenameTooLong = 206;
// A value's length is a 16-bit byte count.
constexpr size_t kMaxValueUnits = 0xFFFF / 2;
constexpr size_t kMaxLocatorEntries = 4;

// A UTF-16 text with its length in units, without the terminator.
struct Text16 {
    std::unique_ptr<char16_t, FreeDeleter> text;
    size_t units = 0;

    // False when the text cannot be converted (only for want of memory: the
    // texts come from the OS layer and are valid UTF-8).
    bool Assign(const char* utf8) {
        text.reset(Utf8ToUtf16Alloc(utf8));
        if (!text) return false;
        units = std::char_traits<char16_t>::length(text.get());
        return true;
    }
};

}  // namespace

QvVhdxStatus OpenParentForCreate(const QvVhdxCreateParams& params, ParentInfo* out) {
    out->disk.reset();
    QvVhdxOpenParams open_params;
    std::memset(&open_params, 0, sizeof open_params);
    open_params.size = sizeof open_params;
    open_params.read_only = 1;
    open_params.log_sink = params.log_sink;
    QvVhdxDisk* parent = nullptr;
    QvVhdxStatus status = QvVhdxOpen(params.parent_path, &open_params, &parent);
    if (Failed(status)) return Reported(&params.log_sink, status, "Cannot open the parent disk");
    out->disk.reset(parent);
    out->virtual_disk_size = parent->virtual_disk_size;
    out->logical_sector_size = parent->logical_sector_size;
    out->physical_sector_size = parent->physical_sector_size;
    out->block_size = kDifferencingBlockSize;
    out->data_write_guid = parent->header.DataWriteGuid;
    return StatusOk();
}

void ApplyParentGeometry(const ParentInfo& parent, QvVhdxCreateParams* params) {
    params->virtual_disk_size = parent.virtual_disk_size;
    params->logical_sector_size = parent.logical_sector_size;
    params->physical_sector_size = parent.physical_sector_size;
    params->block_size = parent.block_size;
}

QvVhdxStatus BuildParentLocatorItem(const char* parent_path, const char* child_path,
                                    const Guid& data_write_guid, const QvVhdxLogSink* sink,
                                    ItemBytes* out) {
    constexpr const char* kAbsoluteMessage = "Failed to get absolute path to the parent disk file";
    constexpr const char* kMountPointMessage = "Failed to get volume path name";
    constexpr const char* kVolumeNameMessage = "Failed to obtain volume name";
    constexpr const char* kChildMessage = "Failed to get absolute path to the new disk file";

    // The linkage: braced GUID text with lower-case digits.
    char linkage_text[39];
    GuidToText(data_write_guid, linkage_text);
    char16_t linkage[38];
    for (size_t i = 0; i < 38; ++i) {
        char c = linkage_text[i];
        linkage[i] = static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }

    char* normalized = nullptr;
    QvVhdxStatus status = NormalizePath(parent_path, &normalized);
    if (Failed(status)) return Reported(sink, status, kAbsoluteMessage);
    HeapText absolute(normalized);
    // The canonical form names a file: it has a separator and a name after it.
    const char* name = PathFileName(absolute.get());
    if (!name || *name == '\0') return Reported(sink, QV_INVALID(), kAbsoluteMessage);
    // The parent seen from the child's folder, with "\" separators on every
    // platform (the POSIX side reads them as "/"). Both paths are canonical,
    // so links and "." or ".." are resolved before they are compared. No
    // relative entry when none exists (the parent on another drive).
    status = NormalizePath(child_path, &normalized);
    if (Failed(status)) return Reported(sink, status, kChildMessage);
    HeapText child(normalized);
    status = RelativePathBetween(child.get(), absolute.get(), &normalized);
    if (Failed(status)) return status;
    HeapText relative(normalized);

    Text16 absolute16, relative16;
    if (!absolute16.Assign(absolute.get()) || (relative && !relative16.Assign(relative.get())))
        return QV_NO_MEMORY();
    if (absolute16.units > kMaxValueUnits)
        return Reported(sink, QV_FAIL_SYSTEM(kErrorFilenameTooLong), kAbsoluteMessage);
    // A relative path longer than an entry holds (many folders to climb) is
    // left out like one that does not exist: the absolute path still leads
    // to the parent.
    if (relative16.units > kMaxValueUnits) relative.reset();

    // The volume: the mount point of the parent's directory (with its
    // trailing separator), then that volume's name.
    HeapText directory(FormatAlloc("%.*s", static_cast<int>(name - absolute.get()), absolute.get()));
    if (!directory) return QV_NO_MEMORY();
    HeapText mount_point(OsVolumeMountPoint(directory.get()));
    if (!mount_point) return Reported(sink, QV_FAIL_LAST_ERROR(), kMountPointMessage);
    HeapText volume_name(OsVolumeName(mount_point.get()));
    if (!volume_name) return Reported(sink, QV_FAIL_LAST_ERROR(), kVolumeNameMessage);

    Text16 mount16, volume16;
    if (!mount16.Assign(mount_point.get()) || !volume16.Assign(volume_name.get()))
        return QV_NO_MEMORY();
    // The mount point is where the absolute path lies, so it is no longer.
    if (mount16.units > absolute16.units) return Reported(sink, QV_INVALID(), kMountPointMessage);
    size_t rest = absolute16.units - mount16.units;
    size_t volume_units = volume16.units + rest;
    if (volume_units > kMaxValueUnits)
        return Reported(sink, QV_FAIL_SYSTEM(kErrorFilenameTooLong), kMountPointMessage);
    std::unique_ptr<char16_t, FreeDeleter> volume_path(
        static_cast<char16_t*>(OsHeapAlloc(volume_units * sizeof(char16_t))));
    if (!volume_path) return QV_NO_MEMORY();
    std::memcpy(volume_path.get(), volume16.text.get(), volume16.units * sizeof(char16_t));
    std::memcpy(volume_path.get() + volume16.units, absolute16.text.get() + mount16.units,
                rest * sizeof(char16_t));

    LocatorPair pairs[kMaxLocatorEntries];
    size_t count = 0;
    pairs[count++] = {"parent_linkage", linkage, 38};
    pairs[count++] = {"absolute_win32_path", absolute16.text.get(), absolute16.units};
    if (relative) pairs[count++] = {"relative_path", relative16.text.get(), relative16.units};
    pairs[count++] = {"volume_path", volume_path.get(), volume_units};
    return ComposeParentLocator(pairs, count, out);
}

}  // namespace qv
