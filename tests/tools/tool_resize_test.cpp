// qvvhdx resize and set-parent as a user runs them: sizes absolute and
// relative, shrinking only when asked, refusals over data and beside a
// child, the smallest safe size in info, and a child pointed at its moved
// parent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tools/json_value.h"
#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// Each resize is judged by reading the size back from the disk, so a refusal must leave the file's
// size as it was besides returning an error code.
class ToolResizeTest : public ToolTest {
protected:
    uint64_t VirtualSize(const std::string& disk) {
        const ToolResult info = Ok({"info", "--output", "json", disk});
        return static_cast<uint64_t>(ParseJson(info.out)["virtual-size"].number);
    }
};

TEST_F(ToolResizeTest, GrowsAndShrinksWithAbsoluteAndRelativeSizes) {
    Ok({"create", "-q", "-s", "64M", "-b", "1M", "disk.vhdx"});
    // The data fills the first 2 MiB exactly, which puts the smallest safe size at 2 MiB.
    std::string model = Pattern(2 * kMiB, 1);
    WriteAt(File("disk.vhdx"), 0, model);
    Ok({"resize", "disk.vhdx", "100M"});
    EXPECT_EQ(VirtualSize("disk.vhdx"), 100 * kMiB);
    // A signed size counts from the current one: 100 MiB + 28 MiB = 128 MiB here, and -64M below
    // gives 64 MiB.
    Ok({"resize", "disk.vhdx", "+28M"});
    EXPECT_EQ(VirtualSize("disk.vhdx"), 128 * kMiB);

    // Smaller only with --shrink, as qemu-img asks.
    const ToolResult refused = Tool({"resize", "disk.vhdx", "-64M"});
    // Code 2 answers a request that is wrong as written; refusals that depend on what the disks
    // hold, as over data below, give 1.
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("use --shrink"), std::string::npos) << refused.err;
    Ok({"resize", "--shrink", "disk.vhdx", "-64M"});
    EXPECT_EQ(VirtualSize("disk.vhdx"), 64 * kMiB);

    // The smallest safe size: the end of the data; below it only with
    // --allow-data-loss.
    const ToolResult info = Ok({"info", "disk.vhdx"});
    EXPECT_NE(info.out.find("smallest safe size: 2 MiB (2097152 bytes)"), std::string::npos) << info.out;
    const ToolResult over = Tool({"resize", "--shrink", "disk.vhdx", "1M"});
    EXPECT_EQ(over.exit_code, 1);
    EXPECT_NE(over.err.find("holds data up to 2 MiB"), std::string::npos) << over.err;
    EXPECT_EQ(VirtualSize("disk.vhdx"), 64 * kMiB);
    // This needs neither a size nor --shrink, and keeps all the data.
    Ok({"resize", "--to-minimum", "disk.vhdx"});
    EXPECT_EQ(VirtualSize("disk.vhdx"), 2 * kMiB);
    EXPECT_TRUE(ReadAll(File("disk.vhdx")) == model);
    const ToolResult lossy = Ok({"resize", "--shrink", "--allow-data-loss", "disk.vhdx", "1M"});
    EXPECT_NE(lossy.err.find("warning: the data from 1 MiB to 2 MiB is dropped"), std::string::npos) << lossy.err;
    // The first of the two data blocks must survive the cut unchanged.
    EXPECT_TRUE(ReadAll(File("disk.vhdx")) == model.substr(0, kMiB));

    // Not a multiple of 512, zero, above VHDX's 64 TiB limit, and not a number. With --shrink
    // given, the two small sizes cannot get code 2 merely for lacking that option.
    for (const char* bad : {"1000", "0", "65T", "twelve"}) {
        const ToolResult result = Tool({"resize", "--shrink", "disk.vhdx", bad});
        EXPECT_EQ(result.exit_code, 2) << bad << ": " << result.err;
    }
    EXPECT_EQ(VirtualSize("disk.vhdx"), kMiB);
}

TEST_F(ToolResizeTest, AChildBesideTheDiskStopsTheResizeUnlessForced) {
    Ok({"create", "-q", "-s", "16M", "base.vhdx"});
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    const ToolResult refused = Tool({"resize", "base.vhdx", "32M"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("'child.vhdx' is a differencing disk made from 'base.vhdx'"), std::string::npos)
        << refused.err;
    EXPECT_EQ(VirtualSize("base.vhdx"), 16 * kMiB);
    // Forcing turns the refusal into a warning, at the price of the child, which can't be opened
    // afterwards.
    const ToolResult forced = Ok({"resize", "--force", "base.vhdx", "32M"});
    EXPECT_NE(forced.err.find("warning: 'child.vhdx' is made from 'base.vhdx'"), std::string::npos) << forced.err;
    EXPECT_EQ(VirtualSize("base.vhdx"), 32 * kMiB);
    EXPECT_NE(Tool({"info", "child.vhdx"}).exit_code, 0) << "the child no longer matches";
}

TEST_F(ToolResizeTest, SetParentFindsAMovedParent) {
    Ok({"create", "-q", "-s", "16M", "base.vhdx"});
    const std::string data = Pattern(kMiB, 3);
    // Only the base is written, so finding this pattern at 4 MiB through the child proves that the
    // new link is followed.
    WriteAt(File("base.vhdx"), 4 * kMiB, data);
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    std::filesystem::create_directory(dir() / "images");
    // Both folder and name change, so the path stored in the child leads nowhere.
    std::filesystem::rename(dir() / "base.vhdx", dir() / "images" / "renamed.vhdx");
    EXPECT_NE(Tool({"info", "child.vhdx"}).exit_code, 0);

    Ok({"set-parent", "child.vhdx", "images/renamed.vhdx"});
    const std::string reads = ReadAll(File("child.vhdx"));
    EXPECT_EQ(reads.substr(4 * kMiB, kMiB), data);

    // The same virtual size as the true parent, so size alone can't be what tells them apart.
    Ok({"create", "-q", "-s", "16M", "other.vhdx"});
    const ToolResult other = Tool({"set-parent", "child.vhdx", "other.vhdx"});
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_NE(other.err.find("is not the disk 'child.vhdx' was made from"), std::string::npos) << other.err;
    Ok({"set-parent", "--force", "child.vhdx", "other.vhdx"});
    // The child holds no data of its own, so it now shows the empty disk's 16 MiB of zeros and the
    // earlier pattern is gone.
    EXPECT_EQ(ReadAll(File("child.vhdx")), std::string(16 * kMiB, '\0'));
}

}  // namespace
}  // namespace qvtest
