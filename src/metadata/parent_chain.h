// Opening the parent of a differencing disk, the last step of the metadata
// stage, and with it, level by level, the whole chain down to a disk without
// a parent.
#pragma once

#include <cstdint>

#include "format/open_context.h"
#include "frame/disk.h"
#include "qvvhdx.h"

namespace qv {

// The longest chain an open accepts: the disk the caller opens and 63
// parents below it. Every level is a complete open holding its file, its
// table and its scratch memory until the top returns, so a chain that
// goes on without end (or only very long) is refused before resources run
// out.
inline constexpr uint32_t kMaxChainDisks = 64;

// Finds the parent among the locator's paths in `context` (relative_path,
// volume_path, absolute_win32_path, in this order; the first that exists is
// taken and no other is tried), opens it read-only with the child's other
// open parameters into context->disk->parent, and checks that its
// DataWriteGuid is parent_linkage or a non-zero parent_linkage2.
//
// On POSIX a locator path's "\" separators are read as "/" (but not in one
// that starts with "/", made on POSIX, where "\" is part of a name). The relative
// path is read from the folder of the child's file (its canonical path),
// never from the current directory: "..\base\p.vhdx" beside a child in
// /vm/children/ is /vm/base/p.vhdx. A relative path that is absolute in fact
// stands as it is, and the other two paths always do.
//
// Failures: when no path exists, the error of the first path that failed,
// unless a later one failed with -2 (missing), in which case the last such
// one, reported with "Cannot find the parent disk" and every place looked
// at (a relative path that climbs above the root names none and fails with
// system error 3); -8 as soon as a path cannot be looked at for want of memory; -2
// without a system error when the locator gave no path; the parent's
// open's status, reported as "Failed to open the parent disk";
// 0xFF000007 when the parent's identity differs (the parent then stays in
// context->disk->parent, which the child's release frees); -1392, reported,
// for a parent that would be the chain's disk number kMaxChainDisks + 1;
// -1392, reported, for a parent of the right identity that cannot serve
// every read of the child: a smaller virtual disk, or larger logical
// sectors (the parent again stays in context->disk->parent).
// The parent's own open refuses a file already open in the chain (see
// RefuseFileInChain). In dump mode the parent's open is framed by two lines.
QvVhdxStatus OpenParentDisk(OpenContext* context);

// -1392, reported to the disk's sink, when the file just opened for `disk`
// is one that a disk of `chain` holds (the same file identity, whatever the
// path): a locator that leads back into its own chain. Success otherwise.
QvVhdxStatus RefuseFileInChain(const QvVhdxDisk* disk, const OpenChainLink* chain);

}  // namespace qv
