// The POSIX side's one mapping of errno values to Windows error numbers.
#pragma once

#include <cstdint>

namespace qv {

// The Windows error number for an errno value. Values without a Windows
// counterpart come back as 0x20000000 | errno (an application-defined
// number, which StatusFromWinError maps to -31), so their text stays known.
uint32_t OsWindowsErrorFromErrno(int errno_value);

}  // namespace qv
