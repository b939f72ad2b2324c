// Paths on Windows: the "\\?\" form with an upper-case drive letter, the
// stored spelling of every component, "\" behind a directory and a root.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qvos_win/paths.h"
#include "support/temp_dir.h"

namespace {

std::string Normalize(const std::string& path) {
    char* result = nullptr;
    QvVhdxStatus status = qv::NormalizePath(path.c_str(), &result);
    EXPECT_EQ(status.code, 0) << path;
    std::string text = result ? result : "";
    std::free(result);
    return text;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Backslashed(std::string text) {
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

class Win32PathsTest : public qvtest::TempDirTest {};

TEST_F(Win32PathsTest, DrivePathsTakeTheLongFormAndTheStoredSpelling) {
    std::filesystem::create_directory(dir() / "VMs");
    const std::string file = Backslashed(File("VMs/Base Disk.vhdx"));
    qvtest::WriteWholeFile(file, "x");
    ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(file[0])) && file[1] == ':') << file;

    const std::string canonical = Normalize(file);
    ASSERT_EQ(canonical.substr(0, 4), "\\\\?\\") << canonical;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(canonical[4]))) << canonical;
    EXPECT_EQ(canonical.substr(canonical.size() - 19), "\\VMs\\Base Disk.vhdx") << canonical;
    // Written in lower case, with forward slashes, or already long: the same.
    EXPECT_EQ(Normalize(Lower(file)), canonical);
    EXPECT_EQ(Normalize(File("VMs/Base Disk.vhdx")), canonical);
    EXPECT_EQ(Normalize(canonical), canonical);
}

TEST_F(Win32PathsTest, DirectoriesAndRootsEndWithABackslash) {
    std::filesystem::create_directory(dir() / "Folder");
    const std::string canonical = Normalize(Backslashed(File("Folder")));
    EXPECT_EQ(canonical.substr(canonical.size() - 8), "\\Folder\\") << canonical;
    const std::string drive = Backslashed(File("")).substr(0, 1);
    EXPECT_EQ(Normalize(Lower(drive) + ":\\"), "\\\\?\\" + drive + ":\\");
}

TEST(Win32PathFromLocator, PathsStayAsWritten) {
    char* native = qv::PathFromLocator(".\\base.vhdx");
    ASSERT_NE(native, nullptr);
    EXPECT_STREQ(native, ".\\base.vhdx");
    std::free(native);
}

}  // namespace
