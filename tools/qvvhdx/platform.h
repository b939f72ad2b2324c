// The tool's platform services, one file per platform (posix/, win32/):
// descriptors of plain files, the command line as UTF-8, and the handling
// of an interrupt. Failures return -1 (or false) with errno set, so that the
// callers show the system's text the same way on both platforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvtool::platform {

enum class OpenKind {
    kRead,       // an existing file, for reading
    kCreate,     // created or emptied, for reading and writing
    kCreateNew,  // created, failing when the name exists, for reading and writing
    kReadWrite,  // an existing file, for reading and writing
    // An existing file, for writes that pass the system's cache (O_DIRECT):
    // whole 4 KiB pages from page-aligned memory at page offsets. Refused
    // (-1) where the system or the file system has no such writes.
    kWriteDirect,
};

int Open(const std::string& path, OpenKind kind);
int Close(int fd);
// One transfer at the offset (the C runtime's seek and transfer on Windows,
// where each descriptor is used by one thread at a time); at most 1 GiB.
long long ReadAt(int fd, void* buffer, size_t length, uint64_t offset);
long long WriteAt(int fd, const void* buffer, size_t length, uint64_t offset);
// One transfer at the current position.
long long Read(int fd, void* buffer, size_t length);
long long Write(int fd, const void* buffer, size_t length);
// A shared writable mapping of the file's first `size` bytes, made once for
// the many writes of a copy: the system finds or allocates its pages outside
// the file's write lock, so that several threads fill one file at once, and
// no write pays for a mapping of its own. Null where that is not available.
void* MapForWriting(int fd, uint64_t size);
void UnmapForWriting(void* map, uint64_t size);
// Copies `length` bytes into the mapping at `offset` once their pages are
// present and writable. False, with nothing written, when the pages cannot be
// had (a full file system), so that the caller writes with WriteAt, which
// reports the system's reason.
bool WriteIntoMapping(void* map, const void* buffer, size_t length, uint64_t offset);
// Asks for a larger buffer when the descriptor is a pipe (F_SETPIPE_SZ on
// Linux, up to what the system allows a user), so that its reader and
// writer take turns a MiB at a time rather than every 64 KiB. Nothing
// elsewhere, and nothing when refused.
void EnlargePipe(int fd);
bool Stat(int fd, uint64_t* size, bool* regular);
// A block device's size in bytes (its end, as a seek finds it); false for
// anything else and where the system cannot tell.
bool BlockDeviceSize(int fd, uint64_t* size);
bool Resize(int fd, uint64_t size);
// Takes a lock on the whole file without waiting, shared or exclusive, as
// the library takes on the disks it opens itself (POSIX: flock and an
// open-file-description range lock; Windows: a range lock over the whole
// file); false with errno EWOULDBLOCK when another opener holds it.
bool LockWhole(int fd, bool exclusive);
// Makes the file's data durable (fdatasync, _commit).
bool Sync(int fd);
// Makes the names in the folder that holds `path` durable, so that a rename
// into it outlives a power cut (an fsync of the folder on POSIX; Windows
// keeps a rename through its file system's journal: nothing to do).
bool SyncFolderOf(const std::string& path);
// The current position, or -1.
long long Position(int fd);
void BinaryMode(int fd);

// Where data at or after `offset` starts (`end` when only a hole follows),
// and where the hole after data at `offset` starts; `offset` and `end`
// respectively when the system cannot tell.
uint64_t NextData(int fd, uint64_t offset, uint64_t end);
uint64_t NextHole(int fd, uint64_t offset, uint64_t end);

bool StandardErrorIsTerminal();

// The words after the program name, as UTF-8.
std::vector<std::string> CommandWords(int argc, char** argv);

// Interrupts (SIGINT and SIGTERM, and SIGBUS of a mapped write; Ctrl-C and
// Ctrl-Break on Windows). Up to kMaxRemovals files are registered for
// removal: on POSIX the handler removes them and ends the process by the
// same signal at once; on Windows it only raises the flag that
// InterruptRequested reads, and the command stops at its next step and
// removes them on the way out.
constexpr int kMaxRemovals = 4;
void InstallInterruptHandlers();
// A slot for Unregister, or -1 when every slot is taken or the path is too long.
int RegisterRemoval(const std::string& path);
void UnregisterRemoval(int slot);
bool InterruptRequested();

}  // namespace qvtool::platform
