// How much of the host's space a disk's file takes: a dynamic disk's new
// blocks take only the room of what is written into them, and --preallocate
// (create and convert) reserves every block at once, as a fixed disk is
// reserved. Sizes are the file system's allocated bytes (st_blocks).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/json_value.h"
#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

constexpr uint64_t kMiB = 1 << 20;

class ToolSpaceTest : public ToolTest {
protected:
    JsonValue Info(const std::string& disk) { return ParseJson(Ok({"info", "--output", "json", disk}).out); }
    uint64_t FileSize(const std::string& name) { return std::filesystem::file_size(PathFromUtf8(File(name))); }
    void QemuCheck(const std::string& name) {
        if (!HavePeer("qemu-img")) return;
        const CommandResult result = RunCommand("qemu-img check -f vhdx " + ShellQuote(File(name)));
        EXPECT_EQ(result.exit_code, 0) << result.output;
    }
};

TEST_F(ToolSpaceTest, NewBlocksOfADynamicDiskTakeOnlyTheRoomOfTheirData) {
    Ok({"create", "-s", "256M", "-b", "32M", "dyn.vhdx"});
    const uint64_t empty_allocated = AllocatedBytes(File("dyn.vhdx"));
    const uint64_t empty_size = FileSize("dyn.vhdx");
    std::string model(256 * kMiB, '\0');
    // Two new blocks with a few KiB each, one of them written twice.
    const struct {
        uint64_t offset;
        size_t length;
        uint32_t seed;
    } kWrites[] = {{64 * kMiB + 4096, 8192, 1}, {200 * kMiB, 4096, 2}, {64 * kMiB + 4096, 4096, 3}};
    for (const auto& write : kWrites) {
        const std::string bytes = Pattern(write.length, write.seed);
        WriteAt("dyn.vhdx", write.offset, bytes);
        model.replace(write.offset, bytes.size(), bytes);
    }
    // The file grew by two blocks, but the file system holds little more
    // than the written bytes and the changed table page.
    EXPECT_EQ(FileSize("dyn.vhdx"), empty_size + 2 * 32 * kMiB);
    EXPECT_LT(AllocatedBytes(File("dyn.vhdx")), empty_allocated + 2 * kMiB);
    EXPECT_EQ(Info("dyn.vhdx")["allocated-blocks"].number, 2);
    EXPECT_TRUE(ReadAll("dyn.vhdx") == model);
    EXPECT_EQ(Ok({"check", "dyn.vhdx"}).exit_code, 0);
    QemuCheck("dyn.vhdx");
}

// A new dynamic disk's table and metadata take room only where they are
// written: a 64 GiB disk (a 2 MiB table) is no larger on the host than
// qemu-img's.
TEST_F(ToolSpaceTest, AnEmptyDynamicDiskTakesNoMoreRoomThanQemuImgs) {
    Ok({"create", "-s", "64G", "empty.vhdx"});
    EXPECT_LT(AllocatedBytes(File("empty.vhdx")), 2 * kMiB);
    if (!HavePeer("qemu-img")) return;
    const CommandResult made = RunCommand("qemu-img create -q -f vhdx " + ShellQuote(File("theirs.vhdx")) + " 64G");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    EXPECT_LE(AllocatedBytes(File("empty.vhdx")), AllocatedBytes(File("theirs.vhdx")));
    QemuCheck("empty.vhdx");
}

TEST_F(ToolSpaceTest, PreallocateReservesEveryBlockOfADynamicDisk) {
    Ok({"create", "--preallocate", "-s", "64M", "-b", "8M", "pre.vhdx"});
    const JsonValue info = Info("pre.vhdx");
    EXPECT_EQ(info["type"].string, "dynamic");
    EXPECT_EQ(info["allocated-blocks"].number, 8);
    const uint64_t size = FileSize("pre.vhdx");
    EXPECT_GE(size, 64 * kMiB);
    EXPECT_GE(AllocatedBytes(File("pre.vhdx")), 64 * kMiB);
    // It reads as zeros, and a write finds its block in place: the file
    // does not grow.
    std::string model(64 * kMiB, '\0');
    EXPECT_TRUE(ReadAll("pre.vhdx") == model);
    const std::string bytes = Pattern(4096, 7);
    WriteAt("pre.vhdx", 40 * kMiB, bytes);
    model.replace(40 * kMiB, bytes.size(), bytes);
    EXPECT_EQ(FileSize("pre.vhdx"), size);
    EXPECT_TRUE(ReadAll("pre.vhdx") == model);
    EXPECT_EQ(Ok({"check", "pre.vhdx"}).exit_code, 0);
    QemuCheck("pre.vhdx");
}

TEST_F(ToolSpaceTest, PreallocateIsRefusedWhereItCannotApply) {
    Ok({"create", "-s", "8M", "base.vhdx"});
    const ToolResult diff = Tool({"create", "--preallocate", "--parent", "base.vhdx", "child.vhdx"});
    EXPECT_EQ(diff.exit_code, 2);
    EXPECT_NE(diff.err.find("--preallocate does not apply to a differencing disk"), std::string::npos)
        << diff.err;
    EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(File("child.vhdx"))));
    const ToolResult raw = Tool({"convert", "--preallocate", "-O", "raw", "base.vhdx", "out.img"});
    EXPECT_EQ(raw.exit_code, 2);
    EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(File("out.img"))));
}

TEST_F(ToolSpaceTest, ConvertWithPreallocateGivesAReservedDynamicCopy) {
    std::string content(48 * kMiB, '\0');
    content.replace(5 * kMiB, 1 * kMiB, Pattern(kMiB, 4));
    {
        std::ofstream out(PathFromUtf8(File("in.img")), std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    Ok({"convert", "-b", "4M", "in.img", "small.vhdx"});
    Ok({"convert", "--preallocate", "-b", "4M", "in.img", "full.vhdx"});
    EXPECT_EQ(Info("small.vhdx")["allocated-blocks"].number, 1);
    EXPECT_EQ(Info("full.vhdx")["allocated-blocks"].number, 12);
    EXPECT_EQ(Info("full.vhdx")["type"].string, "dynamic");
    EXPECT_LT(AllocatedBytes(File("small.vhdx")), 8 * kMiB);
    EXPECT_GE(AllocatedBytes(File("full.vhdx")), 48 * kMiB);
    EXPECT_TRUE(ReadAll("small.vhdx") == content);
    EXPECT_TRUE(ReadAll("full.vhdx") == content);
    QemuCheck("full.vhdx");
}

}  // namespace
}  // namespace qvtest
