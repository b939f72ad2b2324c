// What the wrapper's calls, its memory files and its power-cut journal share.
// Internal to the wrapper: the tests and fuzz harnesses use os_fault.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"

namespace qv {
namespace seam {

// Asks the fault plan about a call; false when the call must fail: the last
// error then holds the plan's error, but for allocations, which report by
// their result alone and leave the last error. *short_transfer (when given)
// is set when a read or write must move half its bytes.
bool PlanAllows(OsCallKind kind, bool* short_transfer = nullptr);

// A growable run of bytes on the C heap, held in chunks: a chunk that was
// never written (or was cut away) is not made and reads as zeros, so that a
// file grown by a large block, or written far from its other bytes, costs
// only what was written.
struct Bytes {
    static constexpr uint64_t kChunkSize = 64 * 1024;
    uint8_t** chunks = nullptr;  // null entries read as zeros
    uint64_t table_length = 0;
    uint64_t size = 0;
};

// Gives the run its size; a growth reads as zeros.
bool BytesResize(Bytes* bytes, uint64_t size);
// The calls below return false when memory runs out (the run may then hold
// part of what was asked) or the size does not fit the address space.
bool BytesAssign(Bytes* bytes, const void* data, uint64_t size);
bool BytesCopy(Bytes* bytes, const Bytes& from);
// Copies `length` bytes in at `offset`, growing the run as a file grows.
bool BytesWrite(Bytes* bytes, uint64_t offset, const void* data, uint64_t length);
// Copies out `length` bytes at `offset`, all inside the run's size.
void BytesRead(const Bytes& bytes, uint64_t offset, void* data, uint64_t length);
void BytesFree(Bytes* bytes);
// Frees the chunks that freed runs left for reuse.
void BytesReleaseSpares();

inline constexpr int kMaxMemoryFiles = 16;
inline constexpr int kMaxWrittenRanges = 16;

struct MemoryFile {
    bool used = false;
    char* name = nullptr;  // heap, UTF-8
    Bytes bytes;
    uint32_t readers = 0;  // open shared handles
    bool writer = false;   // an exclusive handle is open
    // The ranges the layer's calls changed since they were last taken; more
    // than fit set `written_overflow`.
    uint64_t written_begin[kMaxWrittenRanges] = {};
    uint64_t written_end[kMaxWrittenRanges] = {};
    int written_count = 0;
    bool written_overflow = false;
    // A power-cut landing left the file's directory entry out: the file is
    // not there for opens and existence checks until a create or store
    // makes it again.
    bool absent = false;
};

// The thread's memory files, kMaxMemoryFiles of them.
MemoryFile* MemoryFiles();

// Journal hooks of the memory files (they do nothing unless recording).
void JournalCreated(int file);
void JournalWrite(int file, uint64_t offset, const void* data, uint32_t length, bool durable);
void JournalSetSize(int file, uint64_t size);
void JournalBarrier(int file);
// The directory entry of the file made durable.
void JournalEntryBarrier(int file);
// Drops the journal and its copies.
void JournalReset();

}  // namespace seam

// ---- the memory files' calls ------------------------------------------------
// The wrapper hands calls on memory paths and handles to these; each behaves
// as the layer's call of the same name. Paths are UTF-8.
inline constexpr uint64_t kOsMemoryHandleTag = uint64_t{0x51EA} << 48;
inline bool OsIsMemoryHandle(OsHandle file) {
    return (static_cast<uint64_t>(file) & ~uint64_t{0xFFFF}) == kOsMemoryHandleTag;
}
bool OsIsMemoryPath(const char* utf8_path);
OsHandle OsMemoryOpenFile(const char* utf8_path, OsOpenMode mode);
OsHandle OsMemoryCreateFile(const char* utf8_path, OsCreateAccess access);
bool OsMemoryPathExists(const char* utf8_path);
void OsMemoryCloseFile(OsHandle file);
bool OsMemoryReadAt(OsHandle file, void* buffer, uint32_t length, uint64_t offset, uint32_t* done);
bool OsMemoryWriteAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset,
                     uint32_t* done);
bool OsMemoryWrite(OsHandle file, const void* buffer, uint32_t length, uint32_t* done);
bool OsMemorySetFileSize(OsHandle file, uint64_t size);
bool OsMemoryGetFileSize(OsHandle file, uint64_t* size);
bool OsMemoryFlushFile(OsHandle file);
bool OsMemoryFlushFileEntry(const char* utf8_path);
bool OsMemoryGetFileIdentity(OsHandle file, OsFileIdentity* identity);
// A heap copy of the path (free()), its own canonical form; null with last
// error 2 when no such file exists.
char* OsMemoryCanonicalPath(const char* utf8_path);
// The prefix as a heap text (free()): the mount point and name of the memory
// volume.
char* OsMemoryVolume();

// Installs the wrapper in front of the table in force, once per process.
void InstallTestCalls();

}  // namespace qv
