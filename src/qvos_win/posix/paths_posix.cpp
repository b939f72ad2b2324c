// Paths on POSIX: realpath gives the canonical form, and the one separator
// is "/".
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "frame/status.h"
#include "qvos_win/os.h"
#include "qvos_win/os_platform.h"
#include "qvos_win/paths.h"
#include "qvos_win/posix/errno_map.h"
#include "qvos_win/text.h"

namespace qv {

const char kPathSeparator = '/';

QvVhdxStatus PlatformCanonicalPath(const char* path, char** result) {
    char* real = realpath(path, nullptr);
    if (!real) return QV_FAIL_SYSTEM(OsWindowsErrorFromErrno(errno));
    struct stat st;
    if (stat(real, &st) != 0) {
        QvVhdxStatus status = QV_FAIL_SYSTEM(OsWindowsErrorFromErrno(errno));
        free(real);
        return status;
    }
    size_t length = strlen(real);
    bool add_separator = S_ISDIR(st.st_mode) && (length == 0 || real[length - 1] != '/');
    char* text = static_cast<char*>(OsHeapAlloc(length + 2));
    if (!text) {
        free(real);
        return QV_NO_MEMORY();
    }
    memcpy(text, real, length);
    if (add_separator) text[length++] = '/';
    text[length] = '\0';
    free(real);
    *result = text;
    return StatusOk();
}

char* PathFromLocator(const char* path) {
    if (!path) {
        OsSetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    size_t length = strlen(path);
    char* native = static_cast<char*>(OsHeapAlloc(length + 1));
    if (!native) {
        OsSetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    // A path that starts with "/" was written here (a Windows path starts
    // with a drive, "\\" or a name), where "\" is a byte of a name: it
    // stays as it is, or a parent in a folder such as "odd\name" would be
    // looked for in "odd/name".
    const bool posix_absolute = path[0] == '/';
    for (size_t i = 0; i < length; ++i)
        native[i] = path[i] == '\\' && !posix_absolute ? '/' : path[i];
    native[length] = '\0';
    return native;
}

}  // namespace qv

namespace qv {

bool IsPathSeparator(char c) { return c == '/'; }

bool PathIsAbsolute(const char* path) { return path && path[0] == '/'; }

size_t PathRootLength(const char* path) { return path && path[0] == '/' ? 1 : 0; }

size_t PathDriveRelativePrefix(const char*, const char*) { return 0; }

bool PathPartsEqual(const char* a, const char* b, size_t length) {
    return memcmp(a, b, length) == 0;
}

}  // namespace qv
