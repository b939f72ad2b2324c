// Paths on Windows: the canonical form is built from the system's absolute
// and long forms, component by component with the stored spelling of each.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "frame/status.h"
#include "qvos_win/os.h"
#include "qvos_win/os_platform.h"
#include "qvos_win/paths.h"
#include "qvos_win/text.h"

namespace qv {

const char kPathSeparator = '\\';

namespace {

// Both work buffers hold the longest path the system knows: 32767 units and
// the terminator. A path that would not fit is refused with this error
// instead of being cut.
constexpr size_t kWorkUnits = 32768;
constexpr size_t kLongestPath = kWorkUnits - 1;
constexpr DWORD kErrorFilenameTooLong = 206;
constexpr size_t kPrefixUnits = 4;  // "\\?\"

struct Wide {
    explicit Wide(wchar_t* text) : text(text) {}
    ~Wide() { free(text); }
    Wide(const Wide&) = delete;
    Wide& operator=(const Wide&) = delete;
    wchar_t* text;
};

QvVhdxStatus TooLong() { return QV_FAIL_SYSTEM(kErrorFilenameTooLong); }

bool IsLetter(wchar_t c) { return iswalpha(c) != 0; }
bool IsHex(wchar_t c) { return iswxdigit(c) != 0; }

// "\\?\", "\\.\" or "\??\".
bool IsDevicePrefix(const wchar_t* text) {
    return ((text[0] == L'\\' && text[1] == L'\\' && (text[2] == L'?' || text[2] == L'.')) ||
            (text[0] == L'\\' && text[1] == L'?' && text[2] == L'?')) &&
           text[3] == L'\\';
}

// "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", "Volume" in any case.
bool IsVolumeGuidName(const wchar_t* text) {
    const wchar_t* word = L"VOLUME";
    for (int i = 0; i < 6; ++i)
        if (static_cast<wchar_t>(towupper(text[i])) != word[i]) return false;
    const wchar_t* guid = text + 6;
    if (guid[0] != L'{' || guid[37] != L'}') return false;
    for (int i = 1; i <= 36; ++i) {
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? guid[i] != L'-' : !IsHex(guid[i])) return false;
    }
    return true;
}

// The forms that name a volume's root and need the trailing "\" to be one:
// "C:", "\\?\C:" and "\\?\Volume{GUID}" (with any of the device prefixes).
bool IsRootForm(const wchar_t* text, size_t length) {
    if (length == 2) return IsLetter(text[0]) && text[1] == L':';
    if (length == 6) return IsDevicePrefix(text) && IsLetter(text[4]) && text[5] == L':';
    if (length == 48) return IsDevicePrefix(text) && IsVolumeGuidName(text + 4);
    return false;
}

// A drive path that the "\\?\" form keeps as it is: one without "/", without
// empty components inside it ("\\") and without components that end in "."
// or " " (which includes "." and ".."). In the "\\?\" form the system takes
// every unit literally, while the file calls given the plain path turn "/"
// into "\", collapse "\\", resolve "." and ".." and drop trailing dots and
// spaces: any other drive path is made absolute by GetFullPathNameW, which
// does all of that, so it names the file that opening the path reaches.
bool IsPlainDrivePath(const wchar_t* path) {
    if (!(IsLetter(path[0]) && path[1] == L':' && path[2] == L'\\')) return false;
    const wchar_t* component = path + 3;
    for (const wchar_t* at = component;; ++at) {
        if (*at == L'/') return false;
        if (*at == L'\\' || *at == L'\0') {
            size_t units = static_cast<size_t>(at - component);
            if (units == 0 && *at != L'\0') return false;
            if (units != 0 && (at[-1] == L'.' || at[-1] == L' ')) return false;
            if (*at == L'\0') return true;
            component = at + 1;
        }
    }
}

// Step 1: the absolute form of `path` in `a`, in the "\\?\" form unless it
// has two leading backslashes already.
QvVhdxStatus AbsoluteForm(const wchar_t* path, wchar_t* a) {
    size_t length = wcslen(path);
    if (path[0] == L'\\' && path[1] == L'\\') {
        if (length > kLongestPath) return TooLong();
        wmemcpy(a, path, length + 1);
        return StatusOk();
    }
    if (IsPlainDrivePath(path)) {
        if (length > kLongestPath - kPrefixUnits) return TooLong();
        wmemcpy(a, L"\\\\?\\", kPrefixUnits);
        wmemcpy(a + kPrefixUnits, path, length + 1);
        return StatusOk();
    }
    DWORD room = static_cast<DWORD>(kWorkUnits - kPrefixUnits);
    DWORD got = GetFullPathNameW(path, room, a + kPrefixUnits, nullptr);
    if (got == 0) return QV_FAIL_SYSTEM(GetLastError());
    // A larger result is the size the buffer would need.
    if (got >= room) return TooLong();
    // A relative path under a UNC current directory comes back with its own
    // two backslashes; the "\\?\" prefix is for drive paths only.
    if (a[kPrefixUnits] == L'\\' && a[kPrefixUnits + 1] == L'\\')
        wmemmove(a, a + kPrefixUnits, got + 1);
    else
        wmemcpy(a, L"\\\\?\\", kPrefixUnits);
    return StatusOk();
}

// Step 3: `a` rebuilt from `b`, each component as the file system stores it.
// Empty components are dropped; since `a` starts with "\" and every
// component is appended behind another "\", a `b` with two leading
// backslashes keeps them.
QvVhdxStatus StoredSpelling(const wchar_t* b, wchar_t* a) {
    a[0] = L'\\';
    a[1] = L'\0';
    size_t length = 1;
    const wchar_t* at = b;
    while (*at != L'\0') {
        while (*at == L'\\') ++at;
        if (*at == L'\0') break;
        const wchar_t* end = at;
        while (*end != L'\0' && *end != L'\\') ++end;
        size_t units = static_cast<size_t>(end - at);
        if (length + 1 + units > kLongestPath) return TooLong();
        size_t component = length + 1;
        a[length] = L'\\';
        wmemcpy(a + component, at, units);
        length = component + units;
        a[length] = L'\0';
        if (units == 2 && IsLetter(a[component]) && a[component + 1] == L':')
            a[component] = static_cast<wchar_t>(towupper(a[component]));

        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(a, &found);
        if (search != INVALID_HANDLE_VALUE) {
            size_t stored = wcsnlen(found.cFileName, MAX_PATH);
            FindClose(search);
            if (component + stored > kLongestPath) return TooLong();
            wmemcpy(a + component, found.cFileName, stored);
            length = component + stored;
            a[length] = L'\0';
        }
        at = end;
    }
    return StatusOk();
}

// Step 4: a directory and a bare root end with "\".
QvVhdxStatus TrailingSeparator(wchar_t* a) {
    size_t length = wcslen(a);
    bool add = false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (length > 0 && a[length - 1] != L'\\' &&
        GetFileAttributesExW(a, GetFileExInfoStandard, &data) &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        add = true;
    else
        add = IsRootForm(a, length);
    if (!add) return StatusOk();
    if (length + 1 > kLongestPath) return TooLong();
    a[length] = L'\\';
    a[length + 1] = L'\0';
    return StatusOk();
}

}  // namespace

QvVhdxStatus PlatformCanonicalPath(const char* path, char** result) {
    Wide wide(reinterpret_cast<wchar_t*>(Utf8ToUtf16Alloc(path)));
    if (!wide.text) return QV_FAIL_WITH_SYSTEM(-8, kErrorNotEnoughMemory);
    Wide a(static_cast<wchar_t*>(OsHeapAlloc(kWorkUnits * sizeof(wchar_t))));
    Wide b(static_cast<wchar_t*>(OsHeapAlloc(kWorkUnits * sizeof(wchar_t))));
    if (!a.text || !b.text) return QV_NO_MEMORY();

    QvVhdxStatus status = AbsoluteForm(wide.text, a.text);
    if (Failed(status)) return status;
    a.text[kLongestPath] = L'\0';

    DWORD got = GetLongPathNameW(a.text, b.text, static_cast<DWORD>(kWorkUnits));
    if (got == 0) return QV_FAIL_SYSTEM(GetLastError());
    if (got >= kWorkUnits) return TooLong();
    // Only an existing path has a canonical form; not every implementation
    // of GetLongPathNameW refuses a missing last component.
    if (GetFileAttributesW(b.text) == INVALID_FILE_ATTRIBUTES)
        return QV_FAIL_SYSTEM(GetLastError());

    status = StoredSpelling(b.text, a.text);
    if (Failed(status)) return status;
    status = TrailingSeparator(a.text);
    if (Failed(status)) return status;

    char* text = Utf16ToUtf8Alloc(reinterpret_cast<const char16_t*>(a.text), wcslen(a.text));
    if (!text) return QV_NO_MEMORY();
    SetLastError(kErrorSuccess);
    *result = text;
    return StatusOk();
}

char* PathFromLocator(const char* path) {
    if (!path) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    size_t length = strlen(path);
    char* copy = static_cast<char*>(OsHeapAlloc(length + 1));
    if (!copy) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    memcpy(copy, path, length + 1);
    return copy;
}

}  // namespace qv

namespace qv {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Behind a non-empty component starting at `at`: the position after its
// separator, the end of the text, or 0 when the component is empty.
size_t SkipComponent(const char* path, size_t at) {
    size_t end = at;
    while (path[end] != '\0' && !IsPathSeparator(path[end])) ++end;
    if (end == at) return 0;
    return path[end] == '\0' ? end : end + 1;
}

// "server\share\" behind the leading separators of a UNC path.
size_t SkipServerAndShare(const char* path, size_t at) {
    size_t share = SkipComponent(path, at);
    if (share == 0 || path[share] == '\0') return 0;
    return SkipComponent(path, share);
}

}  // namespace

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

bool PathIsAbsolute(const char* path) {
    if (!path) return false;
    if (IsAsciiLetter(path[0]) && path[1] == ':' && IsPathSeparator(path[2])) return true;
    return IsPathSeparator(path[0]) && IsPathSeparator(path[1]);
}

size_t PathRootLength(const char* path) {
    if (!path) return 0;
    if (IsAsciiLetter(path[0]) && path[1] == ':' && IsPathSeparator(path[2])) return 3;
    if (!IsPathSeparator(path[0]) || !IsPathSeparator(path[1])) return 0;
    const bool device = (path[2] == '?' || path[2] == '.') && IsPathSeparator(path[3]);
    if (!device) return SkipServerAndShare(path, 2);
    if (IsAsciiLetter(path[4]) && path[5] == ':' && IsPathSeparator(path[6])) return 7;
    if (AsciiUpper(path[4]) == 'U' && AsciiUpper(path[5]) == 'N' && AsciiUpper(path[6]) == 'C' &&
        IsPathSeparator(path[7]))
        return SkipServerAndShare(path, 8);
    return SkipComponent(path, 4);
}

size_t PathDriveRelativePrefix(const char* path, const char* base) {
    if (!path || !IsAsciiLetter(path[0]) || path[1] != ':' || IsPathSeparator(path[2])) return 0;
    // The base's drive: "C:\" or, in the canonical form, "\\?\C:\".
    const char* drive = nullptr;
    if (base && IsAsciiLetter(base[0]) && base[1] == ':' && IsPathSeparator(base[2]))
        drive = base;
    else if (base && PathRootLength(base) == 7 && IsAsciiLetter(base[4]) && base[5] == ':')
        drive = base + 4;
    return drive && AsciiUpper(drive[0]) == AsciiUpper(path[0]) ? 2 : SIZE_MAX;
}

bool PathPartsEqual(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (IsPathSeparator(a[i]) && IsPathSeparator(b[i])) continue;
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    }
    return true;
}

}  // namespace qv
