// The tests' wrapper of the OS layer: a table of calls (qvos_win/os_calls.h)
// put in front of the platform's that makes the N-th call of a kind fail with
// a chosen Windows error, or come back short; serves files that live in
// memory; and journals their writes so that a test can rebuild them as a
// power cut could leave them. It lives with the tests and is linked only into
// the test and fuzz programs; the shipped library holds none of it. The first
// call below that needs the wrapper (arming a fault, turning memory files on,
// starting a journal) installs it, for the whole process; a thread that has
// armed nothing and has no memory files gets the platform's calls as they
// are.
#pragma once

#include <cstdint>

#include "qvos_win/os.h"

namespace qv {

enum class OsCallKind : uint8_t {
    kOpen,      // OsOpenFile, OsCreateFile
    kRead,      // OsReadAt
    kWrite,     // OsWriteAt, OsWrite
    kSetSize,   // OsSetFileSize
    kFlush,     // OsFlushFile
    kAllocate,  // OsHeapAlloc, OsPageAlloc, OsAlignedAlloc
    kQuerySize, // OsGetFileSize
    kCount
};

struct OsFaultPlan {
    OsCallKind kind = OsCallKind::kCount;
    uint64_t nth = 0;         // 1 = the first call of the kind after arming
    uint32_t windows_error = 0;
    bool short_transfer = false;  // reads and writes: move half the bytes, succeed
    uint64_t repeat = 1;          // calls nth .. nth + repeat - 1 all fail
};

// Arms the seam on the calling thread; the counts start at zero.
void OsFaultArm(const OsFaultPlan& plan);
void OsFaultDisarm();
// True once the armed fault has fired (at least once).
bool OsFaultFired();
// Calls of a kind seen since arming (counted also after the fault fired).
uint64_t OsFaultCalls(OsCallKind kind);

// Used by the wrapper's calls: records the call and says what to do: kFail
// when the call must fail with *windows_error, kShort when a read or write
// must succeed with half the bytes, kProceed otherwise.
enum class OsFaultAction : uint8_t { kProceed, kFail, kShort };
OsFaultAction OsFaultCheck(OsCallKind kind, uint32_t* windows_error);


// ---- files in memory --------------------------------------------------------
// While a prefix is set on the calling thread, every path that begins with it
// names a file in memory. The layer's calls serve such files without the
// system, as they serve real ones: open and create (with the same sharing
// rules), transfers, sizes, flush, identity, whether the path exists, its
// canonical form (the path itself) and its volume (the prefix). The fault
// plan applies to these calls as to the system's. A handle opened without
// system caching refuses transfers that are not aligned to 4096 bytes in
// offset, length and address (87), as storage with 4096-byte sectors does
// under direct I/O.

// Sets the prefix (ASCII, copied); memory files made under an earlier prefix
// stay. False when memory runs out.
bool OsMemoryFilesOn(const char* prefix);
// Drops every memory file, handle and journal of the thread.
void OsMemoryFilesOff();
// Makes the file `path` (under the prefix) hold exactly these bytes; creates
// it when missing. False when memory runs out or the path is not a memory one.
bool OsMemoryFileStore(const char* path, const void* bytes, uint64_t size);
// Gives the memory file its size (a growth reads as zeros and costs no
// memory until written).
bool OsMemoryFileResize(const char* path, uint64_t size);
bool OsMemoryFileSize(const char* path, uint64_t* size);
// Copies bytes into the memory file at the offset, growing it as a write
// does.
bool OsMemoryFileWrite(const char* path, uint64_t offset, const void* bytes, uint64_t length);
// Copies out up to `length` bytes at the offset (fewer at the end of the
// file: *done says how many), an unwritten tail as zeros.
bool OsMemoryFileRead(const char* path, uint64_t offset, void* bytes, uint64_t length, uint64_t* done);
bool OsMemoryFileRemove(const char* path);

// The byte ranges that writes and size changes through handles changed in
// the memory file since the last store or take (a caller that keeps its own
// copy of the file restores only these). Ranges that touch are merged. At
// most kOsMemoryWrittenRanges are kept: false when there were more, or no
// such file, and then any byte may have changed.
inline constexpr int kOsMemoryWrittenRanges = 16;
struct OsMemoryRange {
    uint64_t begin;
    uint64_t end;
};
bool OsMemoryFileTakeWritten(const char* path, OsMemoryRange ranges[kOsMemoryWrittenRanges],
                             int* count);

// ---- power cuts --------------------------------------------------------------
// While recording, every write, size change and barrier on a memory file is
// journalled in order. A write stays pending until a flush of its file (or,
// on a handle opened with write-through, lands as it completes). A cut point
// c (0 .. OsPowerCutEvents()) is the moment after the first c events; at a
// cut, each landing (0 .. OsPowerCutLandings(c) - 1) is one way a power cut
// could leave the files: every durable event applied, and of the pending
// ones none, all, or a subset, with the last pending write torn at a 512-byte
// boundary in some landings. The landings of a cut are a fixed, bounded list:
// every subset while at most five events are pending; otherwise each prefix
// (in-order landing), each "all but one", each "only one" and eight fixed
// pseudo-random subsets; and three tears of the last pending write with all
// other pending events applied. Several files are journalled together (a
// child and its parent); a cut applies to all of them at the same moment.
// A file created while recording is there after a cut only when its
// directory entry landed: the entry is pending like a write until
// OsFlushFileEntry names the file, and a landing without it leaves no file
// (opens fail with 2) until a create or store makes it again.

// Starts a new journal; every memory file's bytes at this moment are durable.
bool OsPowerCutStart();
// Stops recording; the journal stays for the calls below until the next
// start. False when the journal lost an event for want of memory.
bool OsPowerCutStop();
uint64_t OsPowerCutEvents();
// Barriers (flushes) among the first `cut` events.
uint64_t OsPowerCutBarriers(uint64_t cut);
// Pending writes, size changes and directory entries at the cut.
uint64_t OsPowerCutPending(uint64_t cut);
uint32_t OsPowerCutLandings(uint64_t cut);
// Gives every journalled memory file its bytes at the cut in that landing.
// False when memory runs out or the arguments are out of range.
bool OsPowerCutApply(uint64_t cut, uint32_t landing);

}  // namespace qv
