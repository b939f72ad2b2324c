// trim, and what discards and unfinished sessions mean for check and merge:
// a child's trimmed range hides its parent, check shows unreferenced space
// as a finding and not as a problem, merge carries zeros into the parent
// and finishes from its spool when it was stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "frame/disk.h"
#include "support/log_recorder.h"
#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

constexpr uint64_t kMiB = 1 << 20;

class ToolTrimTest : public ToolTest {
protected:
    void Put(std::string& model, const std::string& disk, uint64_t offset, const std::string& bytes) {
        WriteAt(File(disk), offset, bytes);
        model.replace(offset, bytes.size(), bytes);
    }
};

TEST_F(ToolTrimTest, ATrimmedRangeOfAChildReadsAsZerosAndTheBaseStays) {
    std::string model(16 * kMiB, '\0');
    Ok({"create", "-q", "-s", "16M", "-b", "1M", "base.vhdx"});
    Put(model, "base.vhdx", 0, Pattern(16 * kMiB, 1));
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    Put(model, "child.vhdx", 4 * kMiB, Pattern(4 * kMiB, 2));
    const std::string base_file = ReadWholeFile(File("base.vhdx"));

    // Whole child blocks (2 MiB) over the base's data, and a piece of a
    // block the child holds; a piece of a block it lacks keeps the base.
    Ok({"trim", "child.vhdx", "--offset", "0", "--length", "2M"});
    model.replace(0, 2 * kMiB, std::string(2 * kMiB, '\0'));
    Ok({"trim", "child.vhdx", "--offset", "5M", "--length", "4096"});
    model.replace(5 * kMiB, 4096, std::string(4096, '\0'));
    Ok({"trim", "child.vhdx", "--offset", "10M", "--length", "4096"});
    EXPECT_TRUE(ReadAll(File("child.vhdx")) == model);
    // --zero makes a piece of a block the child lacks read as zeros too.
    Ok({"trim", "child.vhdx", "--offset", "11M", "--length", "8192", "--zero"});
    model.replace(11 * kMiB, 8192, std::string(8192, '\0'));
    EXPECT_TRUE(ReadAll(File("child.vhdx")) == model);
    EXPECT_TRUE(ReadWholeFile(File("base.vhdx")) == base_file);

    const ToolResult map = Ok({"map", "--output", "json", "child.vhdx"});
    EXPECT_EQ(map.out.find("\"start\": 0,"), std::string::npos) << "trimmed blocks are no data\n"
                                                               << map.out;
    EXPECT_EQ(Ok({"check", "child.vhdx"}).exit_code, 0);
}

TEST_F(ToolTrimTest, RefusesBadRangesAndReadOnlyFiles) {
    Ok({"create", "-q", "-s", "8M", "d.vhdx"});
    struct Bad {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const Bad cases[] = {
        {{"trim", "d.vhdx", "--offset", "100", "--length", "512"}, 2, "whole sectors"},
        {{"trim", "d.vhdx", "--offset", "0", "--length", "700"}, 2, "whole sectors"},
        {{"trim", "d.vhdx", "--offset", "9M"}, 1, "lies past the end"},
        {{"trim", "d.vhdx", "--offset", "7M", "--length", "2M"}, 1, "reaches past the end"},
    };
    for (const Bad& c : cases) {
        const ToolResult result = Tool(c.args);
        EXPECT_EQ(result.exit_code, c.code) << Joined(c.args);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << Joined(c.args) << "\n" << result.err;
    }
    std::filesystem::permissions(File("d.vhdx"), std::filesystem::perms::owner_read);
    const ToolResult refused = Tool({"trim", "d.vhdx"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("is read-only"), std::string::npos) << refused.err;
}

// A session that allocated blocks and ended without writing its table back
// leaves space no entry references: check names it and still exits 0.
TEST_F(ToolTrimTest, CheckShowsSpaceOfAnUnflushedSessionAsAFinding) {
    Ok({"create", "-q", "-s", "16M", "-b", "1M", "d.vhdx"});
    WriteAt(File("d.vhdx"), 0, Pattern(kMiB, 1));
    EXPECT_EQ(Ok({"check", "d.vhdx"}).out.find("finding"), std::string::npos);
    {
        LogRecorder log;
        QvVhdxOpenParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.log_sink = log.sink();
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(File("d.vhdx").c_str(), &params, &disk).code, 0);
        const std::string bytes = Pattern(2 * kMiB, 2);
        std::string copy = bytes;
        ASSERT_EQ(QvVhdxWrite(disk, copy.data(), 4 * kMiB, copy.size()).code, 0);
        qv::ReleaseDisk(disk);  // as a killed process would: no flush
    }
    const ToolResult check = Ok({"check", "d.vhdx"});
    EXPECT_NE(check.out.find("finding: 2097152 bytes at file offset"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("No problems were found"), std::string::npos) << check.out;
}

TEST_F(ToolTrimTest, MergeCarriesAChildsZerosIntoItsParent) {
    std::string model(16 * kMiB, '\0');
    Ok({"create", "-q", "-s", "16M", "-b", "4M", "base.vhdx"});
    Put(model, "base.vhdx", 0, Pattern(16 * kMiB, 1));
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    Put(model, "child.vhdx", 8 * kMiB + 512, Pattern(4096, 2));
    // A whole child block of 2 MiB is half of a base block of 4 MiB.
    Ok({"trim", "child.vhdx", "--offset", "2M", "--length", "2M"});
    model.replace(2 * kMiB, 2 * kMiB, std::string(2 * kMiB, '\0'));
    ASSERT_TRUE(ReadAll(File("child.vhdx")) == model);

    Ok({"merge", "-q", "child.vhdx"});
    EXPECT_TRUE(ReadAll(File("base.vhdx")) == model);
    EXPECT_FALSE(std::filesystem::exists(File("child.vhdx.merge"))) << "the spool is removed";
    EXPECT_EQ(Ok({"check", "base.vhdx"}).exit_code, 0);
}

// A merge killed halfway through writing the parent (here by the file size
// limit, when the parent grows past it) leaves its spool; the next run
// finishes the merge from there.
TEST_F(ToolTrimTest, AKilledMergeIsFinishedByTheNextRun) {
#if defined(QV_TOOL_PATH) && !defined(_WIN32)
    std::string model(16 * kMiB, '\0');
    Ok({"create", "-q", "-s", "16M", "-b", "1M", "base.vhdx"});
    Put(model, "base.vhdx", 0, Pattern(6 * kMiB, 1));
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    Put(model, "child.vhdx", 3 * kMiB, Pattern(5 * kMiB, 2));
    Ok({"trim", "child.vhdx", "--offset", "0", "--length", "2M"});
    model.replace(0, 2 * kMiB, std::string(2 * kMiB, '\0'));
    const uint64_t base_size = std::filesystem::file_size(File("base.vhdx"));
    // Room for the spool and one more block of the parent, not for two.
    const uint64_t limit_kib = (base_size + kMiB) / 1024;
    const CommandResult killed = RunCommand("cd " + ShellQuote(dir().string()) + " && ulimit -f " +
                                            std::to_string(limit_kib) + " && " +
                                            ShellQuote(QV_TOOL_PATH) + " merge child.vhdx");
    EXPECT_NE(killed.exit_code, 0) << killed.output;
    ASSERT_TRUE(std::filesystem::exists(File("child.vhdx.merge"))) << killed.output;
    EXPECT_FALSE(ReadAll(File("base.vhdx")) == model) << "the killed merge did not stop halfway";

    const ToolResult finished = Ok({"merge", "child.vhdx"});
    EXPECT_NE(finished.out.find("Merged 3 blocks (6291456 bytes)"), std::string::npos) << finished.out;
    EXPECT_TRUE(ReadAll(File("base.vhdx")) == model);
    EXPECT_FALSE(std::filesystem::exists(File("child.vhdx.merge")));
    EXPECT_EQ(Ok({"check", "base.vhdx"}).exit_code, 0);
#endif
}

}  // namespace
}  // namespace qvtest
