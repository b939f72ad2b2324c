// The OS layer on Windows. The interface means these calls, so each function
// is the system call behind the test seam, and the last error is the thread's
// own. What remains is kept the same as on POSIX: a success leaves last error
// 0, offsets beyond the signed 64-bit range are 87, allocations never change
// the last error.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <rpc.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <cstdint>

#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "qvos_win/text.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 paths are passed as wchar_t");
static_assert(sizeof(UUID) == 16, "a UUID is the 16 bytes of a GUID");

namespace qv {
namespace {

HANDLE Native(OsHandle file) { return reinterpret_cast<HANDLE>(file); }

// Asks the test seam about a call; false when the call must fail (the last
// error is then set).
bool SeamAllows(OsCallKind kind, bool* short_transfer = nullptr) {
    uint32_t error = 0;
    switch (OsFaultCheck(kind, &error)) {
    case OsFaultAction::kProceed: return true;
    case OsFaultAction::kShort:
        if (short_transfer) *short_transfer = true;
        return true;
    case OsFaultAction::kFail: break;
    }
    SetLastError(error);
    return false;
}

// Moves the file position to an absolute offset. Offsets past the signed
// 64-bit range are an invalid parameter, as the positioned calls of the POSIX
// side report them (SetFilePointerEx would call them a negative seek).
bool SeekTo(HANDLE file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != 0;
}

const wchar_t* WidePath(const OsPath& path) { return static_cast<const wchar_t*>(path.native()); }

// The seam names memory files in the converter's own unit type.
const char16_t* Utf16(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

OsHandle Open(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    HANDLE file = CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidHandle;
    // CREATE_ALWAYS reports a replaced file through the last error (183) even
    // though it succeeded; a success leaves no error behind.
    SetLastError(kErrorSuccess);
    return reinterpret_cast<OsHandle>(file);
}

// Allocations consult the seam too; a refused one leaves the last error alone.
bool SeamAllowsAllocation() {
    uint32_t error = 0;
    return OsFaultCheck(OsCallKind::kAllocate, &error) != OsFaultAction::kFail;
}

bool Succeed() {
    SetLastError(kErrorSuccess);
    return true;
}

// A positioned transfer on a handle opened for synchronous use: the call
// moves the bytes at `offset` and leaves the position behind them.
OVERLAPPED PositionOf(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

}  // namespace

uint32_t OsGetLastError() { return GetLastError(); }
void OsSetLastError(uint32_t windows_error) { SetLastError(windows_error); }

// ---- memory ---------------------------------------------------------------
// The system's allocators set the last error when they fail (8 or 87); it is
// put back, so a caller's record of an earlier failure survives, as the
// interface promises.

void* OsHeapAlloc(size_t size) {
    if (!SeamAllowsAllocation()) return nullptr;
    DWORD saved = GetLastError();
    void* memory = malloc(size == 0 ? 1 : size);
    if (!memory) SetLastError(saved);
    return memory;
}

void* OsPageAlloc(size_t size) {
    if (!SeamAllowsAllocation() || size == 0) return nullptr;
    DWORD saved = GetLastError();
    void* memory = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!memory) SetLastError(saved);
    return memory;
}

void OsPageFree(void* memory, size_t) {
    if (memory) VirtualFree(memory, 0, MEM_RELEASE);
}

void* OsAlignedAlloc(size_t alignment, size_t size) {
    if (!SeamAllowsAllocation()) return nullptr;
    DWORD saved = GetLastError();
    void* memory = _aligned_malloc(size == 0 ? alignment : size, alignment);
    if (!memory) SetLastError(saved);
    return memory;
}

void OsAlignedFree(void* memory) { _aligned_free(memory); }

// ---- files ----------------------------------------------------------------

OsPath::~OsPath() { free(native_); }

bool OsPath::Assign(const char* utf8_path) {
    free(native_);
    native_ = nullptr;
    if (!utf8_path) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    native_ = Utf8ToUtf16Alloc(utf8_path);
    return native_ != nullptr;
}

OsHandle OsOpenFile(const OsPath& path, OsOpenMode mode) {
    const wchar_t* native = WidePath(path);
    if (OsIsMemoryPath(Utf16(native))) return OsMemoryOpenFile(Utf16(native), mode);
    if (!SeamAllows(OsCallKind::kOpen)) return kInvalidHandle;
    if (!native) {
        SetLastError(kErrorInvalidParameter);
        return kInvalidHandle;
    }
    constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE | DELETE;
    DWORD access = GENERIC_READ;
    DWORD share = FILE_SHARE_READ;
    DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL;
    DWORD cached_flags = flags;
    switch (mode) {
    case OsOpenMode::kReadShared: break;
    case OsOpenMode::kReadSharedUnbuffered: flags = FILE_FLAG_NO_BUFFERING; break;
    case OsOpenMode::kReadWriteExclusive:
        access = kReadWrite;
        share = 0;
        flags = cached_flags = FILE_FLAG_RANDOM_ACCESS;
        break;
    case OsOpenMode::kReadWriteUnbuffered:
        access = kReadWrite;
        share = 0;
        flags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING;
        cached_flags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_RANDOM_ACCESS;
        break;
    case OsOpenMode::kReadUnlocked:
        share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        break;
    case OsOpenMode::kReadUnlockedUnbuffered:
        share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        flags = FILE_FLAG_NO_BUFFERING;
        break;
    }
    OsHandle file = Open(native, access, share, OPEN_EXISTING, flags);
    // A file system that cannot bypass its cache refuses the flag with an
    // invalid parameter: open cached, the aligner still shapes the transfers.
    if (file == kInvalidHandle && (flags & FILE_FLAG_NO_BUFFERING) != 0 &&
        GetLastError() == kErrorInvalidParameter)
        file = Open(native, access, share, OPEN_EXISTING, cached_flags);
    return file;
}

OsHandle OsCreateFile(const OsPath& path, OsCreateAccess access) {
    const wchar_t* native = WidePath(path);
    if (OsIsMemoryPath(Utf16(native))) return OsMemoryCreateFile(Utf16(native), access);
    if (!SeamAllows(OsCallKind::kOpen)) return kInvalidHandle;
    if (!native) {
        SetLastError(kErrorInvalidParameter);
        return kInvalidHandle;
    }
    // CREATE_ALWAYS empties the file only once the share check has passed, so
    // a file that another opener holds keeps its bytes.
    const DWORD rights = access == OsCreateAccess::kReadWrite ? GENERIC_READ | GENERIC_WRITE | DELETE
                                                              : GENERIC_WRITE | DELETE;
    return Open(native, rights, 0, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN);
}

void OsCloseFile(OsHandle file) {
    if (OsIsMemoryHandle(file)) return OsMemoryCloseFile(file);
    if (file != kInvalidHandle) CloseHandle(Native(file));
}

bool OsReadAt(OsHandle file, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    if (OsIsMemoryHandle(file)) return OsMemoryReadAt(file, buffer, length, offset, done);
    *done = 0;
    bool short_transfer = false;
    if (!SeamAllows(OsCallKind::kRead, &short_transfer)) return false;
    if (short_transfer) length /= 2;
    // The offset travels with the call, so that threads sharing the handle
    // never move each other's position between a seek and a transfer.
    OVERLAPPED at = PositionOf(offset);
    DWORD got = 0;
    // A read past the end reads fewer bytes; at or past the end a positioned
    // read reports the end as an error, which is none here.
    if (!ReadFile(Native(file), buffer, length, &got, &at) && GetLastError() != ERROR_HANDLE_EOF)
        return false;
    *done = got;
    return Succeed();
}

bool OsWriteAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset,
               uint32_t* done) {
    if (OsIsMemoryHandle(file)) return OsMemoryWriteAt(file, buffer, length, offset, done);
    *done = 0;
    bool short_transfer = false;
    if (!SeamAllows(OsCallKind::kWrite, &short_transfer)) return false;
    if (short_transfer) length /= 2;
    OVERLAPPED at = PositionOf(offset);
    DWORD put = 0;
    if (!WriteFile(Native(file), buffer, length, &put, &at)) return false;
    *done = put;
    return Succeed();
}

bool OsWrite(OsHandle file, const void* buffer, uint32_t length, uint32_t* done) {
    if (OsIsMemoryHandle(file)) return OsMemoryWrite(file, buffer, length, done);
    *done = 0;
    bool short_transfer = false;
    if (!SeamAllows(OsCallKind::kWrite, &short_transfer)) return false;
    if (short_transfer) length /= 2;
    DWORD put = 0;
    if (!WriteFile(Native(file), buffer, length, &put, nullptr)) return false;
    *done = put;
    return Succeed();
}

bool OsSetFileSize(OsHandle file, uint64_t size) {
    if (OsIsMemoryHandle(file)) return OsMemorySetFileSize(file, size);
    if (!SeamAllows(OsCallKind::kSetSize)) return false;
    // The end is set by value, not at the handle's position, which threads
    // transferring at their own offsets move at the same time; a grown range
    // reads as zeros and has its clusters allocated, as with SetEndOfFile.
    // The position is then left at the new end.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(Native(file), FileEndOfFileInfo, &end, sizeof end)) return false;
    if (!SeekTo(Native(file), size)) return false;
    return Succeed();
}

bool OsExtendFile(OsHandle file, uint64_t size) { return OsSetFileSize(file, size); }

bool OsGetFileSize(OsHandle file, uint64_t* size) {
    if (OsIsMemoryHandle(file)) return OsMemoryGetFileSize(file, size);
    if (!SeamAllows(OsCallKind::kQuerySize)) return false;
    LARGE_INTEGER file_size;
    if (!GetFileSizeEx(Native(file), &file_size)) return false;
    *size = static_cast<uint64_t>(file_size.QuadPart);
    return Succeed();
}

bool OsFindData(OsHandle file, uint64_t offset, uint64_t* begin, uint64_t* end) {
    // Not asked here: a disk's file is never made sparse on this system, and
    // the answer "any byte may hold data" is always right.
    (void)file;
    (void)offset;
    (void)begin;
    (void)end;
    return false;
}

bool OsFlushFile(OsHandle file) {
    if (OsIsMemoryHandle(file)) return OsMemoryFlushFile(file);
    if (!SeamAllows(OsCallKind::kFlush)) return false;
    if (!FlushFileBuffers(Native(file))) return false;
    return Succeed();
}

bool OsFlushFileData(OsHandle file) {
    if (OsIsMemoryHandle(file)) return OsMemoryFlushFile(file);
    if (!SeamAllows(OsCallKind::kFlush)) return false;
    if (!FlushFileBuffers(Native(file))) return false;
    return Succeed();
}

bool OsFlushFileEntry(const OsPath& path) {
    const wchar_t* native = WidePath(path);
    if (!native) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (OsIsMemoryPath(Utf16(native))) return OsMemoryFlushFileEntry(Utf16(native));
    if (!SeamAllows(OsCallKind::kFlush)) return false;
    // The file system keeps the entry of a file whose data were flushed.
    return Succeed();
}

bool OsPathExists(const OsPath& path) {
    const wchar_t* native = WidePath(path);
    if (!native) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (OsIsMemoryPath(Utf16(native))) return OsMemoryPathExists(Utf16(native));
    if (GetFileAttributesW(native) == INVALID_FILE_ATTRIBUTES) return false;
    return Succeed();
}

bool OsGetFileIdentity(OsHandle file, OsFileIdentity* identity) {
    if (OsIsMemoryHandle(file)) return OsMemoryGetFileIdentity(file, identity);
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(Native(file), &information)) return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->file = (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    return Succeed();
}

// ---- volumes ----------------------------------------------------------------

namespace {

constexpr DWORD kErrorFilenameTooLong = 206;
constexpr DWORD kErrorMoreData = 234;
constexpr size_t kLongestPath = 32768;  // units, with the terminator
// A volume's GUID name, "\\?\Volume{GUID}\", is 49 units; the documented
// buffer is this long.
constexpr size_t kVolumeNameUnits = 260;

struct WideText {
    explicit WideText(wchar_t* text) : text(text) {}
    ~WideText() { free(text); }
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;
    wchar_t* text;
};

// The UTF-16 copy of a UTF-8 text, or null with the last error set.
wchar_t* Widen(const char* text) {
    if (!text) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    SetLastError(kErrorSuccess);
    auto* wide = reinterpret_cast<wchar_t*>(Utf8ToUtf16Alloc(text));
    if (!wide && GetLastError() == kErrorSuccess) SetLastError(kErrorNotEnoughMemory);
    return wide;
}

char* Narrow(const wchar_t* text) {
    char* narrow = Utf16ToUtf8Alloc(reinterpret_cast<const char16_t*>(text), wcslen(text));
    SetLastError(narrow ? kErrorSuccess : kErrorNotEnoughMemory);
    return narrow;
}

}  // namespace

char* OsVolumeMountPoint(const char* path) {
    if (OsIsMemoryPath(path)) return OsMemoryVolume();
    WideText wide(Widen(path));
    if (!wide.text) return nullptr;
    // The mount point is a prefix of the path, but in the "\\?\" form the
    // system may add a separator: start a little larger and grow while the
    // system says the buffer is too small.
    size_t units = wcslen(wide.text) + 64;
    while (true) {
        if (units > kLongestPath) units = kLongestPath;
        WideText mount_point(static_cast<wchar_t*>(OsHeapAlloc(units * sizeof(wchar_t))));
        if (!mount_point.text) {
            SetLastError(kErrorNotEnoughMemory);
            return nullptr;
        }
        if (GetVolumePathNameW(wide.text, mount_point.text, static_cast<DWORD>(units))) {
            mount_point.text[units - 1] = L'\0';
            return Narrow(mount_point.text);
        }
        DWORD error = GetLastError();
        bool too_small = error == kErrorFilenameTooLong || error == kErrorInsufficientBuffer ||
                         error == kErrorMoreData;
        if (!too_small || units == kLongestPath) return nullptr;
        units *= 2;
    }
}

char* OsVolumeName(const char* mount_point) {
    if (OsIsMemoryPath(mount_point)) return OsMemoryVolume();
    WideText wide(Widen(mount_point));
    if (!wide.text) return nullptr;
    WideText name(static_cast<wchar_t*>(OsHeapAlloc(kVolumeNameUnits * sizeof(wchar_t))));
    if (!name.text) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    if (!GetVolumeNameForVolumeMountPointW(wide.text, name.text, kVolumeNameUnits)) {
        // Some implementations (wine) know drive mount points only without
        // the "\\?\" prefix that GetVolumePathNameW keeps: ask once more
        // for "X:\" when the mount point is "\\?\X:\".
        DWORD error = GetLastError();
        const wchar_t* text = wide.text;
        bool prefixed_drive = wcsncmp(text, L"\\\\?\\", 4) == 0 && iswalpha(text[4]) &&
                              text[5] == L':' && text[6] == L'\\';
        if (!prefixed_drive ||
            !GetVolumeNameForVolumeMountPointW(text + 4, name.text, kVolumeNameUnits)) {
            SetLastError(error);
            return nullptr;
        }
    }
    name.text[kVolumeNameUnits - 1] = L'\0';
    return Narrow(name.text);
}

// ---- other services -------------------------------------------------------

char* OsGetEnvironment(const char* name) {
    char16_t* wide_name = Utf8ToUtf16Alloc(name);
    if (!wide_name) return nullptr;
    const auto* native_name = reinterpret_cast<const wchar_t*>(wide_name);
    char* value = nullptr;
    // The size query counts the terminator, so a variable set to the empty
    // text gives 1 and only an unset one gives 0.
    DWORD units = GetEnvironmentVariableW(native_name, nullptr, 0);
    while (units != 0) {
        auto* buffer = static_cast<wchar_t*>(OsHeapAlloc(sizeof(wchar_t) * units));
        if (!buffer) break;
        SetLastError(kErrorSuccess);
        DWORD got = GetEnvironmentVariableW(native_name, buffer, units);
        if (got < units && (got != 0 || GetLastError() == kErrorSuccess)) {
            value = Utf16ToUtf8Alloc(reinterpret_cast<const char16_t*>(buffer), got);
            free(buffer);
            break;
        }
        free(buffer);
        // Another thread changed the variable between the calls: 0 with an
        // error means it is gone, a larger count that it grew.
        units = got;
    }
    free(wide_name);
    return value;
}

bool OsNewGuid(uint8_t guid[16]) {
    UUID uuid;
    RPC_STATUS status = UuidCreate(&uuid);
    // A locally unique UUID is as good as any for a file's identity.
    if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) {
        SetLastError(static_cast<DWORD>(status));
        return false;
    }
    // The structure's memory is the Windows byte layout already.
    memcpy(guid, &uuid, 16);
    return true;
}

char* OsSystemErrorText(uint32_t windows_error) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, windows_error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || !text) return nullptr;
    char* converted = Utf16ToUtf8Alloc(reinterpret_cast<const char16_t*>(text), wcslen(text));
    LocalFree(text);
    return converted;
}

}  // namespace qv
