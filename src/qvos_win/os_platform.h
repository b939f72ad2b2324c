// What each platform's files give the portable part of the OS layer. The
// build compiles one platform folder, posix/ or win32/, which defines both.
#pragma once

#include "qvos_win/os_calls.h"
#include "qvvhdx.h"

namespace qv {

// The system's calls (os_posix.cpp, os_win32.cpp).
extern const OsCalls kOsPlatformCalls;

// The canonical form of an existing path, as NormalizePath describes it,
// for a non-null path already checked as UTF-8 and a non-null result that is
// already null (paths_posix.cpp, paths_win32.cpp).
QvVhdxStatus PlatformCanonicalPath(const char* path, char** result);

}  // namespace qv
