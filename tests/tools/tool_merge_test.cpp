// merge: the parent afterwards reads as the child did, the child's file is
// left as it was, and the child (a changed parent's child) is refused from
// then on; checked against an in-memory model of the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

constexpr uint64_t kMiB = 1 << 20;

class ToolMergeTest : public ToolTest {
protected:
    // A shell line in the temporary directory, with the tool as "$Q".
    CommandResult Shell(const std::string& line) {
#ifdef QV_TOOL_PATH
        return RunCommand("cd " + ShellQuote(dir().string()) + " && Q=" + ShellQuote(QV_TOOL_PATH) +
                          " && " + line);
#else
        (void)line;
        return {};
#endif
    }

    void Put(std::string& model, const std::string& disk, uint64_t offset, const std::string& bytes) {
        WriteAt(File(disk), offset, bytes);
        model.replace(offset, bytes.size(), bytes);
    }
};

TEST_F(ToolMergeTest, ParentReadsAsTheChildDidAndTheChildIsUnchanged) {
    std::string model(40 * kMiB, '\0');
    Ok({"create", "-q", "-s", "40M", "-b", "8M", "base.vhdx"});
    Put(model, "base.vhdx", 0, Pattern(3 * kMiB, 1));
    Put(model, "base.vhdx", 20 * kMiB, Pattern(kMiB, 2));
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    Put(model, "child.vhdx", kMiB + 512, Pattern(4 * kMiB, 3));     // over base data and beyond
    Put(model, "child.vhdx", 39 * kMiB + 100, Pattern(kMiB - 100, 4));  // the last block
    Put(model, "child.vhdx", 20 * kMiB + 4096, Pattern(512, 5));
    ASSERT_TRUE(ReadAll(File("child.vhdx")) == model);
    const std::string child_file = ReadWholeFile(File("child.vhdx"));

    const ToolResult merged = Ok({"merge", "child.vhdx"});
    EXPECT_NE(merged.out.find("Merged 5 blocks (10485760 bytes) of 'child.vhdx' into"),
              std::string::npos)
        << merged.out;
    EXPECT_NE(merged.out.find("'child.vhdx' and any other child of"), std::string::npos)
        << merged.out;
    EXPECT_NE(merged.out.find("no longer match their parent"), std::string::npos) << merged.out;
    EXPECT_TRUE(ReadAll(File("base.vhdx")) == model);
    EXPECT_TRUE(ReadWholeFile(File("child.vhdx")) == child_file);
    EXPECT_EQ(Ok({"check", "base.vhdx"}).exit_code, 0);
    // The base has a new identity: its child is refused, and says why.
    for (const char* command : {"check", "info", "read"}) {
        SCOPED_TRACE(command);
        const ToolResult refused =
            Tool({command, "child.vhdx"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find("its parent disk no longer matches it"), std::string::npos)
            << refused.err;
        // The reason comes first, without the library's lines before it.
        EXPECT_EQ(refused.err.rfind("qvvhdx: 'child.vhdx': this child no longer matches its parent (it "
                                    "was merged, or the parent changed)\nqvvhdx: cannot open",
                                    0),
                  0u)
            << refused.err;
    }
}

// More than one batch of blocks: all of them are read from the child before
// the parent's first write changes its identity.
TEST_F(ToolMergeTest, MergesMoreBlocksThanOneBatchHolds) {
    const uint64_t size = 272 * kMiB;
    Ok({"create", "-q", "-s", std::to_string(size), "-b", "16M", "base.vhdx"});
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    std::string model(size, '\0');
    Put(model, "child.vhdx", 0, Pattern(size, 9));
    Ok({"merge", "-q", "child.vhdx"});
    EXPECT_TRUE(ReadAll(File("base.vhdx")) == model);
    EXPECT_FALSE(std::filesystem::exists(File("base.vhdx.merge-spool")));
}

TEST_F(ToolMergeTest, MergesIntoTheMiddleOfAChainOnly) {
    std::string model(16 * kMiB, '\0');
    Ok({"create", "-q", "-s", "16M", "-b", "1M", "base.vhdx"});
    Put(model, "base.vhdx", 0, Pattern(16 * kMiB, 1));
    Ok({"create", "-q", "--parent", "base.vhdx", "mid.vhdx"});
    Put(model, "mid.vhdx", 2 * kMiB, Pattern(2 * kMiB, 2));
    Ok({"create", "-q", "--parent", "mid.vhdx", "top.vhdx"});
    Put(model, "top.vhdx", 3 * kMiB, Pattern(6 * kMiB, 3));
    const std::string base_file = ReadWholeFile(File("base.vhdx"));

    Ok({"merge", "-q", "top.vhdx"});
    EXPECT_TRUE(ReadAll(File("mid.vhdx")) == model);
    EXPECT_EQ(Tool({"read", "top.vhdx", "-o", File("all.bin")}).exit_code, 1);
    EXPECT_TRUE(ReadWholeFile(File("base.vhdx")) == base_file);
}

TEST_F(ToolMergeTest, RefusesAReadOnlyParentAndADiskWithoutOne) {
    Ok({"create", "-q", "-s", "8M", "base.vhdx"});
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    WriteAt(File("child.vhdx"), 0, Pattern(4096, 1));
    const std::string base_file = ReadWholeFile(File("base.vhdx"));
    std::filesystem::permissions(File("base.vhdx"), std::filesystem::perms::owner_read);
    const ToolResult refused = Tool({"merge", "child.vhdx"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("is read-only"), std::string::npos) << refused.err;
    EXPECT_TRUE(ReadWholeFile(File("base.vhdx")) == base_file);

    const ToolResult no_parent = Tool({"merge", "base.vhdx"});
    EXPECT_EQ(no_parent.exit_code, 1);
    EXPECT_NE(no_parent.err.find("not a differencing disk"), std::string::npos);
}

// A merge whose spool and parent growth do not fit the file system is
// refused before anything changes: the parent as it was, the child still
// opens, no spool left. The small file system is a tmpfs in a mount
// namespace of its own.
TEST_F(ToolMergeTest, RefusesAMergeThatDoesNotFitBeforeAnythingChanges) {
    const std::string unshare = "unshare --user --map-root-user --mount";
    if (Shell(unshare + " sh -c 'mkdir -p probe && mount -t tmpfs -o size=1m tmpfs probe'").exit_code != 0)
        GTEST_SKIP() << "no mount namespace for a small tmpfs here";
    WriteWholeFile(File("data.bin"), Pattern(16 * kMiB, 3));
    // Base and child take about 24 MiB of the 40; the merge needs 16 MiB of
    // spool and 16 MiB of the parent's growth.
    const CommandResult result = Shell(
        "mkdir -p small && Q=\"$Q\" " + unshare +
        " sh -c 'mount -t tmpfs -o size=40m tmpfs small && cd small && "
        "\"$Q\" create -q -s 40M -b 1M base.vhdx && \"$Q\" create -q --parent base.vhdx child.vhdx && "
        "\"$Q\" write child.vhdx -i ../data.bin && cksum base.vhdx > ../before && "
        "\"$Q\" merge child.vhdx; echo \"exit $?\"; cksum base.vhdx | cmp -s - ../before && echo same; "
        "\"$Q\" check child.vhdx > /dev/null && echo child-opens; ls -A'");
    EXPECT_NE(result.output.find("not enough free space for the merge: it needs 33 MiB (17 MiB for "
                                 "'child.vhdx.merge' and up to 16 MiB for the parent's growth)"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("nothing was changed"), std::string::npos) << result.output;
    const size_t status = result.output.find("exit ");
    ASSERT_NE(status, std::string::npos) << result.output;
    EXPECT_EQ(result.output.substr(status), "exit 1\nsame\nchild-opens\nbase.vhdx\nchild.vhdx\n")
        << result.output;
}

// A merge that stops after the parent changed (here: a limit on the size of
// the files the tool may write, met while the parent grows) says that the
// spool holds the data and that running it again finishes; run again, it
// does, and the parent reads as the child did.
TEST_F(ToolMergeTest, AMergeStoppedAfterTheParentChangedSaysHowToFinish) {
    std::string model(40 * kMiB, '\0');
    Ok({"create", "-q", "-s", "40M", "-b", "1M", "base.vhdx"});
    Put(model, "base.vhdx", 0, Pattern(kMiB, 1));
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    Put(model, "child.vhdx", 4 * kMiB, Pattern(12 * kMiB, 2));
    // Room for the 12 MiB spool, not for the parent's 12 new blocks.
    ASSERT_GT(std::filesystem::file_size(File("base.vhdx")), 2 * kMiB);
    const CommandResult stopped = Shell(
        "Q=\"$Q\" bash -c 'trap \"\" XFSZ; ulimit -f " + std::to_string(13 * kMiB / 1024) +
        " && \"$Q\" merge child.vhdx; echo \"exit $?\"'");
    EXPECT_NE(stopped.output.find("exit 1"), std::string::npos) << stopped.output;
    EXPECT_NE(stopped.output.find("'child.vhdx.merge' holds the only copy"), std::string::npos)
        << stopped.output;
    EXPECT_NE(stopped.output.find("run 'qvvhdx merge child.vhdx' again to finish"), std::string::npos)
        << stopped.output;
    ASSERT_TRUE(std::filesystem::exists(File("child.vhdx.merge")));

    const ToolResult finished = Ok({"merge", "child.vhdx"});
    EXPECT_NE(finished.out.find("(finished from the spool)"), std::string::npos) << finished.out;
    EXPECT_FALSE(std::filesystem::exists(File("child.vhdx.merge")));
    EXPECT_TRUE(ReadAll(File("base.vhdx")) == model);
}

}  // namespace
}  // namespace qvtest
