// Path operations of the OS layer: the canonical form of an existing path,
// the file-name part of a path, and the paths that a parent locator names.
// Paths are NUL-terminated UTF-8.
#pragma once

#include <cstddef>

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
// "\"), except in a path that starts with "/" (made on POSIX, where "\" is a
// byte of a name); on Windows the path is unchanged. A new heap text
// (free()), or null when the path is null or memory runs out (last error 8).
char* PathFromLocator(const char* path);

// True when `c` separates path components here: "/" on POSIX (where "\" is
// an ordinary byte of a name), "/" and "\" on Windows.
bool IsPathSeparator(char c);

// True when the path names the same file whatever the current directory (and
// drive) is: POSIX, a path that starts with "/"; Windows, a drive followed by
// a separator ("C:\", "C:/") or two leading separators (UNC paths and the
// "\\?\" and "\\.\" forms).
bool PathIsAbsolute(const char* path);

// The length of the root of an absolute path in NormalizePath's form, its
// trailing separator included: 1 for "/" on POSIX; on Windows 7 for
// "\\?\C:\", the server and share with their separators for a UNC path
// ("\\server\share\", "\\?\UNC\server\share\"), and the prefix and
// first component for other "\\?\" and "\\.\" forms
// ("\\?\Volume{GUID}\"). 0 when the path has no such root.
size_t PathRootLength(const char* path);

// Whether two pieces of canonical paths (roots or components of `length`
// bytes) name the same thing: byte for byte on POSIX, ignoring ASCII case on
// Windows, whose file systems do.
bool PathPartsEqual(const char* a, const char* b, size_t length);

// Windows: 2 for a path that starts with a drive and no separator behind it
// ("C:p.vhdx", which names a place from that drive's current folder) when
// that drive is the one of `base` (an absolute path in NormalizePath's form),
// SIZE_MAX when it is another drive or `base` lies on none; 0 for every other
// path. Always 0 on POSIX, where "C:" is an ordinary name.
size_t PathDriveRelativePrefix(const char* path, const char* base);

// The path of `to_file` relative to the folder that holds `from_file`, both
// absolute and canonical (NormalizePath), in the form a parent locator keeps:
// components separated by "\", starting with ".\" when `to_file` lies in
// that folder or below it, with one "..\" per level to climb otherwise:
// ".\p.vhdx", "..\base\p.vhdx". *result is a new heap text (free()), or
// null when no relative path exists: the two lie on different roots (another
// drive or share on Windows), or a component that the path keeps contains a
// "\" (a POSIX name that the "\" form cannot carry). -8 when memory runs
// out, -87 for a null argument.
QvVhdxStatus RelativePathBetween(const char* from_file, const char* to_file, char** result);

// The path that `relative` names when it is read from the folder of
// `base_file` (absolute and canonical, NormalizePath): an absolute `relative`
// stands as it is; otherwise its components are applied to that folder one
// by one, "." and empty components (doubled separators) dropped, ".." taking
// one folder off. A `relative` that starts with a separator is applied to the
// root of `base_file` instead (Windows: its drive or share); one that starts
// with the drive of `base_file` without a separator ("C:x") is read as the
// rest, and one with another drive names no place known here (system error 3). The result uses the platform's separator; *result is a new
// heap text (free()). A ".." that would climb above the root fails with
// system error 3 (the path does not exist), -8 when memory runs out, -87 for
// a null argument or a base without a root.
QvVhdxStatus ResolveBesideFile(const char* base_file, const char* relative, char** result);

}  // namespace qv
