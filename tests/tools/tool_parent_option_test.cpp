// --parent: a differencing disk read through the parent the option names
// when its locator no longer finds it, the parent's own parent found from
// that parent's locator; and the option refused where it names no parent
// of the disk.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "support/vhdx_builder.h"
#include "tools/tool_fixture.h"

namespace {

using qvtest::GuidOf;
using qvtest::MakeParentLocator;
using qvtest::ShellQuote;
using qvtest::VhdxBuilder;

constexpr uint64_t kMiB = 1u << 20;

class ToolParentOptionTest : public qvtest::ToolTest {
protected:
    void SetUp() override {
        qvtest::ToolTest::SetUp();
        if (IsSkipped()) return;
        // A chain of three in d/, each level with data of its own; then the
        // parent moves where the child's locator does not lead.
        std::filesystem::create_directories(File("d"));
        std::filesystem::create_directories(File("moved"));
        Ok({"create", "-s", "24M", "-b", "1M", "d/gp.vhdx"});
        WriteAt("d/gp.vhdx", 1 * kMiB, qvtest::Pattern(3 * kMiB, 1));
        Ok({"create", "--parent", "d/gp.vhdx", "d/p.vhdx"});
        WriteAt("d/p.vhdx", 10 * kMiB + 4096, qvtest::Pattern(kMiB, 2));
        Ok({"create", "--parent", "d/p.vhdx", "d/c.vhdx"});
        WriteAt("d/c.vhdx", 3 * kMiB - 512, qvtest::Pattern(4096, 3));
        WriteAt("d/c.vhdx", 23 * kMiB, qvtest::Pattern(kMiB, 4));
        whole_ = ReadAll("d/c.vhdx");
        std::filesystem::rename(File("d/p.vhdx"), File("moved/other.vhdx"));
    }

    std::string whole_;  // what the child reads through its chain
};

TEST_F(ToolParentOptionTest, AChildReadsThroughTheParentThatTheOptionNames) {
    // Without the option the locator finds nothing.
    const qvtest::ToolResult lost = Tool({"read", "d/c.vhdx", "-o", "lost.bin"});
    EXPECT_EQ(lost.exit_code, 1);
    EXPECT_NE(lost.err.find("Cannot find the parent disk"), std::string::npos) << lost.err;

    const std::string info = Ok({"info", "--parent", "moved/other.vhdx", "d/c.vhdx"}).out;
    EXPECT_NE(info.find("  1: moved/other.vhdx\n"), std::string::npos) << info;
    EXPECT_NE(info.find("  2: " + File("d/gp.vhdx") + "\n"), std::string::npos) << info;
    const std::string map = Ok({"map", "--parent", "moved/other.vhdx", "d/c.vhdx"}).out;
    EXPECT_NE(map.find("1      moved/other.vhdx"), std::string::npos) << map;

    Ok({"read", "--parent", "moved/other.vhdx", "d/c.vhdx", "-o", "read.bin"});
    EXPECT_TRUE(qvtest::ReadWholeFile(File("read.bin")) == whole_);
    Ok({"convert", "-O", "raw", "--parent", File("moved/other.vhdx"), "d/c.vhdx", "flat.img"});
    EXPECT_TRUE(qvtest::ReadWholeFile(File("flat.img")) == whole_);
    Ok({"convert", "--parent", "moved/other.vhdx", "d/c.vhdx", "whole.vhdx"});
    if (qvtest::HavePeer("qemu-img")) {
        const qvtest::CommandResult compared = qvtest::RunCommand(
            "qemu-img compare -f raw -F vhdx " + ShellQuote(File("flat.img")) + " " + ShellQuote(File("whole.vhdx")));
        EXPECT_EQ(compared.exit_code, 0) << compared.output;
    }
    // The output is refused where it is the parent that is read.
    const qvtest::ToolResult onto = Tool({"read", "--parent", "moved/other.vhdx", "d/c.vhdx", "-o", "moved/other.vhdx"});
    EXPECT_EQ(onto.exit_code, 1);
    EXPECT_NE(onto.err.find("is the disk 'moved/other.vhdx' that is read"), std::string::npos) << onto.err;
}

// The parent's own parent is looked for beside the parent's real file, as
// the library looks beside the disks it opens by their paths: --parent may
// name a link to the parent.
TEST_F(ToolParentOptionTest, AParentNamedThroughALinkFindsItsParentBesideItsRealFile) {
    // Only the relative path of the parent's locator leads to the
    // grandparent now.
    std::filesystem::rename(File("d/gp.vhdx"), File("moved/gp.vhdx"));
    std::filesystem::create_directories(File("links"));
    std::filesystem::create_symlink("../moved/other.vhdx", File("links/other.vhdx"));
    const std::string grandparent = std::filesystem::canonical(File("moved/gp.vhdx")).string();
    EXPECT_NE(Ok({"info", "links/other.vhdx"}).out.find("  1: " + grandparent + "\n"), std::string::npos);
    const std::string info = Ok({"info", "--parent", "links/other.vhdx", "d/c.vhdx"}).out;
    EXPECT_NE(info.find("  2: " + grandparent + "\n"), std::string::npos) << info;
    Ok({"read", "--parent", "links/other.vhdx", "d/c.vhdx", "-o", "read.bin"});
    EXPECT_TRUE(qvtest::ReadWholeFile(File("read.bin")) == whole_);
}

TEST_F(ToolParentOptionTest, AParentThatIsNotTheDisksOwnIsRefused) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        const char* message;
    } kCases[] = {
        {"another disk", {"read", "--parent", "d/gp.vhdx", "d/c.vhdx", "-o", "x.bin"}, 1,
         "'d/gp.vhdx' (--parent) is not the parent of 'd/c.vhdx'"},
        {"no such file", {"info", "--parent", "moved/none.vhdx", "d/c.vhdx"}, 1,
         "cannot open the parent that --parent names: 'moved/none.vhdx': No such file or directory"},
        {"a disk without a parent", {"map", "--parent", "moved/other.vhdx", "d/gp.vhdx"}, 1,
         "'d/gp.vhdx' has no parent: --parent applies to a differencing disk"},
        {"an empty name", {"info", "--parent=", "d/c.vhdx"}, 2, "--parent needs a path or an NBD URI"},
        {"a raw input", {"convert", "-f", "raw", "--parent", "moved/other.vhdx", "d/c.vhdx", "y.img"}, 2,
         "--parent applies to a VHDX input"},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.name);
        const qvtest::ToolResult result = Tool(test.args);
        EXPECT_EQ(result.exit_code, test.exit_code) << result.err;
        EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(File("x.bin")) && !qvtest::ReadWholeFile(File("x.bin")).empty());
    EXPECT_FALSE(std::filesystem::exists(File("y.img")));
}

// Disks composed byte by byte, so that a parent locator says exactly what
// the test needs; each disk has one block of its own.
class ToolLocatorTest : public qvtest::ToolTest {
protected:
    static std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

    // A disk of identity `self` holding block `block` (1 MiB of `fill`),
    // the child of the disk of identity `parent` at the locator's paths
    // when `parent` is given.
    void Write(const std::string& name, const qv::Guid& self, uint64_t block, uint8_t fill,
               const qv::Guid* parent = nullptr, const std::string& absolute = "",
               const std::string& relative = "") {
        VhdxBuilder builder;
        builder.SetDataWriteGuid(self);
        if (parent) {
            builder.geometry().has_parent = true;
            builder.AddParentLocator(MakeParentLocator(*parent, Wide(absolute), Wide(relative), u""));
        }
        builder.AllocateBlock(block, fill);
        ASSERT_TRUE(builder.WriteTo(File(name)));
    }

    // What a chain of those disks reads: 1 MiB of each fill at its block.
    static std::string Expected(std::initializer_list<std::pair<uint64_t, uint8_t>> blocks) {
        std::string bytes(8 * kMiB, '\0');
        for (const auto& [block, fill] : blocks)
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(block * kMiB), kMiB, static_cast<char>(fill));
        return bytes;
    }

    static constexpr qv::Guid kGrandparent = GuidOf("aaaaaaaa-1111-4222-8333-444444444444");
    static constexpr qv::Guid kParent = GuidOf("bbbbbbbb-1111-4222-8333-444444444444");
    static constexpr qv::Guid kChild = GuidOf("cccccccc-1111-4222-8333-444444444444");
};

// A locator's absolute path is a local path even where its text reads as an
// NBD URI: the bytes of a disk never make the tool connect to a server (or
// to a socket) of their choosing. Here that text leads, from the tool's
// folder, to a local grandparent.
TEST_F(ToolLocatorTest, ALocatorPathThatReadsAsAUriIsALocalPath) {
    const std::string uri = "nbd+unix:///gp.vhdx?socket=gp.sock";
    std::filesystem::create_directories(File("nbd+unix:"));
    Write("nbd+unix:/gp.vhdx?socket=gp.sock", kGrandparent, 0, 0xB0);
    Write("p.vhdx", kParent, 1, 0xC1, &kGrandparent, uri);
    Write("c.vhdx", kChild, 2, 0xD2, &kParent, File("gone/p.vhdx"));
    const qvtest::ToolResult info = Tool({"info", "--parent", "p.vhdx", "c.vhdx"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_EQ(info.err.find("cannot connect"), std::string::npos) << info.err;
    EXPECT_NE(info.out.find("  2: " + uri + "\n"), std::string::npos) << info.out;
    Ok({"read", "--parent", "p.vhdx", "c.vhdx", "-o", "read.bin"});
    EXPECT_TRUE(qvtest::ReadWholeFile(File("read.bin")) == Expected({{0, 0xB0}, {1, 0xC1}, {2, 0xD2}}));
}

// When the parent that --parent names no longer matches its own parent, the
// failure says so, and does not blame the option's parent for not being the
// child's.
TEST_F(ToolParentOptionTest, AParentWhoseOwnParentChangedIsToldAsSuch) {
    std::filesystem::remove(File("d/gp.vhdx"));
    Ok({"create", "-s", "24M", "-b", "1M", "d/gp.vhdx"});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", "--parent", "moved/other.vhdx", "d/c.vhdx"},
          std::vector<std::string>{"read", "--parent", "moved/other.vhdx", "d/c.vhdx", "-o", "x.bin"}}) {
        SCOPED_TRACE(args[0]);
        const qvtest::ToolResult result = Tool(args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err.find("is not the parent of"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("'moved/other.vhdx': this child no longer matches its parent"), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("cannot open 'd/c.vhdx' through the parent that --parent names: cannot open "
                                  "'moved/other.vhdx'"),
                  std::string::npos)
            << result.err;
    }
}

#ifndef _WIN32
// The child opened through the parent the option names is locked as the
// library locks the disks it opens: a program that holds the file with an
// fcntl range lock (as qemu does) keeps the tool out.
TEST_F(ToolParentOptionTest, AChildThatAnotherProgramLocksIsRefused) {
    const int fd = open(File("d/c.vhdx").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &range), 0);
    const qvtest::ToolResult held = Tool({"read", "--parent", "moved/other.vhdx", "d/c.vhdx", "-o", "held.bin"});
    close(fd);
    EXPECT_EQ(held.exit_code, 1);
    EXPECT_NE(held.err.find("another program holds the disk"), std::string::npos) << held.err;
    Ok({"read", "--parent", "moved/other.vhdx", "d/c.vhdx", "-o", "free.bin"});
}
#endif

}  // namespace
