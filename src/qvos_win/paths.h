// Path operations of the OS layer: the canonical form of an existing path,
// the file-name part of a path, and the paths that a parent locator names.
// Paths are NUL-terminated UTF-8.
#pragma once

#include "qvvhdx.h"

namespace qv {

// The separator of the platform's own paths: '\\' on Windows, '/' on POSIX.
extern const char kPathSeparator;

// Makes the path of an existing file or directory absolute and canonical.
// Windows: the long "\\?\" form for drive paths (UNC paths and paths already
// in a "\\?\" or "\\.\" form keep theirs), every component spelled as the
// file system stores it, the drive letter upper case, and a trailing "\" for
// a directory or a root. POSIX: the path with every link resolved
// (realpath), and a trailing "/" for a directory.
//
// On success *result holds a new heap text (free()); on failure it is null
// and the status tells why, without a message: -87 for a null argument, -8
// (system error 8) for a path that is not valid UTF-8, -8 (no system error)
// when memory runs out, the system's error otherwise (-2 for a path that does
// not exist). A path longer than the system's longest (32767 UTF-16 units on
// Windows) fails with system error 206 rather than being cut.
QvVhdxStatus NormalizePath(const char* path, char** result);

// The file-name part of the path: the position just after its last "/" or
// "\" (the empty text at the end for "dir/"), or null when the path is empty
// or holds no separator. Nothing is copied. A byte that cannot start a UTF-8
// sequence, or a sequence cut short by the terminator, gives null with the
// last error 1113.
const char* PathFileName(const char* path);

// A path read from a parent locator, in the form this platform looks it up
// by: on POSIX every "\" becomes "/" (files made on Windows separate with
// "\"); on Windows the path is unchanged. A new heap text (free()), or null
// when the path is null or memory runs out (last error 8).
char* PathFromLocator(const char* path);

}  // namespace qv
