// The open's working record, filled by the metadata stage and the parent
// chain while QvVhdxOpen runs.
#pragma once

#include <cstdint>

#include "frame/disk.h"
#include "frame/messages.h"
#include "qvos_win/text.h"
#include "qvvhdx.h"

namespace qv {

// One disk of a chain being opened, kept on the stack of the open that is
// opening its parent: the identity of the disk's file and its depth (0 for
// the disk the caller asked for). Links point from parent to child, so that
// the open of a parent can see every file the chain above it holds.
struct OpenChainLink {
    OsFileIdentity identity;
    uint32_t depth;
    const OpenChainLink* child;  // null for the disk the caller asked for
};

struct OpenContext;

// Opens a parent of the chain: the open itself, handed down so that the
// metadata stage, which finds the parent, never reaches up into the open.
using OpenParentFn = QvVhdxStatus (*)(const char* path, const QvVhdxOpenParams* params,
                                      QvVhdxDisk** disk, const OpenChainLink* chain);

// The same for a parent whose storage the child's storage opened already
// (`file`, owned from the call on; `name` stands for its path).
using OpenParentFromFn = QvVhdxStatus (*)(OsHandle file, const char* name,
                                          const QvVhdxOpenParams* params, QvVhdxDisk** disk,
                                          const OpenChainLink* chain);

struct OpenContext {
    QvVhdxDisk* disk = nullptr;         // the handle being built
    OpenParentFn open_parent = nullptr; // how a parent of this disk is opened
    OpenParentFromFn open_parent_from = nullptr; // the same from its open storage
    const char* path = nullptr;         // the disk's path as the open was given it
    uint64_t file_size = 0;             // of the disk's file
    QvVhdxOpenParams* params = nullptr; // the open's 32-byte copy
    const OpenChainLink* chain = nullptr; // the child whose parent this is; null at the top
    uint8_t has_parent = 0;             // HasParent of the file parameters
    uint8_t without_parent = 0;         // leave the parent unopened (a child being re-pointed)
    Guid parent_linkage = {};           // the parent's identity, from the locator
    Guid parent_linkage2 = {};
    // Where the parent may be found, from the locator. Freed with the record.
    HeapText relative_path;
    HeapText volume_path;
    HeapText absolute_win32_path;
};

}  // namespace qv
