// The OS layer's functions: each calls the entry of the table in force. The
// table's pointer is read once per call; a new table, installed by another
// thread, is seen from the next call on.
#include "qvos_win/os_calls.h"

#include <atomic>

#include "qvos_win/os.h"
#include "qvos_win/os_platform.h"
#include "qvos_win/storage.h"

namespace qv {
namespace {

// Constant initialization puts the platform's table in force before any static constructor runs,
// so OS calls made that early already find a table.
constinit std::atomic<const OsCalls*> g_calls{&kOsPlatformCalls};

// The acquire pairs with the release in OsInstallCalls: a thread that sees a new pointer also sees
// the entries filled in before it was installed.
const OsCalls& Calls() { return *g_calls.load(std::memory_order_acquire); }

}  // namespace

const OsCalls& OsPlatformCalls() { return kOsPlatformCalls; }

const OsCalls& OsCurrentCalls() { return Calls(); }

const OsCalls* OsInstallCalls(const OsCalls* calls) {
    // Null is swapped for the platform's table before the exchange, so the pointer is never null
    // and Calls() needs no check. A single exchange gives two concurrent installers different
    // predecessors.
    return g_calls.exchange(calls ? calls : &kOsPlatformCalls, std::memory_order_acq_rel);
}

// Callers in paths.cpp release these blocks with plain free(), so an installed table must return
// memory that free() accepts.
void* OsHeapAlloc(size_t size) { return Calls().heap_alloc(size); }

void* OsPageAlloc(size_t size) { return Calls().page_alloc(size); }

// The table in force now does the freeing, even if another one allocated the block. POSIX hands
// `size` to munmap, so it must be the allocated size.
void OsPageFree(void* memory, size_t size) { Calls().page_free(memory, size); }

void* OsAlignedAlloc(size_t alignment, size_t size) { return Calls().aligned_alloc(alignment, size); }

void OsAlignedFree(void* memory) { Calls().aligned_free(memory); }

OsHandle OsOpenFile(const OsPath& path, OsOpenMode mode) { return Calls().open_file(path, mode); }

OsHandle OsCreateFile(const OsPath& path, OsCreateAccess access) {
    return Calls().create_file(path, access);
}

// A storage the caller supplies is served by its own calls (storage.h),
// whatever table is in force.
void OsCloseFile(OsHandle file) {
    if (OsIsStorageHandle(file)) return StorageClose(file);
    Calls().close_file(file);
}

// True does not promise `length` bytes: the POSIX entry succeeds with a short count, 0 at the end
// of the file, so *done must be checked.
bool OsReadAt(OsHandle file, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    if (OsIsStorageHandle(file)) return StorageReadAt(file, buffer, length, offset, done);
    return Calls().read_at(file, buffer, length, offset, done);
}

bool OsWriteAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset,
               uint32_t* done) {
    if (OsIsStorageHandle(file)) return StorageWriteAt(file, buffer, length, offset, done);
    return Calls().write_at(file, buffer, length, offset, done);
}

bool OsWrite(OsHandle file, const void* buffer, uint32_t length, uint32_t* done) {
    // A storage has no position: the library writes it only at offsets.
    if (OsIsStorageHandle(file)) {
        *done = 0;
        OsSetLastError(kErrorInvalidParameter);
        return false;
    }
    // Writes at the handle's own position, which the POSIX set_file_size leaves at the new end.
    return Calls().write(file, buffer, length, done);
}

bool OsSetFileSize(OsHandle file, uint64_t size) {
    if (OsIsStorageHandle(file)) return StorageSetSize(file, size);
    return Calls().set_file_size(file, size);
}

bool OsExtendFile(OsHandle file, uint64_t size) {
    if (OsIsStorageHandle(file)) return StorageSetSize(file, size);
    return Calls().extend_file(file, size);
}

bool OsGetFileSize(OsHandle file, uint64_t* size) {
    if (OsIsStorageHandle(file)) return StorageGetSize(file, size);
    return Calls().get_file_size(file, size);
}

bool OsFindData(OsHandle file, uint64_t offset, uint64_t* begin, uint64_t* end) {
    // False means the layout is unknown, not that the range is empty; *begin and *end stay unset.
    if (OsIsStorageHandle(file)) return false;
    return Calls().find_data(file, offset, begin, end);
}

bool OsFlushFile(OsHandle file) {
    if (OsIsStorageHandle(file)) return StorageFlush(file);
    return Calls().flush_file(file);
}

bool OsFlushFileData(OsHandle file) {
    if (OsIsStorageHandle(file)) return StorageFlush(file);
    return Calls().flush_file_data(file);
}

bool OsFlushFileEntry(const OsPath& path) { return Calls().flush_file_entry(path); }

bool OsPathExists(const OsPath& path) { return Calls().path_exists(path); }

bool OsGetFileIdentity(OsHandle file, OsFileIdentity* identity) {
    if (OsIsStorageHandle(file)) return StorageIdentity(file, identity);
    return Calls().get_file_identity(file, identity);
}

char* OsVolumeMountPoint(const char* path) { return Calls().volume_mount_point(path); }

char* OsVolumeName(const char* mount_point) { return Calls().volume_name(mount_point); }

char* OsGetEnvironment(const char* name) { return Calls().get_environment(name); }

bool OsNewGuid(uint8_t guid[16]) { return Calls().new_guid(guid); }

// Ask before another OS call changes the thread's last error. On POSIX, a 3 recorded from ENOENT
// gives ENOENT's text only while it is still the last error; afterwards 3 maps back to ENOTDIR.
char* OsSystemErrorText(uint32_t windows_error) { return Calls().system_error_text(windows_error); }

}  // namespace qv
