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

// The pointer starts out null so that a call which sets no result gives an empty string here and
// free gets null, which it accepts. The status is checked with EXPECT because gtest's ASSERT
// macros return without a value and so cannot be used in a function that returns a string.
std::string Normalize(const std::string& path) {
    char* result = nullptr;
    QvVhdxStatus status = qv::NormalizePath(path.c_str(), &result);
    EXPECT_EQ(status.code, 0) << path;
    std::string text = result ? result : "";
    std::free(result);
    return text;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char holds for bytes above 127.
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
    // The later checks expect a drive letter behind the prefix, so a temporary directory on a
    // network share stops the test here.
    ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(file[0])) && file[1] == ':') << file;

    const std::string canonical = Normalize(file);
    // This has to hold before index 4 is read: the prefix is four characters long, so the drive
    // letter comes right after it.
    ASSERT_EQ(canonical.substr(0, 4), "\\\\?\\") << canonical;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(canonical[4]))) << canonical;
    // 19 is the length of the expected tail: 4 for "\VMs", 1 for the separator and 14 for "Base
    // Disk.vhdx".
    EXPECT_EQ(canonical.substr(canonical.size() - 19), "\\VMs\\Base Disk.vhdx") << canonical;
    // Written in lower case, with forward slashes, or already long: the same.
    EXPECT_EQ(Normalize(Lower(file)), canonical);
    EXPECT_EQ(Normalize(File("VMs/Base Disk.vhdx")), canonical);
    // Normalizing a canonical path must change nothing, so the result can be fed back in.
    EXPECT_EQ(Normalize(canonical), canonical);
}

TEST_F(Win32PathsTest, DirectoriesAndRootsEndWithABackslash) {
    std::filesystem::create_directory(dir() / "Folder");
    const std::string canonical = Normalize(Backslashed(File("Folder")));
    // The name goes in without a trailing separator, and the last 8 characters, "\Folder\", show
    // that one was added for the directory.
    EXPECT_EQ(canonical.substr(canonical.size() - 8), "\\Folder\\") << canonical;
    // Only the drive letter of the temporary path is kept. For "C", "c:\" goes in and "\\?\C:\" is
    // expected, so the check relies on that path spelling its drive in upper case.
    const std::string drive = Backslashed(File("")).substr(0, 1);
    EXPECT_EQ(Normalize(Lower(drive) + ":\\"), "\\\\?\\" + drive + ":\\");
}

TEST(Win32PathFromLocator, PathsStayAsWritten) {
    char* native = qv::PathFromLocator(".\\base.vhdx");
    ASSERT_NE(native, nullptr);
    EXPECT_STREQ(native, ".\\base.vhdx");
    std::free(native);
}

std::string RelativeOf(const char* from, const char* to) {
    char* result = nullptr;
    QvVhdxStatus status = qv::RelativePathBetween(from, to, &result);
    EXPECT_EQ(status.code, 0) << from << " -> " << to;
    std::string text = result ? result : "<none>";
    std::free(result);
    return text;
}

TEST(RelativePathBetweenWin32, SameRootOnlyCaseIgnored) {
    struct Case {
        const char* from;
        const char* to;
        const char* relative;
    };
    // Paths are relative to the folder of the first file. From "\VMs\kids\c.vhdx" to
    // "\VMs\base\p.vhdx" one ".." leaves "kids" and "base\p.vhdx" follows; a target in or below
    // the same folder starts with ".\". Components match whatever their case, but the result keeps
    // the target's spelling ("Base"). For network paths server and share together form the root,
    // so "\\srv\share" and "\\srv\other" have nothing in common.
    const Case cases[] = {
        {"\\\\?\\C:\\VMs\\c.vhdx", "\\\\?\\C:\\VMs\\p.vhdx", ".\\p.vhdx"},
        {"\\\\?\\C:\\VMs\\kids\\c.vhdx", "\\\\?\\C:\\VMs\\base\\p.vhdx", "..\\base\\p.vhdx"},
        {"\\\\?\\C:\\VMs\\KIDS\\c.vhdx", "\\\\?\\c:\\vms\\Base\\p.vhdx", "..\\Base\\p.vhdx"},
        {"\\\\?\\D:\\Work\\c.vhdx", "\\\\?\\C:\\VMs\\p.vhdx", "<none>"},
        {"\\\\srv\\share\\a\\c.vhdx", "\\\\srv\\share\\p.vhdx", "..\\p.vhdx"},
        {"\\\\srv\\share\\c.vhdx", "\\\\srv\\other\\p.vhdx", "<none>"},
        {"\\\\?\\UNC\\srv\\share\\c.vhdx", "\\\\?\\UNC\\srv\\share\\d\\p.vhdx", ".\\d\\p.vhdx"},
        {"\\\\?\\C:\\c.vhdx", "\\\\srv\\share\\p.vhdx", "<none>"},
    };
    for (const Case& c : cases) EXPECT_EQ(RelativeOf(c.from, c.to), c.relative) << c.from;
}

TEST(ResolveBesideFileWin32, BothSeparatorsAndTheRootStays) {
    struct Case {
        const char* base;
        const char* relative;
        int32_t code;
        const char* resolved;
    };
    // The last component of the base is the file itself and is dropped first. From
    // "C:\VMs\c.vhdx", "..\..\p.vhdx" uses its first ".." to reach the root and its second would
    // leave it, hence -2; directly under a share one ".." is already too many. A "." and the empty
    // component in "sub//p.vhdx" vanish.
    const Case cases[] = {
        {"\\\\?\\C:\\VMs\\kids\\c.vhdx", "..\\base\\p.vhdx", 0, "\\\\?\\C:\\VMs\\base\\p.vhdx"},
        {"\\\\?\\C:\\VMs\\c.vhdx", "./sub//p.vhdx", 0, "\\\\?\\C:\\VMs\\sub\\p.vhdx"},
        {"\\\\?\\C:\\VMs\\c.vhdx", "..\\..\\p.vhdx", -2, "<none>"},
        {"\\\\srv\\share\\c.vhdx", "..\\p.vhdx", -2, "<none>"},
        {"\\\\srv\\share\\a\\c.vhdx", "..\\p.vhdx", 0, "\\\\srv\\share\\p.vhdx"},
        {"\\\\?\\C:\\VMs\\c.vhdx", "D:\\p.vhdx", 0, "D:\\p.vhdx"},
        // A leading separator names the root of the child's drive or share,
        // as on POSIX a leading "/" (which a "\" becomes there) names "/".
        {"\\\\?\\C:\\VMs\\kids\\c.vhdx", "\\base\\p.vhdx", 0, "\\\\?\\C:\\base\\p.vhdx"},
        {"\\\\srv\\share\\a\\c.vhdx", "/p.vhdx", 0, "\\\\srv\\share\\p.vhdx"},
        {"\\\\?\\C:\\VMs\\c.vhdx", "\\..\\p.vhdx", -2, "<none>"},
        // A drive without a separator is read from the child's folder when
        // it is the child's drive; another drive's current folder is not
        // known, and the text is never taken as a name ("D" with a stream).
        {"\\\\?\\C:\\VMs\\kids\\c.vhdx", "c:..\\base\\p.vhdx", 0,
         "\\\\?\\C:\\VMs\\base\\p.vhdx"},
        {"\\\\?\\C:\\VMs\\c.vhdx", "C:p.vhdx", 0, "\\\\?\\C:\\VMs\\p.vhdx"},
        {"\\\\?\\C:\\VMs\\c.vhdx", "D:p.vhdx", -2, "<none>"},
        {"\\\\srv\\share\\c.vhdx", "C:p.vhdx", -2, "<none>"},
    };
    for (const Case& c : cases) {
        char* result = nullptr;
        QvVhdxStatus status = qv::ResolveBesideFile(c.base, c.relative, &result);
        EXPECT_EQ(status.code, c.code) << c.relative;
        EXPECT_EQ(std::string(result ? result : "<none>"), c.resolved) << c.relative;
        std::free(result);
    }
}

}  // namespace
