// Absolute drive paths written in forms that the file calls tidy up (a
// doubled "\", "." and ".." components, trailing dots and spaces) name the
// file that opening them reaches; their canonical form is that file's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qvos_win/os.h"
#include "qvos_win/paths.h"
#include "support/temp_dir.h"

namespace {

std::string Backslashed(std::string text) {
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

class Win32WrittenFormsTest : public qvtest::TempDirTest {};

TEST_F(Win32WrittenFormsTest, TidiedDrivePathsGiveTheCanonicalFormOfTheFileTheyOpen) {
    std::filesystem::create_directory(dir() / "Dir");
    const std::string directory = Backslashed(File("Dir"));
    ASSERT_EQ(directory[1], ':') << directory;
    qvtest::WriteWholeFile(directory + "\\Base.vhdx", "x");

    // The plain spelling sets the reference for the other forms. The status is asserted first
    // because building a std::string from a null pointer is undefined.
    char* plain = nullptr;
    ASSERT_EQ(qv::NormalizePath((directory + "\\Base.vhdx").c_str(), &plain).code, 0);
    const std::string canonical = plain;
    std::free(plain);

    // The third form climbs out of "Dir" and back in, and the last one puts the extra dot on the
    // directory instead of the file name.
    const std::string written[] = {
        directory + "\\\\Base.vhdx",
        directory + "\\.\\Base.vhdx",
        directory + "\\..\\Dir\\Base.vhdx",
        directory + "\\Base.vhdx.",
        directory + "\\Base.vhdx ",
        directory + ".\\Base.vhdx",
    };
    for (const std::string& path : written) {
        SCOPED_TRACE(path);
        qv::OsPath native;
        ASSERT_TRUE(native.Assign(path.c_str()));
        // Opening the path as written shows that Windows itself takes this spelling to an existing
        // file. Without that, a matching canonical form would not show that the two agree.
        qv::OsHandle file = qv::OsOpenFile(native, qv::OsOpenMode::kReadShared);
        ASSERT_NE(file, qv::kInvalidHandle) << "the file calls reach the file";
        qv::OsCloseFile(file);

        char* result = nullptr;
        // The untouched spelling goes in, not the native form used for opening, so the tidying has
        // to happen inside NormalizePath.
        QvVhdxStatus status = qv::NormalizePath(path.c_str(), &result);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(status.system_error, 0u);
        EXPECT_STREQ(result ? result : "(null)", canonical.c_str());
        std::free(result);
    }
}

}  // namespace
