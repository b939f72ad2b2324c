/*
 * Routes the OS layer's file calls to a table of functions the caller supplies. Adoption checks
 * the table, copies it into a heap record, takes the lock and returns the record's address with a
 * tag in the top bits as the handle. The read, write, size, flush and identity calls turn the
 * handle back into the record and call through the copy. The table reports errors as numbers with
 * 0 for success, which become a bool plus the thread's last error. Closing runs the caller's close
 * and frees the record, so the handle must not be used afterwards.
 */
#include "qvos_win/storage.h"

#include <cstdlib>
#include <cstring>

#include "frame/status.h"

namespace qv {
namespace {

static_assert(sizeof(void*) == 8, "storage handles carry a 48-bit address");

constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kLargestAlignment = 65536;
constexpr uint32_t kSmallestAlignment = 512;
// The volume number that the identities of storages carry; the file number
// is the caller's context, so two opens of one storage context are one file.
constexpr uint64_t kStorageVolume = 0x53544F5241474555u;  // "STORAGEU"

// Lives on the heap from adoption to StorageClose. `writable` comes from the open mode, so a table
// that has a write call still refuses writes on a read-only open.
struct StorageFile {
    QvVhdxStorage calls;
    bool writable;
};

// Clears the top 16 bits: 0x5707000012345670 gives the address 0x12345670. The tag is not checked
// here, so the caller must already know that this is a storage handle.
StorageFile* Record(OsHandle file) {
    return reinterpret_cast<StorageFile*>(static_cast<uint64_t>(file) & ~(uint64_t{0xFFFF} << 48));
}

// The call's result as the layer reports failures: false with the error.
bool Outcome(uint32_t error) {
    // Success leaves the last error as it was.
    if (error == 0) return true;
    OsSetLastError(error);
    return false;
}

// The buffer's address counts as well as offset and length. With a unit of 512, offset 1024 and
// length 100 are refused because of the length.
bool Misaligned(const StorageFile* storage, const void* buffer, uint32_t length, uint64_t offset) {
    const uint64_t unit = storage->calls.alignment;
    if (unit <= 1) return false;
    return offset % unit != 0 || length % unit != 0 || reinterpret_cast<uintptr_t>(buffer) % unit != 0;
}

void CloseCaller(const QvVhdxStorage* storage) {
    if (storage->close) storage->close(storage->context);
}

// 0 means no demand. The mask test passes only powers of two: 4096 & 4095 is 0, while 1536 & 1535
// is 1024.
bool ValidAlignment(uint32_t alignment) {
    if (alignment == 0) return true;
    return alignment >= kSmallestAlignment && alignment <= kLargestAlignment &&
           (alignment & (alignment - 1)) == 0;
}

QvVhdxStatus Adopt(const QvVhdxStorage* storage, bool writable, bool lock, bool exclusive,
                   OsHandle* file) {
    if (!storage) return QV_FAIL_OS_CODE(QVVHDX_E_INVALID_PARAMETER);
    // Later versions of the record append calls; the first version's are
    // what this library uses.
    const bool complete = storage->size >= sizeof(QvVhdxStorage) &&
                          storage->version >= QVVHDX_STORAGE_VERSION && storage->read &&
                          storage->get_size && ValidAlignment(storage->alignment);
    if (!complete) {
        // A record shorter than the table may end before its `close` field, so that field is read
        // only when the size covers it.
        if (storage->size >= sizeof(QvVhdxStorage)) CloseCaller(storage);
        return QV_FAIL_OS_CODE(QVVHDX_E_INVALID_PARAMETER);
    }
    // StorageWriteAt calls `write` without a null test and relies on this check.
    if (writable && !storage->write) {
        CloseCaller(storage);
        return QV_FAIL_OS(kErrorAccessDenied);
    }
    auto* record = static_cast<StorageFile*>(OsHeapAlloc(sizeof(StorageFile)));
    if (!record) {
        CloseCaller(storage);
        return QV_FAIL_OS_CODE(QVVHDX_E_NOT_ENOUGH_MEMORY);
    }
    // Only the part known here is copied; calls appended by a larger record are left behind.
    std::memcpy(&record->calls, storage, sizeof record->calls);
    record->writable = writable;
    // The lock is the last step that can fail, so no error path has to give it back.
    if (lock && storage->lock) {
        const uint32_t error = storage->lock(storage->context, exclusive ? 1u : 0u);
        if (error != 0) {
            std::free(record);
            CloseCaller(storage);
            return QV_FAIL_OS(error);
        }
    }
    *file = static_cast<OsHandle>(kOsStorageHandleTag | reinterpret_cast<uint64_t>(record));
    return StatusOk();
}

}  // namespace

QvVhdxStatus OsAdoptStorage(const QvVhdxStorage* storage, OsOpenMode mode, OsHandle* file) {
    const bool writable =
        mode == OsOpenMode::kReadWriteExclusive || mode == OsOpenMode::kReadWriteUnbuffered;
    // Modes that are neither unlocked nor writable take the shared lock.
    const bool unlocked =
        mode == OsOpenMode::kReadUnlocked || mode == OsOpenMode::kReadUnlockedUnbuffered;
    return Adopt(storage, writable, !unlocked, writable, file);
}

QvVhdxStatus OsAdoptStorageForCreate(const QvVhdxStorage* storage, OsHandle* file) {
    return Adopt(storage, true, true, true, file);
}

uint32_t OsStorageAlignment(OsHandle file) {
    return OsIsStorageHandle(file) ? Record(file)->calls.alignment : 0;
}

bool OsStorageOpenParent(OsHandle child, const char* path, OsOpenMode mode, OsHandle* parent) {
    const StorageFile* storage = Record(child);
    if (!storage->calls.open_parent) return Outcome(kErrorNotSupported);
    QvVhdxStorage opened;
    std::memset(&opened, 0, sizeof opened);
    opened.size = sizeof opened;
    // Size and version are filled in beforehand, and calls the opener leaves unset stay null,
    // which adoption treats as absent or refuses.
    opened.version = QVVHDX_STORAGE_VERSION;
    const uint32_t error = storage->calls.open_parent(storage->calls.context, path, &opened);
    if (error != 0) return Outcome(error);
    // Adoption owns `opened` from here and closes it on failure, so nothing is left to release.
    QvVhdxStatus status = OsAdoptStorage(&opened, mode, parent);
    if (!Failed(status)) return true;
    return Outcome(status.has_system_error ? status.system_error : kErrorInvalidParameter);
}

void StorageClose(OsHandle file) {
    StorageFile* storage = Record(file);
    // The close call is read from the record, so it must run before the free.
    CloseCaller(&storage->calls);
    std::free(storage);
}

bool StorageReadAt(OsHandle file, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    const StorageFile* storage = Record(file);
    *done = 0;
    if (Misaligned(storage, buffer, length, offset)) return Outcome(kErrorInvalidParameter);
    // A count below `length` is passed on as a success; callers must look at `done`.
    uint32_t moved = 0;
    if (!Outcome(storage->calls.read(storage->calls.context, buffer, length, offset, &moved)))
        return false;
    // A storage that claims more than it was asked for has written past
    // the buffer or lies about its bytes: neither is data to use.
    if (moved > length) return Outcome(kErrorInvalidData);
    *done = moved;
    return true;
}

bool StorageWriteAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset,
                    uint32_t* done) {
    const StorageFile* storage = Record(file);
    *done = 0;
    if (!storage->writable) return Outcome(kErrorAccessDenied);
    if (Misaligned(storage, buffer, length, offset)) return Outcome(kErrorInvalidParameter);
    uint32_t moved = 0;
    if (!Outcome(storage->calls.write(storage->calls.context, buffer, length, offset, &moved)))
        return false;
    if (moved > length) return Outcome(kErrorInvalidData);
    *done = moved;
    return true;
}

bool StorageSetSize(OsHandle file, uint64_t size) {
    const StorageFile* storage = Record(file);
    if (!storage->writable) return Outcome(kErrorAccessDenied);
    if (!storage->calls.set_size) {
        // A storage of a fixed size already has every size up to its own.
        uint64_t current = 0;
        if (!Outcome(storage->calls.get_size(storage->calls.context, &current))) return false;
        return size == current || Outcome(kErrorDiskFull);
    }
    return Outcome(storage->calls.set_size(storage->calls.context, size));
}

bool StorageGetSize(OsHandle file, uint64_t* size) {
    const StorageFile* storage = Record(file);
    // No null test is needed: adoption refuses a table without `get_size`.
    return Outcome(storage->calls.get_size(storage->calls.context, size));
}

bool StorageFlush(OsHandle file) {
    const StorageFile* storage = Record(file);
    // A storage without a flush call counts as flushed.
    if (!storage->calls.flush) return true;
    return Outcome(storage->calls.flush(storage->calls.context));
}

bool StorageIdentity(OsHandle file, OsFileIdentity* identity) {
    identity->volume = kStorageVolume;
    identity->file = reinterpret_cast<uint64_t>(Record(file)->calls.context);
    return true;
}

}  // namespace qv
