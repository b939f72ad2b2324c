// --parent: a differencing disk read through the parent the option names
// when its locator no longer finds it, the parent's own parent found from
// that parent's locator; and the option refused where it names no parent
// of the disk.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "tools/tool_fixture.h"

namespace {

using qvtest::ShellQuote;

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
