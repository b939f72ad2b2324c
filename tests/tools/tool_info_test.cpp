// create, info, dump and map through the tool, checked against what the
// library and qemu-img say about the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "tools/json_value.h"
#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

// Runs create, info, map and dump of the tool on small disks and compares what they print with
// sizes worked out by hand, with qemu-img, or with the library's own log. A typical test creates a
// disk or a chain, writes patterns at chosen offsets so that known blocks become allocated, then
// reads the result back through InfoJson, MapJson or ReadAll. Order matters within a test: writes
// to a base come before the child is created on it, and the expected depths count from 0 at the
// disk named on the command line.
constexpr uint64_t kMiB = 1 << 20;

class ToolInfoTest : public ToolTest {
protected:
    // Uses EXPECT because gtest's ASSERT macros only compile in functions returning void. After
    // unparsable output the caller therefore still goes on, and the raw text is in the failure
    // message.
    JsonValue InfoJson(const std::string& disk) {
        const ToolResult result = Ok({"info", "--output", "json", disk});
        JsonValue info = ParseJson(result.out);
        EXPECT_TRUE(info.valid()) << result.out;
        return info;
    }
    // Callers index the returned array, so they check its size with ASSERT first.
    JsonValue MapJson(const std::string& disk) {
        const ToolResult result = Ok({"map", "--output", "json", disk});
        JsonValue map = ParseJson(result.out);
        EXPECT_EQ(map.kind, JsonValue::Kind::kArray) << result.out;
        return map;
    }
};

// The options leave out the command and the file name, which the loop adds. The other fields are
// expected results in bytes, so block_size is what the disk ends up with, not always what was
// asked for.
struct CreateCase {
    std::vector<std::string> options;
    const char* type;
    uint64_t virtual_size;
    uint64_t block_size;
    uint64_t logical;
    uint64_t physical;
};

TEST_F(ToolInfoTest, CreateMakesWhatInfoAndQemuImgReport) {
    // Rows without -b expect 32 MiB blocks, save the small fixed one, and rows without sector
    // options expect 512 logical and 4096 physical. 5000K is 5120000 bytes, a size that is no
    // whole number of MiB. The ull suffixes matter, as 10 << 30 would overflow an int.
    const CreateCase cases[] = {
        {{"-s", "64M"}, "dynamic", 64 * kMiB, 32 * kMiB, 512, 4096},
        {{"-t", "dynamic", "-s", "10G", "-b", "1M"}, "dynamic", 10ull << 30, kMiB, 512, 4096},
        {{"-t", "fixed", "-s", "40M", "-b", "8M"}, "fixed", 40 * kMiB, 8 * kMiB, 512, 4096},
        {{"--type=dynamic", "--size=64T", "--block-size=256M"}, "dynamic", 64ull << 40, 256 * kMiB,
         512, 4096},
        {{"-s", "3M", "--logical", "4096", "--physical", "4096", "-b", "2M"}, "dynamic", 3 * kMiB,
         2 * kMiB, 4096, 4096},
        {{"-s", "5000K", "--physical", "512"}, "dynamic", 5000 * 1024, 32 * kMiB, 512, 512},
        // A fixed disk below 32 MiB gets 2 MiB blocks whatever was asked.
        {{"-t", "fixed", "-s", "16M"}, "fixed", 16 * kMiB, 2 * kMiB, 512, 4096},
    };
    // Gives each case its own file name, so no create meets the disk of an earlier row.
    int n = 0;
    for (const CreateCase& c : cases) {
        const std::string disk = File(std::to_string(n++) + ".vhdx");
        SCOPED_TRACE(Joined(c.options));
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(disk);
        const ToolResult created = Ok(args);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(created.out.rfind("Formatting '" + disk + "', type=" + c.type, 0), 0u)
            << created.out;
        EXPECT_NE(created.out.find(", block_size=" + std::to_string(c.block_size / kMiB) + " MiB,"),
                  std::string::npos)
            << created.out;

        const JsonValue info = InfoJson(disk);
        EXPECT_EQ(info["type"].string, c.type);
        EXPECT_EQ(info["format"].string, "vhdx");
        EXPECT_EQ(info["virtual-size"].number, static_cast<int64_t>(c.virtual_size));
        EXPECT_EQ(info["block-size"].number, static_cast<int64_t>(c.block_size));
        EXPECT_EQ(info["logical-sector-size"].number, static_cast<int64_t>(c.logical));
        EXPECT_EQ(info["physical-sector-size"].number, static_cast<int64_t>(c.physical));
        // Rounds up, since a partly used last block still counts: 3 MiB in 2 MiB blocks gives 2,
        // and 5000K in 32 MiB blocks gives 1.
        const int64_t blocks = static_cast<int64_t>((c.virtual_size + c.block_size - 1) / c.block_size);
        EXPECT_EQ(info["total-blocks"].number, blocks);
        // A fixed disk has its blocks allocated from creation, a new dynamic one has none. The 40
        // MiB fixed disk with 8 MiB blocks must show 5 blocks and 41943040 allocated bytes.
        const int64_t allocated = std::string(c.type) == "fixed" ? blocks : 0;
        EXPECT_EQ(info["allocated-blocks"].number, allocated);
        EXPECT_EQ(info["allocated-bytes"].number, allocated * static_cast<int64_t>(c.block_size));
        EXPECT_EQ(info["file-size"].number,
                  static_cast<int64_t>(std::filesystem::file_size(PathFromUtf8(disk))));
        EXPECT_EQ(info["identity"].string.size(), 38u);
        EXPECT_EQ(info["chain"].kind, JsonValue::Kind::kArray);
        // A disk without a parent still prints the chain, as an empty array rather than a missing
        // key.
        EXPECT_TRUE(info["chain"].array.empty());
        EXPECT_EQ(info["filename"].string, disk);

        // qemu-img reads VHDX disks with 512-byte logical sectors only.
        if (HavePeer("qemu-img") && c.logical == 512) {
            const CommandResult qemu = RunCommand("qemu-img info --output=json " + ShellQuote(disk));
            ASSERT_EQ(qemu.exit_code, 0) << qemu.output;
            const JsonValue theirs = ParseJson(qemu.output);
            EXPECT_EQ(theirs["virtual-size"].number, static_cast<int64_t>(c.virtual_size));
            EXPECT_EQ(theirs["cluster-size"].number, static_cast<int64_t>(c.block_size));
        }
    }
    // Stands after the loop so that the checks that need no qemu-img have already run for each
    // case.
    QV_REQUIRE_PEER("qemu-img");
}

TEST_F(ToolInfoTest, CreateShowsTheTypeTheEnvironmentChose) {
#ifndef _WIN32  // the tool's tests run on Linux only
    ASSERT_EQ(setenv("QV_VHDX_FIXED", "Yes", 1), 0);
#endif
    // No -t is given, so the type is left to the variable, which the tool inherits from this
    // process.
    const ToolResult created = Tool({"create", "-s", "8M", "d.vhdx"});
#ifndef _WIN32
    // Unset before the ASSERT below, which returns on failure and would otherwise leave the
    // variable set for later tests in this process.
    unsetenv("QV_VHDX_FIXED");
#endif
    ASSERT_EQ(created.exit_code, 0) << created.err;
    // 8 MiB is 8388608 bytes, and a fixed disk this small gets 2 MiB blocks.
    EXPECT_EQ(created.out.rfind("Formatting 'd.vhdx', type=fixed, size=8388608 (8 MiB), "
                                "block_size=2 MiB,",
                                0),
              0u)
        << created.out;
    // The variable is gone by now, so the type shown here comes from the file.
    EXPECT_EQ(InfoJson("d.vhdx")["type"].string, "fixed");
}

TEST_F(ToolInfoTest, SizeMayFollowTheFileNameAndQuietPrintsNothing) {
    const ToolResult result = Ok({"create", "-q", "d.vhdx", "10G"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(InfoJson("d.vhdx")["virtual-size"].number, 10ll << 30);
}

// A base and its child in sibling folders, moved together into another
// folder: info and map of the child, named from the tool's directory, show
// the base where it lies now, found through the relative path.
TEST_F(ToolInfoTest, MovedChainShowsTheParentWhereItWasFound) {
    std::filesystem::create_directories(dir() / "vm" / "base");
    std::filesystem::create_directories(dir() / "vm" / "kids");
    Ok({"create", "-q", "-s", "8M", "-b", "1M", "vm/base/p.vhdx"});
    // Only the base gets data, so whatever the child reads later must have come through the link.
    WriteAt(File("vm/base/p.vhdx"), 0, Pattern(4096, 1));
    Ok({"create", "-q", "--parent", "vm/base/p.vhdx", "vm/kids/c.vhdx"});
    std::filesystem::create_directories(dir() / "newdir");
    // Both folders move in one rename: the way from child to base stays the same, while paths that
    // lead through the old place stop working.
    std::filesystem::rename(dir() / "vm", dir() / "newdir" / "vm");
    // A disk of the same name where the old relative reading would look.
    Ok({"create", "-q", "-s", "8M", "p.vhdx"});

    // canonical throws for a path that does not exist, so it can be called only after the rename.
    const std::string moved_base =
        std::filesystem::canonical(dir() / "newdir" / "vm" / "base" / "p.vhdx").string();
    const JsonValue child = InfoJson("newdir/vm/kids/c.vhdx");
    ASSERT_EQ(child["chain"].array.size(), 1u);
    EXPECT_EQ(child["chain"][0]["filename"].string, moved_base);
    const JsonValue map = MapJson("newdir/vm/kids/c.vhdx");
    ASSERT_EQ(map.array.size(), 1u);
    EXPECT_EQ(map[0]["filename"].string, moved_base);
    // The disk of the same name made above is empty, so picking it as the parent would give zeros
    // here.
    EXPECT_EQ(ReadAll("newdir/vm/kids/c.vhdx").substr(0, 4096), Pattern(4096, 1));
}

// The main job: a dynamic disk with data, a child with its own data, then
// info and map of the child.
TEST_F(ToolInfoTest, ChildInfoShowsTheChainAndMapShowsWhichLevelHoldsWhat) {
    Ok({"create", "-s", "64M", "-b", "1M", "base.vhdx"});
    WriteAt(File("base.vhdx"), 0, Pattern(4096, 1));
    WriteAt(File("base.vhdx"), 5 * kMiB, Pattern(4096, 2));
    Ok({"create", "--parent", "base.vhdx", "child.vhdx"});
    // The child's blocks are 2 MiB: this one covers 4 to 6 MiB and so hides
    // the parent's block at 5 MiB.
    WriteAt(File("child.vhdx"), 4 * kMiB + 512, Pattern(1000, 3));

    const JsonValue base = InfoJson("base.vhdx");
    const JsonValue child = InfoJson("child.vhdx");
    EXPECT_EQ(child["type"].string, "differencing");
    EXPECT_EQ(child["virtual-size"].number, 64ll * kMiB);
    // The child was created without -b and does not take over the base's 1 MiB blocks. 64 MiB in 2
    // MiB blocks makes the 32 total blocks below.
    EXPECT_EQ(child["block-size"].number, 2ll * kMiB);
    EXPECT_EQ(child["allocated-blocks"].number, 1);
    EXPECT_EQ(child["total-blocks"].number, 32);
    ASSERT_EQ(child["chain"].array.size(), 1u);
    const JsonValue& parent = child["chain"][0];
    EXPECT_EQ(parent["depth"].number, 1);
    // Joining with dir() works for either form of name: a relative one is resolved there, and an
    // absolute one replaces dir() altogether.
    EXPECT_EQ(std::filesystem::canonical(dir() / parent["filename"].string),
              std::filesystem::canonical(File("base.vhdx")));
    EXPECT_EQ(parent["type"].string, "dynamic");
    EXPECT_EQ(parent["identity"].string, base["identity"].string);
    // The linkage is the parent identity the child goes by, so it must equal what the base reports
    // of itself.
    EXPECT_EQ(parent["linkage"].string, base["identity"].string);
    EXPECT_EQ(parent["allocated-blocks"].number, 2);
    EXPECT_NE(child["identity"].string, base["identity"].string);

    const ToolResult human = Ok({"info", "child.vhdx"});
    EXPECT_NE(human.out.find("type: differencing\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("parent chain:\n  1: "), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("identity: " + base["identity"].string), std::string::npos);

    const JsonValue map = MapJson("child.vhdx");
    // The message is evaluated only on failure, so the second map run costs nothing when the size
    // is right.
    ASSERT_EQ(map.array.size(), 2u) << Ok({"map", "child.vhdx"}).out;
    // The base holds blocks at 0 and 5 MiB, but only the first shows at depth 1. The second lies
    // inside the child's block from 4 to 6 MiB, which is reported whole at depth 0.
    EXPECT_EQ(map[0]["start"].number, 0);
    EXPECT_EQ(map[0]["length"].number, 1ll * kMiB);
    EXPECT_EQ(map[0]["depth"].number, 1);
    EXPECT_EQ(map[0]["filename"].string, parent["filename"].string);
    EXPECT_EQ(map[1]["start"].number, 4ll * kMiB);
    EXPECT_EQ(map[1]["length"].number, 2ll * kMiB);
    EXPECT_EQ(map[1]["depth"].number, 0);
    EXPECT_EQ(map[1]["filename"].string, "child.vhdx");

    const ToolResult map_human = Ok({"map", "child.vhdx"});
    // 0x400000 is 4 MiB and 0x200000 is 2 MiB. The column padding is part of the match, so a
    // change of widths fails here.
    EXPECT_NE(map_human.out.find("0x400000            0x200000            0      child.vhdx"),
              std::string::npos)
        << map_human.out;
}

TEST_F(ToolInfoTest, MapOfAThreeLevelChainJoinsNeighboursOfOneLevel) {
    Ok({"create", "-q", "-s", "32M", "-b", "4M", "base.vhdx"});
    // A write of 512 bytes allocates its whole block, so the ranges noted beside these writes are
    // blocks, 4 MiB in the base and 2 MiB in the children.
    WriteAt(File("base.vhdx"), 0, Pattern(512, 1));           // [0, 4M)
    WriteAt(File("base.vhdx"), 8 * kMiB, Pattern(512, 2));    // [8M, 12M)
    Ok({"create", "-q", "--parent", "base.vhdx", "mid.vhdx"});
    WriteAt(File("mid.vhdx"), 2 * kMiB, Pattern(512, 3));     // [2M, 4M)
    WriteAt(File("mid.vhdx"), 12 * kMiB, Pattern(512, 4));    // [12M, 14M)
    Ok({"create", "-q", "--parent", "mid.vhdx", "top.vhdx"});
    WriteAt(File("top.vhdx"), 30 * kMiB, Pattern(512, 5));    // [30M, 32M)

    const JsonValue top = InfoJson("top.vhdx");
    ASSERT_EQ(top["chain"].array.size(), 2u);
    // The chain lists the nearest parent first, so index 1 is the base at depth 2.
    EXPECT_EQ(top["chain"][1]["depth"].number, 2);
    EXPECT_EQ(top["chain"][1]["identity"].string, InfoJson("base.vhdx")["identity"].string);

    struct Expected {
        int64_t start, length, depth;
    };
    // The base's [0, 4M) is cut to 2 MiB by mid's block at 2M. Its [8M, 12M) spans two of top's 2
    // MiB blocks and must come out as one entry, while mid's block at 12M touches it but stays
    // apart because the depth differs.
    const Expected expected[] = {
        {0, 2 * kMiB, 2},         {2 * kMiB, 2 * kMiB, 1}, {8 * kMiB, 4 * kMiB, 2},
        {12 * kMiB, 2 * kMiB, 1}, {30 * kMiB, 2 * kMiB, 0},
    };
    const JsonValue map = MapJson("top.vhdx");
    // An ASSERT, since the loop below indexes both arrays up to this size.
    ASSERT_EQ(map.array.size(), std::size(expected)) << Ok({"map", "top.vhdx"}).out;
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(map[i]["start"].number, expected[i].start);
        EXPECT_EQ(map[i]["length"].number, expected[i].length);
        EXPECT_EQ(map[i]["depth"].number, expected[i].depth);
    }
    // What map calls unallocated reads as zeros, and the rest as written.
    const std::string all = ReadAll(File("top.vhdx"));
    EXPECT_EQ(all.substr(4 * kMiB, 4 * kMiB), std::string(4 * kMiB, '\0'));
    EXPECT_EQ(all.substr(12 * kMiB, 512), Pattern(512, 4));
}

TEST_F(ToolInfoTest, DumpPrintsTheLibrarysDumpLineForLine) {
    Ok({"create", "-q", "-s", "16M", "-b", "1M", "base.vhdx"});
    WriteAt(File("base.vhdx"), 3 * kMiB, Pattern(4096, 1));
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    WriteAt(File("child.vhdx"), 0, Pattern(4096, 2));

    // The same open, made here through the library.
    const std::filesystem::path here = std::filesystem::current_path();
    // The library must be given the same relative name as the tool, so the working directory has
    // to be the one the tool runs in.
    std::filesystem::current_path(dir());
    LogRecorder log;
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = 1;
    params.dump = 1;
    params.log_sink = log.sink();
    QvVhdxDisk* disk = nullptr;
    const QvVhdxStatus status = QvVhdxOpen("child.vhdx", &params, &disk);
    // The working directory belongs to the whole process, so it is put back before an ASSERT can
    // leave the test.
    std::filesystem::current_path(here);
    ASSERT_EQ(status.code, 0);
    QvVhdxClose(disk);
    std::string expected;
    // Only the info level lines count as the dump, each ended by a newline as the tool prints
    // them.
    for (const std::string& line : log.At(QVVHDX_LEVEL_INFO)) expected += line + "\n";

    const ToolResult dump = Ok({"dump", "child.vhdx"});
    EXPECT_EQ(dump.out, expected);
    EXPECT_EQ(dump.err, "");
    EXPECT_NE(dump.out.find("****************Recursing into parent disk..."), std::string::npos);
    // The child was written only at 0, so a block at 3 MiB can come only from the base's part of
    // the dump.
    EXPECT_NE(dump.out.find("Virtual DiskOffset 3MiB at Physical FileOffset"), std::string::npos);

    // A file that fails to open is dumped up to the failure.
    std::string broken = ReadWholeFile(File("base.vhdx"));
    // A VHDX has two headers, at 64 KiB and 128 KiB, and one good header is enough to open it.
    // Both signatures are therefore spoiled, in a copy that leaves the base as it was.
    broken[64 * 1024] ^= 1;  // first header's signature
    broken[128 * 1024] ^= 1;
    WriteWholeFile(File("broken.vhdx"), broken);
    const ToolResult failed = Tool({"dump", "broken.vhdx"});
    EXPECT_EQ(failed.exit_code, 1);
    // The heading on stdout shows that dumping had begun before the open failed, and the reason
    // goes to stderr.
    EXPECT_EQ(failed.out.rfind("====HEADER\n", 0), 0u) << failed.out;
    EXPECT_NE(failed.err.find("qvvhdx: "), std::string::npos);
}

}  // namespace
}  // namespace qvtest
