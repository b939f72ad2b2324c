// The OS layer on Windows: the system's calls, which fill the platform's
// table of calls (os_calls.h). The interface means these calls, so each entry
// is the system call itself, and the last error is the thread's own. What
// remains is kept the same as on POSIX: a success leaves last error 0,
// offsets beyond the signed 64-bit range are 87, allocations never change the
// last error.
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
#include "qvos_win/os_calls.h"
#include "qvos_win/os_platform.h"
#include "qvos_win/text.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 paths are passed as wchar_t");
static_assert(sizeof(UUID) == 16, "a UUID is the 16 bytes of a GUID");

namespace qv {
namespace {

HANDLE Native(OsHandle file) { return reinterpret_cast<HANDLE>(file); }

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

OsHandle Open(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    HANDLE file = CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidHandle;
    // CREATE_ALWAYS reports a replaced file through the last error (183) even
    // though it succeeded; a success leaves no error behind.
    SetLastError(kErrorSuccess);
    return reinterpret_cast<OsHandle>(file);
}

bool Succeed() {
    SetLastError(kErrorSuccess);
    return true;
}

}  // namespace

uint32_t OsGetLastError() { return GetLastError(); }
void OsSetLastError(uint32_t windows_error) { SetLastError(windows_error); }

OsPath::~OsPath() {
    free(native_);
    free(utf8_);
}

bool OsPath::Assign(const char* utf8_path) {
    free(native_);
    free(utf8_);
    native_ = nullptr;
    utf8_ = nullptr;
    if (!utf8_path) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    native_ = Utf8ToUtf16Alloc(utf8_path);
    if (!native_) return false;
    // The UTF-8 text stays beside the system's form, for a table of calls
    // put in front of this one.
    const size_t length = strlen(utf8_path);
    utf8_ = static_cast<char*>(OsHeapAlloc(length + 1));
    if (!utf8_) {
        free(native_);
        native_ = nullptr;
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
    memcpy(utf8_, utf8_path, length + 1);
    return true;
}

namespace {

// ---- memory ---------------------------------------------------------------
// The system's allocators set the last error when they fail (8 or 87); it is
// put back, so a caller's record of an earlier failure survives, as the
// interface promises.

void* Win32HeapAlloc(size_t size) {
    DWORD saved = GetLastError();
    void* memory = malloc(size == 0 ? 1 : size);
    if (!memory) SetLastError(saved);
    return memory;
}

void* Win32PageAlloc(size_t size) {
    if (size == 0) return nullptr;
    DWORD saved = GetLastError();
    void* memory = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!memory) SetLastError(saved);
    return memory;
}

void Win32PageFree(void* memory, size_t) {
    if (memory) VirtualFree(memory, 0, MEM_RELEASE);
}

void* Win32AlignedAlloc(size_t alignment, size_t size) {
    DWORD saved = GetLastError();
    void* memory = _aligned_malloc(size == 0 ? alignment : size, alignment);
    if (!memory) SetLastError(saved);
    return memory;
}

void Win32AlignedFree(void* memory) { _aligned_free(memory); }

// ---- files ----------------------------------------------------------------

OsHandle Win32OpenFile(const OsPath& path, OsOpenMode mode) {
    const wchar_t* native = WidePath(path);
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

OsHandle Win32CreateFile(const OsPath& path, OsCreateAccess access) {
    const wchar_t* native = WidePath(path);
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

void Win32CloseFile(OsHandle file) {
    if (file != kInvalidHandle) CloseHandle(Native(file));
}

bool Win32ReadAt(OsHandle file, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    *done = 0;
    if (!SeekTo(Native(file), offset)) return false;
    DWORD got = 0;
    // A synchronous read at or past the end succeeds with fewer bytes.
    if (!ReadFile(Native(file), buffer, length, &got, nullptr)) return false;
    *done = got;
    return Succeed();
}

bool Win32WriteAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset,
               uint32_t* done) {
    *done = 0;
    if (!SeekTo(Native(file), offset)) return false;
    DWORD put = 0;
    if (!WriteFile(Native(file), buffer, length, &put, nullptr)) return false;
    *done = put;
    return Succeed();
}

bool Win32Write(OsHandle file, const void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    DWORD put = 0;
    if (!WriteFile(Native(file), buffer, length, &put, nullptr)) return false;
    *done = put;
    return Succeed();
}

bool Win32SetFileSize(OsHandle file, uint64_t size) {
    // SetEndOfFile cuts or extends at the position, which stays there; a
    // grown range reads as zeros and has its clusters allocated.
    if (!SeekTo(Native(file), size)) return false;
    if (!SetEndOfFile(Native(file))) return false;
    return Succeed();
}

bool Win32GetFileSize(OsHandle file, uint64_t* size) {
    LARGE_INTEGER file_size;
    if (!GetFileSizeEx(Native(file), &file_size)) return false;
    *size = static_cast<uint64_t>(file_size.QuadPart);
    return Succeed();
}

bool Win32FindData(OsHandle file, uint64_t offset, uint64_t* begin, uint64_t* end) {
    // Not asked here: a disk's file is never made sparse on this system, and
    // the answer "any byte may hold data" is always right.
    (void)file;
    (void)offset;
    (void)begin;
    (void)end;
    return false;
}

bool Win32FlushFile(OsHandle file) {
    if (!FlushFileBuffers(Native(file))) return false;
    return Succeed();
}

bool Win32FlushFileData(OsHandle file) {
    if (!FlushFileBuffers(Native(file))) return false;
    return Succeed();
}

bool Win32FlushFileEntry(const OsPath& path) {
    const wchar_t* native = WidePath(path);
    if (!native) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // The file system keeps the entry of a file whose data were flushed.
    return Succeed();
}

bool Win32PathExists(const OsPath& path) {
    const wchar_t* native = WidePath(path);
    if (!native) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (GetFileAttributesW(native) == INVALID_FILE_ATTRIBUTES) return false;
    return Succeed();
}

bool Win32GetFileIdentity(OsHandle file, OsFileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(Native(file), &information)) return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->file = (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    return Succeed();
}

// ---- volumes ----------------------------------------------------------------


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

char* Win32VolumeMountPoint(const char* path) {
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

char* Win32VolumeName(const char* mount_point) {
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

char* Win32GetEnvironment(const char* name) {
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

bool Win32NewGuid(uint8_t guid[16]) {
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

char* Win32SystemErrorText(uint32_t windows_error) {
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

}  // namespace

extern const OsCalls kOsPlatformCalls = {
    .heap_alloc = Win32HeapAlloc,
    .page_alloc = Win32PageAlloc,
    .page_free = Win32PageFree,
    .aligned_alloc = Win32AlignedAlloc,
    .aligned_free = Win32AlignedFree,
    .open_file = Win32OpenFile,
    .create_file = Win32CreateFile,
    .close_file = Win32CloseFile,
    .read_at = Win32ReadAt,
    .write_at = Win32WriteAt,
    .write = Win32Write,
    .set_file_size = Win32SetFileSize,
    .get_file_size = Win32GetFileSize,
    .find_data = Win32FindData,
    .flush_file = Win32FlushFile,
    .flush_file_data = Win32FlushFileData,
    .flush_file_entry = Win32FlushFileEntry,
    .path_exists = Win32PathExists,
    .get_file_identity = Win32GetFileIdentity,
    .canonical_path = PlatformCanonicalPath,
    .volume_mount_point = Win32VolumeMountPoint,
    .volume_name = Win32VolumeName,
    .get_environment = Win32GetEnvironment,
    .new_guid = Win32NewGuid,
    .system_error_text = Win32SystemErrorText,
};

}  // namespace qv
