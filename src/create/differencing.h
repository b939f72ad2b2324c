// The two parts of creating a differencing disk that concern its parent:
// opening the parent to take the new disk's geometry from it, and composing
// the parent locator item that lets later opens find the parent again.
// QvVhdxCreate calls OpenParentForCreate before its geometry checks, keeps
// the ParentInfo until it returns (the parent stays open read-only that
// long), and writes the bytes of BuildParentLocatorItem as the sixth item of
// the metadata region.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/disk.h"
#include "frame/messages.h"
#include "metadata/parent_locator.h"
#include "qvos_win/text.h"
#include "qvvhdx.h"

namespace qv {

// Every differencing disk gets this block size, whatever the record says.
inline constexpr uint32_t kDifferencingBlockSize = 0x200000;  // 2 MiB

// What a new differencing disk takes from its parent.
struct ParentInfo {
    DiskOwner disk;  // read-only; released without a flush when the owner goes
    uint64_t virtual_disk_size = 0;
    uint32_t logical_sector_size = 0;
    uint32_t physical_sector_size = 0;
    uint32_t block_size = 0;  // kDifferencingBlockSize
    Guid data_write_guid = {};  // the identity the locator records
};

// Opens params.parent_path read-only, cached, without the dump, reporting to
// params.log_sink (the parent's own parents open with it), and fills *out.
// A failure is the open's status, reported once more as "Cannot open the
// parent disk"; *out then holds no handle. `params` is the checked copy of
// the caller's record.
QvVhdxStatus OpenParentForCreate(const QvVhdxCreateParams& params, ParentInfo* out);

// The effective parameters of a differencing disk: the parent's virtual size
// and sector sizes, and kDifferencingBlockSize, in place of the record's.
void ApplyParentGeometry(const ParentInfo& parent, QvVhdxCreateParams* params);

// The parent locator item of the new disk at `child_path` (the file exists)
// for a parent at `parent_path` whose DataWriteGuid is `data_write_guid`:
// the locator header and four entries, in this order:
//   parent_linkage       the GUID as braced lower-case text (38 units)
//   absolute_win32_path  NormalizePath of parent_path
//   relative_path        the parent's path relative to the child's folder,
//                        both made canonical first, with "\" separators on
//                        every platform (a POSIX open reads them as "/"):
//                        ".\p.vhdx" beside it, "..\base\p.vhdx" elsewhere;
//                        left out (three entries) when no relative path
//                        exists, as for a parent on another drive
//   volume_path          the absolute path through the volume's name: the
//                        volume's GUID name in place of the mount point on
//                        Windows; on POSIX, where a volume's name is its
//                        mount point, the absolute path itself
// Texts are UTF-16LE without terminators, each key followed by its value.
//
// Failures, reported to `sink` with the message given: NormalizePath's
// status, "Failed to get absolute path to the parent disk file" (for the
// child's path, "Failed to get absolute path to the new disk file"); no mount
// point for the parent's directory (status from the last error), "Failed to
// get volume path name"; no name for it, "Failed to obtain volume name". A
// path whose value would not fit the entry's 16-bit length (more than 32767
// units) fails with system error 206 and the message of its step. Memory
// running out is -8 without a message. *out holds bytes only on success.
QvVhdxStatus BuildParentLocatorItem(const char* parent_path, const char* child_path,
                                    const Guid& data_write_guid, const QvVhdxLogSink* sink,
                                    ItemBytes* out);

}  // namespace qv
