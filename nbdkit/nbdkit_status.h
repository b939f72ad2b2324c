// What the plugin and the filter share in speaking to nbdkit: the library's
// messages go to nbdkit's logs, a failed status becomes the errno that
// nbdkit sends to the client, and an errno the storage calls' error number. Include after <nbdkit-plugin.h> or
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

// The Windows error number that the library takes from storage calls for an
// errno of the plugin or the system.
inline uint32_t WindowsErrorOf(int err) {
    switch (err) {
    case ENOENT: case ENOTDIR: return 2;  // not found: the next path is tried
    case EPERM: case EACCES: case EROFS: return 5;
    case ENOMEM: return 8;
    case EINVAL: return 87;
    case ENOSPC: return 112;
    default: return 1117;  // an I/O error
    }
}

}  // namespace qvnbd
