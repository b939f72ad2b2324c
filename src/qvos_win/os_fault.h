// The OS layer's test seam: make the N-th call of a kind fail with a chosen
// Windows error, or come back short. Not part of the exported interface; the
// tests link the library statically to reach it. Unarmed, each OS call pays
// one test of a thread-local flag.
#pragma once

#include <cstdint>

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

// Used by the implementations: records the call and says what to do: kFail
// when the call must fail with *windows_error, kShort when a read or write
// must succeed with half the bytes, kProceed otherwise.
enum class OsFaultAction : uint8_t { kProceed, kFail, kShort };
OsFaultAction OsFaultCheck(OsCallKind kind, uint32_t* windows_error);

}  // namespace qv
