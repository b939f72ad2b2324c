// Opening a disk: QvVhdxOpen and the alignment probe.
#pragma once

#include <cstdint>

#include "format/open_context.h"
#include "qvos_win/os.h"
#include "qvvhdx.h"

namespace qv {

// The open of a disk of a chain: `chain` is the link of the disk whose
// parent `path` names (null makes this QvVhdxOpen itself). A file that a
// disk of the chain holds already is refused as soon as it is open. The open
// hands it to the metadata stage as OpenContext::open_parent; a context built
// outside the open (a fuzz harness) sets it from here.
QvVhdxStatus OpenDiskInChain(const char* path, const QvVhdxOpenParams* params,
                             QvVhdxDisk** disk, const OpenChainLink* chain);

// The open of a disk of a chain from a file or storage already open: `file`
// is owned from the call on, `name` stands for its path.
QvVhdxStatus OpenDiskFrom(OsHandle file, const char* name, const QvVhdxOpenParams* params,
                          QvVhdxDisk** disk, const OpenChainLink* chain);

// The smallest I/O size from 512 to 65536 bytes at which an unbuffered read
// of the file succeeds: the storage's alignment. -1 when none does.
// What an open without the parent tells about the parent the disk names.
struct NamedParent {
    uint8_t has_parent = 0;
    Guid linkage = {};   // the identity the parent locator records
    Guid linkage2 = {};  // a second accepted identity; zero when none
};

// Opens the disk as QvVhdxOpen does, but leaves a differencing disk's parent
// unopened (the handle's parent is null) and tells what the locator names:
// for re-pointing a child whose parent cannot be found. Only the metadata of
// such a handle may be changed; its reads do not show the parent.
QvVhdxStatus OpenDiskWithoutParent(const char* path, const QvVhdxOpenParams* params,
                                   QvVhdxDisk** disk, NamedParent* named);

int64_t ProbeStorageAlignment(OsHandle file);

}  // namespace qv
