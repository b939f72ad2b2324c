// Paths on POSIX: the canonical form is realpath's, with "/" behind a
// directory, and locator paths written with "\" are read with "/".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qvos_win/paths.h"
#include "support/temp_dir.h"

namespace {

// For paths that must normalize: a failure is recorded with its path and gives "", and the test
// goes on. The free is harmless then, as freeing null does nothing.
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
    // The target "real" is relative, so it is looked up from the folder that holds the link and
    // not from the current directory.
    std::filesystem::create_directory_symlink("real", dir() / "via");
    std::filesystem::create_symlink("real/base.vhdx", dir() / "alias.vhdx");
    // The expected text comes from the file system and not from dir(), because the temporary
    // folder may itself lie behind a link.
    const std::string canonical = std::filesystem::canonical(dir() / "real/base.vhdx").string();
    EXPECT_EQ(Normalize(File("via/base.vhdx")), canonical);
    EXPECT_EQ(Normalize(File("alias.vhdx")), canonical);
    // canonical() gives a directory without a closing "/", so it is added here; the link must come
    // out as its target folder.
    EXPECT_EQ(Normalize(File("via")), std::filesystem::canonical(dir() / "real").string() + "/");
}

// The root already ends with the separator that directories get, so adding one without a check
// would give "//".
TEST_F(PosixPathsTest, RootStaysASingleSeparator) { EXPECT_EQ(Normalize("/"), "/"); }

TEST(PathFromLocator, BackslashesBecomeSlashes) {
    struct Case {
        const char* locator;
        const char* native;
    };
    // The first byte decides. "\srv\disks" and ".\base" do not begin with "/" and have their
    // backslashes replaced, while a path that begins with "/" is kept byte for byte.
    const Case cases[] = {
        {".\\base.vhdx", "./base.vhdx"},
        {"\\srv\\disks\\base.vhdx", "/srv/disks/base.vhdx"},
        {"/already/posix.vhdx", "/already/posix.vhdx"},
        // An absolute POSIX path comes from a POSIX writer: its "\" is a byte
        // of a name.
        {"/vm/odd\\name/p.vhdx", "/vm/odd\\name/p.vhdx"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // The result is a new block that the caller frees, even for "" and for text that needs no
        // change. A null locator gives null.
        char* native = qv::PathFromLocator(c.locator);
        ASSERT_NE(native, nullptr);
        EXPECT_STREQ(native, c.native);
        std::free(native);
    }
    EXPECT_EQ(qv::PathFromLocator(nullptr), nullptr);
}

// Text in, text out (null: no relative path).
std::string Relative(const char* from, const char* to) {
    char* result = nullptr;
    QvVhdxStatus status = qv::RelativePathBetween(from, to, &result);
    EXPECT_EQ(status.code, 0) << from << " -> " << to;
    std::string text = result ? result : "<none>";
    std::free(result);
    return text;
}

TEST(RelativePathBetween, FromTheChildsFolderWithBackslashes) {
    struct Case {
        const char* from;
        const char* to;
        const char* relative;
    };
    // The file name of "from" is dropped and the shared folders are skipped. From /vm/children to
    // /vm/base/p.vhdx only /vm is shared, so one ".." leaves children and "base\p.vhdx" follows.
    // With nothing to climb the text begins with ".\". A "\" in a folder of "from" does no harm,
    // since that folder is left by ".." and its name is not written.
    const Case cases[] = {
        {"/vm/c.vhdx", "/vm/p.vhdx", ".\\p.vhdx"},
        {"/vm/children/c.vhdx", "/vm/base/p.vhdx", "..\\base\\p.vhdx"},
        {"/vm/c.vhdx", "/vm/base/deeper/p.vhdx", ".\\base\\deeper\\p.vhdx"},
        {"/a/b/c/d/c.vhdx", "/p.vhdx", "..\\..\\..\\..\\p.vhdx"},
        {"/c.vhdx", "/p.vhdx", ".\\p.vhdx"},
        {"/vm/ab/c.vhdx", "/vm/abc/p.vhdx", "..\\abc\\p.vhdx"},  // names, not prefixes
        {"/vm/Base/c.vhdx", "/vm/base/p.vhdx", "..\\base\\p.vhdx"},  // case counts here
        // A name holding "\" would read back as two: no relative path.
        {"/vm/c.vhdx", "/vm/odd\\name/p.vhdx", "<none>"},
        {"/vm/odd\\name/c.vhdx", "/vm/p.vhdx", "..\\p.vhdx"},
        {"relative/c.vhdx", "/vm/p.vhdx", "<none>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Relative(c.from, c.to), c.relative) << c.from;
}

std::string Resolve(const char* base, const char* relative, int32_t expected_code = 0) {
    char* result = nullptr;
    QvVhdxStatus status = qv::ResolveBesideFile(base, relative, &result);
    EXPECT_EQ(status.code, expected_code) << base << " + " << relative;
    std::string text = result ? result : "<none>";
    std::free(result);
    return text;
}

TEST(ResolveBesideFile, ComponentsApplyToTheFolder) {
    struct Case {
        const char* base;
        const char* relative;
        const char* resolved;
    };
    // The components are applied to the folder of the base file, and empty ones and "." are
    // skipped. From /vm one ".." reaches "/", and a second one fails instead of staying at the
    // root, even if later components would lead down again.
    const Case cases[] = {
        {"/vm/children/c.vhdx", "../base/p.vhdx", "/vm/base/p.vhdx"},
        {"/vm/c.vhdx", "./p.vhdx", "/vm/p.vhdx"},
        {"/vm/c.vhdx", "p.vhdx", "/vm/p.vhdx"},
        {"/vm/c.vhdx", ".//sub//.//p.vhdx", "/vm/sub/p.vhdx"},
        {"/vm/c.vhdx", "../../../../x/../p.vhdx", "<none>"},
        {"/vm/c.vhdx", "../p.vhdx", "/p.vhdx"},
        {"/c.vhdx", "../p.vhdx", "<none>"},
        {"/vm/c.vhdx", "/elsewhere/p.vhdx", "/elsewhere/p.vhdx"},  // stands as it is
        {"/vm/c.vhdx", "..", "/"},
        {"/vm/c.vhdx", "a\\b.vhdx", "/vm/a\\b.vhdx"},  // a byte of the name here
        {"/vm/c.vhdx", "C:p.vhdx", "/vm/C:p.vhdx"},  // no drives: an ordinary name
    };
    for (const Case& c : cases) {
        const bool climbs = std::string(c.resolved) == "<none>";
        EXPECT_EQ(Resolve(c.base, c.relative, climbs ? -2 : 0), c.resolved) << c.relative;
    }
    char* result = nullptr;
    // Called directly because Resolve does not show the system error. Climbing above the root is
    // 3, path not found, behind the same -2 that a missing file gives.
    QvVhdxStatus status = qv::ResolveBesideFile("/c.vhdx", "../p.vhdx", &result);
    EXPECT_EQ(status.system_error, 3u);
    EXPECT_EQ(result, nullptr);
    // The base must be absolute; otherwise the call is refused as an invalid argument.
    EXPECT_EQ(qv::ResolveBesideFile("no-root.vhdx", "p.vhdx", &result).code, -87);
}

}  // namespace
