/*
 * Follows an errno through both steps, first to a Windows error number and then to the status code
 * made from it.
 */
#include "qvos_win/posix/errno_map.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "frame/status.h"

namespace {

TEST(ErrnoMap, EveryRowGivesItsWindowsNumberAndStatus) {
    struct Row {
        int errno_value;
        uint32_t windows_error;
        int32_t code;
    };
    // Several errno values share a number, such as EACCES and EBADF with 5. The status is often
    // the negated number, but not for 3, which joins 2 at -2, nor for 206 and 1117, which become
    // -31.
    const Row rows[] = {
        {ENOENT, 2, -2},      {ENOTDIR, 3, -2},        {EMFILE, 4, -4},     {EACCES, 5, -5},
        {EPERM, 5, -5},       {EISDIR, 5, -5},         {EBADF, 5, -5},      {ENOMEM, 8, -8},
        {EROFS, 19, -19},     {EWOULDBLOCK, 32, -32},  {EEXIST, 80, -80},   {EINVAL, 87, -87},
        {ENOSPC, 112, -112},  {ENAMETOOLONG, 206, -31}, {EILSEQ, 1113, -1113}, {EIO, 1117, -31},
    };
    for (const Row& row : rows) {
        uint32_t windows_error = qv::OsWindowsErrorFromErrno(row.errno_value);
        EXPECT_EQ(windows_error, row.windows_error) << row.errno_value;
        EXPECT_EQ(qv::StatusFromWinError(windows_error), row.code) << row.errno_value;
    }
}

TEST(ErrnoMap, OthersKeepTheirErrnoAndMapToGeneralFailure) {
    for (int errno_value : {EXDEV, ELOOP, EFBIG, ESPIPE}) {
        uint32_t windows_error = qv::OsWindowsErrorFromErrno(errno_value);
        // The errno stays readable in the low bits: 18 would give 0x20000012.
        EXPECT_EQ(windows_error, 0x20000000u | static_cast<uint32_t>(errno_value));
        EXPECT_EQ(qv::StatusFromWinError(windows_error), -31);
    }
}

}  // namespace
