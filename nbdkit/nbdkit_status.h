// What the plugin and the filter share in speaking to nbdkit: the library's
// messages go to nbdkit's logs, and a failed status becomes the errno that
// nbdkit sends to the client. Include after <nbdkit-plugin.h> or
// <nbdkit-filter.h>, which declare nbdkit_error and nbdkit_debug.
#pragma once

#include <cerrno>
#include <cstdint>

#include "qvvhdx.h"

namespace qvnbd {

// The library's messages: errors to nbdkit's error log, the rest to its
// debug log.
inline void Deliver(void*, uint32_t level, const char* text) {
    if (level == QVVHDX_LEVEL_ERROR)
        nbdkit_error("%s", text);
    else
        nbdkit_debug("%s", text);
}

// The errno that nbdkit sends to the client for a failed status.
inline int ErrnoOf(const QvVhdxStatus& status) {
    switch (status.code) {
    case QVVHDX_E_INVALID_PARAMETER: return EINVAL;
    case QVVHDX_E_NOT_ENOUGH_MEMORY: return ENOMEM;
    case QVVHDX_E_NOT_FOUND: return ENOENT;
    case QVVHDX_E_SHARING_VIOLATION: return EBUSY;
    case QVVHDX_E_NOT_SUPPORTED: return ENOTSUP;
    case -5: return EPERM;     // access denied
    case -19: return EROFS;    // write protected
    case -112: return ENOSPC;  // disk full
    default: return EIO;
    }
}

}  // namespace qvnbd
