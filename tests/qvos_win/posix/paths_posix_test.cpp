// Paths on POSIX: the canonical form is realpath's, with "/" behind a
// directory, and locator paths written with "\" are read with "/".
#include <gtest/gtest.h>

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

class PosixPathsTest : public qvtest::TempDirTest {};

TEST_F(PosixPathsTest, LinksAreResolved) {
    std::filesystem::create_directory(dir() / "real");
    qvtest::WriteWholeFile(File("real/base.vhdx"), "x");
    std::filesystem::create_directory_symlink("real", dir() / "via");
    std::filesystem::create_symlink("real/base.vhdx", dir() / "alias.vhdx");
    const std::string canonical = std::filesystem::canonical(dir() / "real/base.vhdx").string();
    EXPECT_EQ(Normalize(File("via/base.vhdx")), canonical);
    EXPECT_EQ(Normalize(File("alias.vhdx")), canonical);
    EXPECT_EQ(Normalize(File("via")), std::filesystem::canonical(dir() / "real").string() + "/");
}

TEST_F(PosixPathsTest, RootStaysASingleSeparator) { EXPECT_EQ(Normalize("/"), "/"); }

TEST(PathFromLocator, BackslashesBecomeSlashes) {
    struct Case {
        const char* locator;
        const char* native;
    };
    const Case cases[] = {
        {".\\base.vhdx", "./base.vhdx"},
        {"\\srv\\disks\\base.vhdx", "/srv/disks/base.vhdx"},
        {"/already/posix.vhdx", "/already/posix.vhdx"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char* native = qv::PathFromLocator(c.locator);
        ASSERT_NE(native, nullptr);
        EXPECT_STREQ(native, c.native);
        std::free(native);
    }
    EXPECT_EQ(qv::PathFromLocator(nullptr), nullptr);
}

}  // namespace
