// Storage the caller supplies (QvVhdxStorage) behind an OsHandle: the file
// calls of the OS layer (os.h) on such a handle go to the caller's table
// instead of the system, so every part of the library above the layer reads,
// writes, sizes and flushes a caller's storage exactly as it does a file.
//
// The handle carries a tag in its top 16 bits over the address of the
// layer's own record of the storage; neither a POSIX descriptor nor a
// Windows handle ever has those bits set.
#pragma once

#include <cstdint>

#include "qvos_win/os.h"
#include "qvvhdx.h"

namespace qv {

inline constexpr uint64_t kOsStorageHandleTag = uint64_t{0x5707} << 48;
inline bool OsIsStorageHandle(OsHandle file) {
    return (static_cast<uint64_t>(file) & (uint64_t{0xFFFF} << 48)) == kOsStorageHandleTag;
}

// Takes over the caller's storage for an open in `mode` (its lock, its
// access): checks the record, copies it, takes the lock, and returns the
// handle that OsCloseFile releases (calling the storage's close). The
// storage is owned from the call on: a failure calls its close before it
// returns. Failures are -87 for a record that is not a storage table, or
// the storage's own error; no message.
QvVhdxStatus OsAdoptStorage(const QvVhdxStorage* storage, OsOpenMode mode, OsHandle* file);

// The same for a storage that a new disk is written into: write access,
// the exclusive lock.
QvVhdxStatus OsAdoptStorageForCreate(const QvVhdxStorage* storage, OsHandle* file);

// The alignment the storage behind the handle asks for; 0 for any other
// handle and for a storage that takes any transfer.
uint32_t OsStorageAlignment(OsHandle file);

// Opens the storage of the parent at `path` through the child's storage
// and takes it over for a read-only open (`mode`). False with the last
// error: the storage's (2 or 3 when nothing is there), or 50 when the child's
// storage cannot open parents.
bool OsStorageOpenParent(OsHandle child, const char* path, OsOpenMode mode, OsHandle* parent);

// The layer's file calls on a storage handle (os_calls.cpp hands them here);
// each has the meaning and the failure reporting of its os.h namesake.
void StorageClose(OsHandle file);
bool StorageReadAt(OsHandle file, void* buffer, uint32_t length, uint64_t offset, uint32_t* done);
bool StorageWriteAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset,
                    uint32_t* done);
bool StorageSetSize(OsHandle file, uint64_t size);
bool StorageGetSize(OsHandle file, uint64_t* size);
bool StorageFlush(OsHandle file);
bool StorageIdentity(OsHandle file, OsFileIdentity* identity);

}  // namespace qv
