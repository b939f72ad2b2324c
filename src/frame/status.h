// Status records: the one place that makes them, and the Windows error map.
#pragma once

#include <cstdint>

#include "qvvhdx.h"

// Each library module is compiled with QV_MODULE set to the name its records
// carry ("qvvhdx", "qvos_win" or "udstaligner").
#ifndef QV_MODULE
#define QV_MODULE "qvvhdx"
#endif

namespace qv {

// The module name that failures of OS calls carry, wherever they are found.
inline constexpr const char* kOsModule = "qvos_win";

// Status code of a Windows error number; every value the table does not list
// maps to -31. Pure.
int32_t StatusFromWinError(uint32_t windows_error);

// A success record: everything zero.
inline QvVhdxStatus StatusOk() { return QvVhdxStatus{}; }

inline bool Failed(const QvVhdxStatus& status) { return status.code != 0; }

// A failure the library found itself: no system error.
QvVhdxStatus MakeFailure(int32_t code, const char* module, unsigned line);

// A failure of a system call with the given Windows error number.
QvVhdxStatus MakeSystemFailure(uint32_t windows_error, const char* module, unsigned line);

// A failure with a fixed code that still carries a system error (the OS
// layer's own allocation failures: -8 with system error 8).
QvVhdxStatus MakeFailureWithSystemError(int32_t code, uint32_t windows_error, const char* module,
                                        unsigned line);

// The failure of a system call that reported `windows_error` as its last
// error; never a success record: a call that failed without saying why is
// 31 (general failure).
QvVhdxStatus MakeLastErrorFailure(uint32_t windows_error, const char* module, unsigned line);

}  // namespace qv

// The makers stamp the module and the line of the place that detects a failure.
#define QV_FAIL(code) ::qv::MakeFailure((code), QV_MODULE, __LINE__)
#define QV_FAIL_SYSTEM(windows_error) ::qv::MakeSystemFailure((windows_error), QV_MODULE, __LINE__)
#define QV_FAIL_WITH_SYSTEM(code, windows_error) \
    ::qv::MakeFailureWithSystemError((code), (windows_error), QV_MODULE, __LINE__)

// The named makers of the failures the library finds itself, one per code of
// the header's QVVHDX_E_* list, and the one for a failed OS call.
#define QV_INVALID() QV_FAIL(QVVHDX_E_INVALID_PARAMETER)
#define QV_NO_MEMORY() QV_FAIL(QVVHDX_E_NOT_ENOUGH_MEMORY)
#define QV_CORRUPT() QV_FAIL(QVVHDX_E_FILE_CORRUPT)
#define QV_GENERAL() QV_FAIL(QVVHDX_E_GENERAL_FAILURE)
#define QV_SHORT_READ() QV_FAIL(QVVHDX_E_SHORT_READ)
#define QV_NOT_SUPPORTED() QV_FAIL(QVVHDX_E_NOT_SUPPORTED)
#define QV_ACCESS_DENIED() QV_FAIL(QVVHDX_E_ACCESS_DENIED)
// Failures of OS calls carry the OS layer's module name wherever they are
// found.
#define QV_FAIL_OS(windows_error) ::qv::MakeSystemFailure((windows_error), ::qv::kOsModule, __LINE__)
#define QV_FAIL_OS_CODE(code) ::qv::MakeFailure((code), ::qv::kOsModule, __LINE__)
#define QV_FAIL_OS_WITH_SYSTEM(code, windows_error) \
    ::qv::MakeFailureWithSystemError((code), (windows_error), ::qv::kOsModule, __LINE__)
// The thread's last error after a failed system call (see
// MakeLastErrorFailure), stamped with the module and line of the caller.
#define QV_FAIL_LAST_ERROR() ::qv::MakeLastErrorFailure(::qv::OsGetLastError(), QV_MODULE, __LINE__)
