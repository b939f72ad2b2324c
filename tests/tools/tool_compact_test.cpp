// qvvhdx compact and what check says about space to give back: a trimmed
// and zeroed base shrinks to what it holds and reads the same (qemu-img
// compare of before and after, vhdiinfo clean), its child made before still
// reads the same through our convert, check points at compact and is quiet
// afterwards; a dry run changes nothing; a fixed disk and a disk another
// program holds are refused with a clear message and left as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "qvvhdx.h"
#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

constexpr uint64_t kMiB = 1 << 20;

class ToolCompactTest : public ToolTest {
protected:
    uint64_t Size(const std::string& name) { return std::filesystem::file_size(File(name)); }
};

TEST_F(ToolCompactTest, ATrimmedBaseShrinksAndItsChildStillReadsTheSame) {
    Ok({"create", "-q", "-s", "64M", "-b", "1M", "base.vhdx"});
    WriteAt(File("base.vhdx"), 0, Pattern(64 * kMiB, 1));
    Ok({"trim", "base.vhdx", "--offset", "8M", "--length", "24M"});
    WriteAt(File("base.vhdx"), 40 * kMiB, std::string(2 * kMiB, '\0'));
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    WriteAt(File("child.vhdx"), 50 * kMiB, Pattern(kMiB, 2));
    Ok({"convert", "-O", "raw", "child.vhdx", "child-before.img"});
    std::filesystem::copy_file(File("base.vhdx"), File("base-before.vhdx"));
    const uint64_t before = Size("base.vhdx");

    const ToolResult check = Ok({"check", "base.vhdx"});
    EXPECT_NE(check.out.find("25165824 bytes (24 MiB) of 'base.vhdx' can be given back; run 'qvvhdx compact "
                             "base.vhdx'"),
              std::string::npos)
        << check.out;
    const ToolResult dry = Ok({"compact", "--zeros", "--dry-run", "base.vhdx"});
    EXPECT_NE(dry.out.find("27262976 bytes (26 MiB) can be given back"), std::string::npos) << dry.out;
    EXPECT_TRUE(ReadWholeFile(File("base.vhdx")) == ReadWholeFile(File("base-before.vhdx")))
        << "a dry run changed the file";

    const ToolResult compact = Ok({"compact", "--zeros", "base.vhdx"});
    EXPECT_NE(compact.out.find("27262976 bytes (26 MiB) given back; the file went from " + std::to_string(before) +
                               " to " + std::to_string(before - 26 * kMiB) + " bytes"),
              std::string::npos)
        << compact.out;
    EXPECT_EQ(Size("base.vhdx"), before - 26 * kMiB);
    const ToolResult after = Ok({"check", "base.vhdx"});
    EXPECT_EQ(after.out.find("can be given back"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("finding"), std::string::npos) << after.out;

    Ok({"convert", "-O", "raw", "child.vhdx", "child-after.img"});
    EXPECT_TRUE(ReadWholeFile(File("child-after.img")) == ReadWholeFile(File("child-before.img")))
        << "the child of the compacted base reads otherwise";
    QV_REQUIRE_PEER("qemu-img");
    CommandResult compare = RunCommand("qemu-img compare -f vhdx -F vhdx " + ShellQuote(File("base-before.vhdx")) +
                                       " " + ShellQuote(File("base.vhdx")));
    EXPECT_EQ(compare.exit_code, 0) << compare.output;
    CommandResult qemu_check = RunCommand("qemu-img check -f vhdx " + ShellQuote(File("base.vhdx")));
    EXPECT_EQ(qemu_check.exit_code, 0) << qemu_check.output;
    QV_REQUIRE_PEER("vhdiinfo");
    CommandResult info = RunCommand("vhdiinfo " + ShellQuote(File("base.vhdx")));
    EXPECT_EQ(info.exit_code, 0) << info.output;
}

TEST_F(ToolCompactTest, RefusalsSayWhyAndChangeNothing) {
    Ok({"create", "-q", "-t", "fixed", "-s", "8M", "fixed.vhdx"});
    Ok({"create", "-q", "-s", "8M", "-b", "1M", "held.vhdx"});
    WriteAt(File("held.vhdx"), 0, Pattern(8 * kMiB, 3));
    Ok({"trim", "held.vhdx", "--offset", "0", "--length", "4M"});
    const std::string fixed = ReadWholeFile(File("fixed.vhdx"));
    const std::string held = ReadWholeFile(File("held.vhdx"));

    ToolResult result = Tool({"compact", "fixed.vhdx"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Cannot compact a fixed disk: its file keeps its full size"), std::string::npos)
        << result.err;
    EXPECT_EQ(Ok({"check", "fixed.vhdx"}).out.find("can be given back"), std::string::npos);

    // Another program holds the disk for writing.
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(QvVhdxOpen(File("held.vhdx").c_str(), &params, &disk).code, 0);
    result = Tool({"compact", "held.vhdx"});
    QvVhdxClose(disk);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("'held.vhdx' is in use by another program"), std::string::npos) << result.err;

    EXPECT_TRUE(ReadWholeFile(File("fixed.vhdx")) == fixed);
    EXPECT_TRUE(ReadWholeFile(File("held.vhdx")) == held);
    // Once it is free, the compaction goes ahead.
    Ok({"compact", "held.vhdx"});
    EXPECT_LT(Size("held.vhdx"), held.size());
    result = Tool({"compact", "--bogus", "held.vhdx"});
    EXPECT_EQ(result.exit_code, 2);
}

}  // namespace
}  // namespace qvtest
