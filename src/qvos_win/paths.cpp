#include "qvos_win/paths.h"

#include <stdlib.h>

#include <cstdint>
#include <cstring>

#include "frame/status.h"
#include "qvos_win/os.h"
#include "qvos_win/os_calls.h"
#include "qvos_win/text.h"

namespace qv {

QvVhdxStatus NormalizePath(const char* path, char** result) {
    if (!path || !result) return QV_INVALID();
    *result = nullptr;
    // Malformed UTF-8 is refused here on both platforms, as the conversion
    // to UTF-16 refuses it on Windows.
    char16_t* wide = Utf8ToUtf16Alloc(path);
    if (!wide) return QV_FAIL_WITH_SYSTEM(-8, kErrorNotEnoughMemory);
    free(wide);
    return OsCurrentCalls().canonical_path(path, result);
}

const char* PathFileName(const char* path) {
    if (!path) return nullptr;
    const char* name = nullptr;
    const auto* at = reinterpret_cast<const unsigned char*>(path);
    while (*at != 0) {
        unsigned char lead = *at;
        size_t step;
        if (lead < 0x80) {
            step = 1;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            step = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            step = 3;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            step = 4;
        } else {
            OsSetLastError(kErrorNoUnicodeTranslation);
            return nullptr;
        }
        if (lead == '/' || lead == '\\') name = reinterpret_cast<const char*>(at + 1);
        // The separators are single bytes; a longer sequence is passed over
        // whole, but never past the terminator.
        for (size_t i = 1; i < step; ++i) {
            if (at[i] == 0) {
                OsSetLastError(kErrorNoUnicodeTranslation);
                return nullptr;
            }
        }
        at += step;
    }
    return name;
}

}  // namespace qv

namespace qv {
namespace {

// One component of a path: the bytes between separators.
struct Component {
    const char* text = nullptr;
    size_t length = 0;
};

// The next non-empty component in [*at, end), moving *at behind it. False
// when none is left.
bool NextComponent(const char** at, const char* end, Component* component) {
    const char* p = *at;
    while (p < end && IsPathSeparator(*p)) ++p;
    if (p == end) {
        *at = end;
        return false;
    }
    const char* start = p;
    while (p < end && !IsPathSeparator(*p)) ++p;
    component->text = start;
    component->length = static_cast<size_t>(p - start);
    *at = p;
    return true;
}

// Where the folder part of `path` ends: at its last separator, but never
// before `floor` (the end of its root).
const char* FolderEnd(const char* path, const char* floor) {
    const char* end = path + std::strlen(path);
    while (end > floor && !IsPathSeparator(end[-1])) --end;
    return end > floor ? end - 1 : floor;
}

bool SameComponent(const Component& a, const Component& b) {
    return a.length == b.length && PathPartsEqual(a.text, b.text, a.length);
}

char* NewText(size_t capacity) { return static_cast<char*>(OsHeapAlloc(capacity)); }

}  // namespace

QvVhdxStatus RelativePathBetween(const char* from_file, const char* to_file, char** result) {
    if (!from_file || !to_file || !result) return QV_INVALID();
    *result = nullptr;
    const size_t root = PathRootLength(from_file);
    if (root == 0 || PathRootLength(to_file) != root || !PathPartsEqual(from_file, to_file, root))
        return StatusOk();

    const char* from_folder_end = FolderEnd(from_file, from_file + root);
    const char* to_end = to_file + std::strlen(to_file);
    const char* to_folder_end = FolderEnd(to_file, to_file + root);

    // The folders both paths pass through, from the root down.
    const char* from_at = from_file + root;
    const char* to_at = to_file + root;
    for (;;) {
        const char* from_next = from_at;
        const char* to_next = to_at;
        Component a, b;
        if (!NextComponent(&from_next, from_folder_end, &a) ||
            !NextComponent(&to_next, to_folder_end, &b) || !SameComponent(a, b))
            break;
        from_at = from_next;
        to_at = to_next;
    }
    size_t climbs = 0;
    for (Component a; NextComponent(&from_at, from_folder_end, &a);) ++climbs;

    // ".\" or one "..\" per folder left, then the rest of the target.
    const size_t capacity = 2 + 3 * climbs + static_cast<size_t>(to_end - to_at) + 1;
    char* text = NewText(capacity);
    if (!text) return QV_NO_MEMORY();
    size_t length = 0;
    if (climbs == 0) {
        text[length++] = '.';
        text[length++] = '\\';
    }
    for (size_t i = 0; i < climbs; ++i) {
        std::memcpy(text + length, "..\\", 3);
        length += 3;
    }
    bool first = true;
    for (Component b; NextComponent(&to_at, to_end, &b);) {
        // A name holding the locator's own separator would be read back as
        // two components.
        if (std::memchr(b.text, '\\', b.length) != nullptr) {
            free(text);
            return StatusOk();
        }
        if (!first) text[length++] = '\\';
        std::memcpy(text + length, b.text, b.length);
        length += b.length;
        first = false;
    }
    text[length] = '\0';
    *result = text;
    return StatusOk();
}

QvVhdxStatus ResolveBesideFile(const char* base_file, const char* relative, char** result) {
    if (!base_file || !relative || !result) return QV_INVALID();
    *result = nullptr;
    if (PathIsAbsolute(relative)) {
        const size_t absolute_length = std::strlen(relative);
        char* copy = NewText(absolute_length + 1);
        if (!copy) return QV_NO_MEMORY();
        std::memcpy(copy, relative, absolute_length + 1);
        *result = copy;
        return StatusOk();
    }
    const size_t root = PathRootLength(base_file);
    if (root == 0) return QV_INVALID();
    // "D:x" is read from drive D's current folder, which only the child's
    // own drive has here (its folder); the text is never taken as a name.
    const size_t drive = PathDriveRelativePrefix(relative, base_file);
    if (drive == SIZE_MAX) return QV_FAIL_SYSTEM(kErrorPathNotFound);
    relative += drive;
    const size_t relative_length = std::strlen(relative);
    // A leading separator starts at the root, not at the child's folder.
    const char* folder_end =
        IsPathSeparator(relative[0]) ? base_file + root : FolderEnd(base_file, base_file + root);

    // The root, then the components joined by the separator; each ".."
    // takes the text back to the separator before the last component.
    const size_t capacity =
        root + 1 + static_cast<size_t>(folder_end - (base_file + root)) + 1 + relative_length + 1;
    char* text = NewText(capacity);
    if (!text) return QV_NO_MEMORY();
    std::memcpy(text, base_file, root);
    size_t length = root;
    if (!IsPathSeparator(text[length - 1])) text[length++] = kPathSeparator;
    const size_t floor = length;
    auto push = [&](const Component& c) {
        if (length > floor) text[length++] = kPathSeparator;
        std::memcpy(text + length, c.text, c.length);
        length += c.length;
    };
    const char* at = base_file + root;
    for (Component c; NextComponent(&at, folder_end, &c);) push(c);
    at = relative;
    const char* relative_end = relative + relative_length;
    for (Component c; NextComponent(&at, relative_end, &c);) {
        if (c.length == 1 && c.text[0] == '.') continue;
        if (c.length == 2 && c.text[0] == '.' && c.text[1] == '.') {
            if (length == floor) {
                free(text);
                return QV_FAIL_SYSTEM(kErrorPathNotFound);
            }
            while (length > floor && !IsPathSeparator(text[length - 1])) --length;
            if (length > floor) --length;
            continue;
        }
        push(c);
    }
    text[length] = '\0';
    *result = text;
    return StatusOk();
}

}  // namespace qv
