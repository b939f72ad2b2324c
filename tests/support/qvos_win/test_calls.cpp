// The tests' table of calls, put in front of the one in force: calls on
// memory paths and handles go to the memory files, every other call asks the
// fault plan first (which may fail it, or halve a transfer) and then goes to
// the next table. A thread with no fault armed and no memory files sees the
// next table's behaviour unchanged.
//
// Its failures stand for the OS layer's and carry that module's name.
#define QV_MODULE "qvos_win"

#include <mutex>

#include "frame/status.h"
#include "qvos_win/os.h"
#include "qvos_win/os_calls.h"
#include "qvos_win/os_fault.h"
#include "qvos_win/seam_files.h"

namespace qv {
namespace {

// The table the wrapper hands on to; set once, before the wrapper is in
// force.
const OsCalls* g_next = nullptr;

// Valid once InstallTestCalls has run: until then g_next is null. The wrappers below reach it
// after the wrapper table is in force, which comes after g_next is set.
const OsCalls& Next() { return *g_next; }

// A refused allocation shows as a null result and leaves the last error alone, so a caller has to
// test the pointer. The three allocating calls ask under one kind, kAllocate.
void* HeapAlloc(size_t size) {
    if (!seam::PlanAllows(OsCallKind::kAllocate)) return nullptr;
    return Next().heap_alloc(size);
}

void* PageAlloc(size_t size) {
    if (!seam::PlanAllows(OsCallKind::kAllocate)) return nullptr;
    return Next().page_alloc(size);
}

// Frees skip the plan: a block that was handed out came from the next table and goes back there
// whatever fault is armed.
void PageFree(void* memory, size_t size) { Next().page_free(memory, size); }

void* AlignedAlloc(size_t alignment, size_t size) {
    if (!seam::PlanAllows(OsCallKind::kAllocate)) return nullptr;
    return Next().aligned_alloc(alignment, size);
}

void AlignedFree(void* memory) { Next().aligned_free(memory); }

// The memory path test comes before the plan, so this wrapper does not ask the plan about a memory
// file.
OsHandle OpenFile(const OsPath& path, OsOpenMode mode) {
    if (OsIsMemoryPath(path.utf8())) return OsMemoryOpenFile(path.utf8(), mode);
    if (!seam::PlanAllows(OsCallKind::kOpen)) return kInvalidHandle;
    return Next().open_file(path, mode);
}

// Asks under the same kind as OpenFile, so the plan sees an open and a create as one sort of call.
OsHandle CreateFile(const OsPath& path, OsCreateAccess access) {
    if (OsIsMemoryPath(path.utf8())) return OsMemoryCreateFile(path.utf8(), access);
    if (!seam::PlanAllows(OsCallKind::kOpen)) return kInvalidHandle;
    return Next().create_file(path, access);
}

void CloseFile(OsHandle file) {
    // The return matters although the function is void: it keeps a memory handle, which is a
    // tagged number, from also reaching the next table.
    if (OsIsMemoryHandle(file)) return OsMemoryCloseFile(file);
    Next().close_file(file);
}

bool ReadAt(OsHandle file, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    if (OsIsMemoryHandle(file)) return OsMemoryReadAt(file, buffer, length, offset, done);
    *done = 0;
    // *done is already zero here, so a call the plan refuses reports no bytes moved.
    bool short_transfer = false;
    if (!seam::PlanAllows(OsCallKind::kRead, &short_transfer)) return false;
    // The next table gets the smaller request and its result is returned as is. A 4096-byte read
    // asks for 2048 bytes, a 5-byte read for 2 and a 1-byte read for 0, so the shortfall shows in
    // *done and not in this wrapper's result.
    if (short_transfer) length /= 2;
    return Next().read_at(file, buffer, length, offset, done);
}

bool WriteAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    if (OsIsMemoryHandle(file)) return OsMemoryWriteAt(file, buffer, length, offset, done);
    *done = 0;
    bool short_transfer = false;
    if (!seam::PlanAllows(OsCallKind::kWrite, &short_transfer)) return false;
    if (short_transfer) length /= 2;
    return Next().write_at(file, buffer, length, offset, done);
}

// Takes no offset, but asks under kWrite as WriteAt does, so a plan for writes covers both.
bool Write(OsHandle file, const void* buffer, uint32_t length, uint32_t* done) {
    if (OsIsMemoryHandle(file)) return OsMemoryWrite(file, buffer, length, done);
    *done = 0;
    bool short_transfer = false;
    if (!seam::PlanAllows(OsCallKind::kWrite, &short_transfer)) return false;
    if (short_transfer) length /= 2;
    return Next().write(file, buffer, length, done);
}

bool SetFileSize(OsHandle file, uint64_t size) {
    if (OsIsMemoryHandle(file)) return OsMemorySetFileSize(file, size);
    if (!seam::PlanAllows(OsCallKind::kSetSize)) return false;
    return Next().set_file_size(file, size);
}

bool GetFileSize(OsHandle file, uint64_t* size) {
    if (OsIsMemoryHandle(file)) return OsMemoryGetFileSize(file, size);
    if (!seam::PlanAllows(OsCallKind::kQuerySize)) return false;
    return Next().get_file_size(file, size);
}

// A memory file cannot tell where its data lie: any byte may hold data.
bool FindData(OsHandle file, uint64_t offset, uint64_t* begin, uint64_t* end) {
    // Returns with *begin, *end and the last error untouched, so a caller must not use the range
    // after false.
    if (OsIsMemoryHandle(file)) return false;
    return Next().find_data(file, offset, begin, end);
}

bool FlushFile(OsHandle file) {
    if (OsIsMemoryHandle(file)) return OsMemoryFlushFile(file);
    if (!seam::PlanAllows(OsCallKind::kFlush)) return false;
    return Next().flush_file(file);
}

// The cheaper barrier counts as a flush, for the plan and the journal.
bool FlushFileData(OsHandle file) {
    if (OsIsMemoryHandle(file)) return OsMemoryFlushFile(file);
    if (!seam::PlanAllows(OsCallKind::kFlush)) return false;
    return Next().flush_file_data(file);
}

bool FlushFileEntry(const OsPath& path) {
    // Tested before the path is classified or the plan is asked, so a null text fails with
    // kErrorInvalidParameter and does not count as a flush.
    if (!path.utf8()) {
        OsSetLastError(kErrorInvalidParameter);
        return false;
    }
    if (OsIsMemoryPath(path.utf8())) return OsMemoryFlushFileEntry(path.utf8());
    if (!seam::PlanAllows(OsCallKind::kFlush)) return false;
    return Next().flush_file_entry(path);
}

// False stands for a missing file and for a null text alike; the null case also sets the last
// error. The plan is not asked, so an armed fault does not change the answer.
bool PathExists(const OsPath& path) {
    if (!path.utf8()) {
        OsSetLastError(kErrorInvalidParameter);
        return false;
    }
    if (OsIsMemoryPath(path.utf8())) return OsMemoryPathExists(path.utf8());
    return Next().path_exists(path);
}

bool GetFileIdentity(OsHandle file, OsFileIdentity* identity) {
    if (OsIsMemoryHandle(file)) return OsMemoryGetFileIdentity(file, identity);
    return Next().get_file_identity(file, identity);
}

// For a memory path *result is a heap copy that the caller frees, or null on failure.
QvVhdxStatus CanonicalPath(const char* path, char** result) {
    if (!OsIsMemoryPath(path)) return Next().canonical_path(path, result);
    *result = OsMemoryCanonicalPath(path);
    if (*result) return StatusOk();
    // The null result carries no reason, so the last error picks the status: kErrorNotEnoughMemory
    // gives the no-memory status, and error 2 for a missing file becomes a system failure with
    // code 2.
    return OsGetLastError() == kErrorNotEnoughMemory ? QV_NO_MEMORY() : QV_FAIL_SYSTEM(OsGetLastError());
}

char* VolumeMountPoint(const char* path) {
    if (OsIsMemoryPath(path)) return OsMemoryVolume();
    return Next().volume_mount_point(path);
}

// The memory volume's mount point and name are the same text, so both calls share OsMemoryVolume.
// The caller frees the result.
char* VolumeName(const char* mount_point) {
    if (OsIsMemoryPath(mount_point)) return OsMemoryVolume();
    return Next().volume_name(mount_point);
}

char* GetEnvironment(const char* name) { return Next().get_environment(name); }

bool NewGuid(uint8_t guid[16]) { return Next().new_guid(guid); }

char* SystemErrorText(uint32_t windows_error) { return Next().system_error_text(windows_error); }

// Installed by address, so it has to live as long as the process. The designators must keep the
// order in which OsCalls declares its members.
const OsCalls kTestCalls = {
    .heap_alloc = HeapAlloc,
    .page_alloc = PageAlloc,
    .page_free = PageFree,
    .aligned_alloc = AlignedAlloc,
    .aligned_free = AlignedFree,
    .open_file = OpenFile,
    .create_file = CreateFile,
    .close_file = CloseFile,
    .read_at = ReadAt,
    .write_at = WriteAt,
    .write = Write,
    .set_file_size = SetFileSize,
    .get_file_size = GetFileSize,
    .find_data = FindData,
    .flush_file = FlushFile,
    .flush_file_data = FlushFileData,
    .flush_file_entry = FlushFileEntry,
    .path_exists = PathExists,
    .get_file_identity = GetFileIdentity,
    .canonical_path = CanonicalPath,
    .volume_mount_point = VolumeMountPoint,
    .volume_name = VolumeName,
    .get_environment = GetEnvironment,
    .new_guid = NewGuid,
    .system_error_text = SystemErrorText,
};

}  // namespace

// May be called again, and from several threads: call_once makes later callers wait for the first
// installation and then do nothing.
void InstallTestCalls() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        // Must precede the installation. Taken afterwards, the current table would be kTestCalls
        // itself and each forwarded call would recurse without end.
        g_next = &OsCurrentCalls();
        OsInstallCalls(&kTestCalls);
    });
}

}  // namespace qv
