// Path operations of the OS layer: the file-name part of a path, and the
// canonical form of existing paths whatever way they are written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qvos_win/os.h"
#include "qvos_win/paths.h"
#include "support/temp_dir.h"

namespace {

// One path with the part expected behind its last separator. Null and "" are different answers:
// "Base.vhdx" has no separator and gives null, while "dir/" ends with one and gives the empty text
// behind it.
struct FileNameCase {
    const char* path;
    const char* name;  // null: no file-name part
};

TEST(PathFileName, PointsBehindTheLastSeparator) {
    const FileNameCase cases[] = {
        {"\\\\?\\C:\\VMs\\Base.vhdx", "Base.vhdx"},
        {"/srv/disks/base.vhdx", "base.vhdx"},
        {"dir/", ""},
        {"a/b\\c", "c"},
        {"a\\b/c", "c"},
        {"Base.vhdx", nullptr},
        {"", nullptr},
        {"/d/\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA.vhdx", "\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA.vhdx"},
        {"/d/\xF0\x9F\x92\xBE", "\xF0\x9F\x92\xBE"},
    };
    for (const FileNameCase& c : cases) {
        SCOPED_TRACE(c.path);
        const char* name = qv::PathFileName(c.path);
        if (!c.name) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
            // A pointer into the argument, not a copy.
            EXPECT_GE(name, c.path);
        }
    }
    // A null path is answered with null, like a path without a separator, so callers cannot tell
    // the two apart by the result.
    EXPECT_EQ(qv::PathFileName(nullptr), nullptr);
}

TEST(PathFileName, MalformedUtf8GivesNullAndNeverPassesTheEnd) {
    // The bad bytes stand behind a valid separator, so a null result shows that the whole path is
    // checked and not just searched for "/". The last two cases end inside a sequence: after E2 82
    // comes the terminator, and a scan that trusted the lead byte's length would step over it. The
    // first literal is split because "\x80b" would be read as one escape.
    const char* cases[] = {"a/\x80" "b", "a/b\xFF", "a/\xE2\x82", "a/\xF0\x9F"};
    for (const char* path : cases) {
        qv::OsSetLastError(0);
        EXPECT_EQ(qv::PathFileName(path), nullptr);
        EXPECT_EQ(qv::OsGetLastError(), 1113u);
    }
}

class NormalizePathTest : public qvtest::TempDirTest {
protected:
    // Returns the canonical text, or an empty string on failure. Two failures would therefore
    // compare equal, which is why the tests assert that the first result is not empty before they
    // compare others with it.
    std::string Normalize(const std::string& path, QvVhdxStatus* status_out = nullptr) {
        // Starts as a non-null junk pointer, so a null after a failure proves that NormalizePath
        // stored it.
        char* result = reinterpret_cast<char*>(1);
        QvVhdxStatus status = qv::NormalizePath(path.c_str(), &result);
        if (status_out) *status_out = status;
        if (status.code != 0) {
            EXPECT_EQ(result, nullptr);
            return std::string();
        }
        EXPECT_NE(result, nullptr);
        std::string text = result ? result : "";
        // The result belongs to the caller and is released with free.
        std::free(result);
        return text;
    }
};

TEST_F(NormalizePathTest, RefusesNullArguments) {
    char* result = nullptr;
    EXPECT_EQ(qv::NormalizePath(nullptr, &result).code, -87);
    EXPECT_EQ(qv::NormalizePath("x", nullptr).code, -87);
}

TEST_F(NormalizePathTest, MissingPathFailsWithTheSystemError) {
    QvVhdxStatus status;
    Normalize(File("missing.vhdx"), &status);
    // The status code is the negated Windows number here, and the system error keeps the number
    // itself, 2 for a file not found.
    EXPECT_EQ(status.code, -2);
    EXPECT_EQ(status.has_system_error, 1u);
    EXPECT_EQ(status.system_error, 2u);
    EXPECT_STREQ(status.file, "qvos_win");
}

TEST_F(NormalizePathTest, MalformedUtf8IsNotEnoughMemory) {
    QvVhdxStatus status;
    Normalize("bad\xFF.vhdx", &status);
    // Malformed text is reported as error 8 here, unlike PathFileName, which sets 1113 for such
    // bytes.
    EXPECT_EQ(status.code, -8);
    EXPECT_EQ(status.has_system_error, 1u);
    EXPECT_EQ(status.system_error, 8u);
}

// The same file written absolutely, relatively to the current directory and
// with "." and ".." components: one canonical form, which names the file.
TEST_F(NormalizePathTest, EveryWayToWriteAPathGivesOneForm) {
    // The folder must exist for "sub/.." to resolve, since realpath looks up each component on the
    // way.
    std::filesystem::create_directory(dir() / "sub");
    const std::string file = File("Disk File.vhdx");
    qvtest::WriteWholeFile(file, "x");
    const std::string canonical = Normalize(file);
    ASSERT_FALSE(canonical.empty());
    const char separator = qv::kPathSeparator;
    // 15 is the separator plus the 14 characters of "Disk File.vhdx".
    EXPECT_EQ(canonical.substr(canonical.size() - 15), separator + std::string("Disk File.vhdx"));
    EXPECT_STREQ(qv::PathFileName(canonical.c_str()), "Disk File.vhdx");

    EXPECT_EQ(Normalize(File("sub/../Disk File.vhdx")), canonical);
    EXPECT_EQ(Normalize(File("./sub/./../Disk File.vhdx")), canonical);
    // The current directory belongs to the whole process, so it is put back before the results are
    // compared and before later tests run.
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir() / "sub");
    std::string relative = Normalize("../Disk File.vhdx");
    std::string bare = Normalize("../sub/../Disk File.vhdx");
    std::filesystem::current_path(dir());
    std::string in_place = Normalize("Disk File.vhdx");
    std::filesystem::current_path(saved);
    EXPECT_EQ(relative, canonical);
    EXPECT_EQ(bare, canonical);
    EXPECT_EQ(in_place, canonical);
    // Normalizing the canonical form changes nothing.
    EXPECT_EQ(Normalize(canonical), canonical);
}

TEST_F(NormalizePathTest, DirectoryEndsWithTheSeparator) {
    std::filesystem::create_directory(dir() / "folder");
    const std::string canonical = Normalize(File("folder"));
    ASSERT_FALSE(canonical.empty());
    EXPECT_EQ(canonical.back(), qv::kPathSeparator);
    EXPECT_EQ(Normalize(File("folder") + std::string(1, qv::kPathSeparator)), canonical);
    // The closing separator leaves an empty file name, not null.
    EXPECT_STREQ(qv::PathFileName(canonical.c_str()), "");
}

TEST_F(NormalizePathTest, NonAsciiNamesSurvive) {
    const std::string name = "\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA \xE2\x82\xAC.vhdx";
    qvtest::WriteWholeFile(File(name), "x");
    const std::string canonical = Normalize(File(name));
    ASSERT_FALSE(canonical.empty());
    EXPECT_STREQ(qv::PathFileName(canonical.c_str()), name.c_str());
}

}  // namespace
