// What a command leaves when it fails or is refused: a write whose input
// does not fit changes nothing, a failed create or convert leaves no file of
// its own and never removes one it did not make, and convert will not copy a
// damaged VHDX as if it were a raw image. Also the small conveniences a new
// user reaches for first: --version, fractional sizes, create -f vhdx and
// info -U on a disk that another program holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvvhdx.h"
#include "tools/json_value.h"
#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

constexpr uint64_t kMiB = 1 << 20;

class ToolLeftoversTest : public ToolTest {
protected:
    JsonValue Info(const std::string& disk) {
        return ParseJson(Ok({"info", "--output", "json", disk}).out);
    }

    // The names in the temporary directory, apart from the tool's own
    // output captures.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            if (name != "tool.stdout" && name != "tool.stderr") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs a shell line in the temporary directory with the tool as $Q.
    CommandResult Shell(const std::string& line) {
#ifdef QV_TOOL_PATH
        return RunCommand("cd " + ShellQuote(dir().string()) + " && Q=" + ShellQuote(QV_TOOL_PATH) +
                          " && " + line);
#else
        (void)line;
        return {};
#endif
    }
};

TEST_F(ToolLeftoversTest, VersionIsTheHeaders) {
    for (const char* flag : {"--version", "-V"}) {
        const ToolResult result = Ok({flag});
        EXPECT_EQ(result.out, std::string("qvvhdx ") + QVVHDX_VERSION + "\n");
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(QVVHDX_VERSION_AT_LEAST(QVVHDX_VERSION_MAJOR, QVVHDX_VERSION_MINOR, 0));
    EXPECT_EQ(std::to_string(QVVHDX_VERSION_MAJOR) + "." + std::to_string(QVVHDX_VERSION_MINOR) +
                  "." + std::to_string(QVVHDX_VERSION_PATCH),
              QVVHDX_VERSION);
}

TEST_F(ToolLeftoversTest, SizesTakeFractionsBeforeAUnit) {
    const struct {
        const char* text;
        uint64_t bytes;
    } accepted[] = {
        {"1.5G", 1536 * kMiB},
        {"3.5M", 3 * kMiB + kMiB / 2},
        {"0.25T", uint64_t{256} << 30},
        {"4096.5K", 4096 * 1024 + 512},
        {"3.0MiB", 3 * kMiB},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.text);
        // qemu-img's spelling of the format is accepted too.
        Ok({"create", "-q", "-f", "vhdx", "-s", c.text, "d.vhdx"});
        EXPECT_EQ(Info(File("d.vhdx"))["virtual-size"].number, static_cast<int64_t>(c.bytes));
        std::filesystem::remove(File("d.vhdx"));
    }
    // No fraction of a byte, no bare point, no format but vhdx.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"create", "-s", "4194304.5", "d.vhdx"},
                                               {"create", "-s", "1.G", "d.vhdx"},
                                               {"create", "-s", ".5G", "d.vhdx"},
                                               {"create", "-s", "1.5.5G", "d.vhdx"},
                                               {"create", "-s", "0.0000000000000000001G", "d.vhdx"},
                                               {"create", "-f", "qcow2", "-s", "8M", "d.vhdx"}}) {
        SCOPED_TRACE(Joined(args));
        EXPECT_EQ(Tool(args).exit_code, 2);
    }
    EXPECT_FALSE(std::filesystem::exists(File("d.vhdx")));
}

// A file longer than the room after the offset is refused whole, however
// far before the end it first crosses; a pipe has what fits written.
TEST_F(ToolLeftoversTest, AFileThatDoesNotFitChangesNothingAPipeWritesWhatFits) {
    Ok({"create", "-q", "-s", "16M", "-b", "1M", "d.vhdx"});
    WriteAt(File("d.vhdx"), 0, Pattern(4096, 7));
    const std::string file_before = ReadWholeFile(File("d.vhdx"));
    WriteWholeFile(File("big.bin"), Pattern(12 * kMiB + 1, 8));
    // A file's length is known before the first write, from -i or as
    // standard input.
    for (const char* line : {"$Q write d.vhdx --offset 4M -i big.bin", "$Q write d.vhdx --offset 4M < big.bin"}) {
        SCOPED_TRACE(line);
        const CommandResult result = Shell(line);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.output.find("reaches past the end"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("nothing was written"), std::string::npos) << result.output;
        EXPECT_TRUE(ReadWholeFile(File("d.vhdx")) == file_before);
    }
    // A pipe is written as it arrives: what fits is written and flushed, and
    // the failure says how much.
    {
        const CommandResult result = Shell("cat big.bin | $Q write d.vhdx --offset 4M");
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.output.find("reaches past the end of 'd.vhdx' (16777216 bytes); its first "
                                     "12582912 bytes were written"),
                  std::string::npos)
            << result.output;
        const std::string all = ReadAll(File("d.vhdx"));
        EXPECT_TRUE(all.substr(4 * kMiB) == ReadWholeFile(File("big.bin")).substr(0, 12 * kMiB));
        EXPECT_TRUE(all.substr(0, 4096) == Pattern(4096, 7));
        EXPECT_EQ(Ok({"check", "d.vhdx"}).exit_code, 0);
    }
    // Exactly the room fits, from a pipe too.
    WriteWholeFile(File("fits.bin"), Pattern(12 * kMiB, 9));
    ASSERT_EQ(Shell("cat fits.bin | $Q write d.vhdx --offset 4M").exit_code, 0);
    const std::string all = ReadAll(File("d.vhdx"));
    EXPECT_TRUE(all.substr(4 * kMiB) == ReadWholeFile(File("fits.bin")));
    EXPECT_TRUE(all.substr(0, 4096) == Pattern(4096, 7));
}

// A piped input of many pieces arrives whole, at an offset inside a sector.
TEST_F(ToolLeftoversTest, LargePipedInputArrivesWhole) {
    Ok({"create", "-q", "-s", "96M", "-b", "1M", "d.vhdx"});
    const std::string data = Pattern(70 * kMiB + 123, 11);
    WriteWholeFile(File("in.bin"), data);
    ASSERT_EQ(Shell("cat in.bin | $Q write d.vhdx --offset 1000").exit_code, 0);
    const std::string all = ReadAll(File("d.vhdx"));
    EXPECT_TRUE(all.substr(1000, data.size()) == data);
    EXPECT_EQ(all.substr(0, 1000), std::string(1000, '\0'));
    EXPECT_EQ(all.substr(1000 + data.size()), std::string(all.size() - 1000 - data.size(), '\0'));
}

TEST_F(ToolLeftoversTest, FailedCreateRemovesOnlyWhatItMade) {
    WriteWholeFile(File("notadisk.vhdx"), std::string(3 * kMiB, 'x'));
    // A parent that does not open: the child is not left behind.
    EXPECT_EQ(Tool({"create", "--parent", "notadisk.vhdx", "child.vhdx"}).exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(File("child.vhdx")));
    // A name that was taken before stays taken, whatever the failed create
    // did to it.
    WriteWholeFile(File("mine.vhdx"), "someone else's file");
    EXPECT_EQ(Tool({"create", "--parent", "notadisk.vhdx", "mine.vhdx"}).exit_code, 1);
    EXPECT_TRUE(std::filesystem::exists(File("mine.vhdx")));
    EXPECT_EQ(Names(), (std::vector<std::string>{"mine.vhdx", "notadisk.vhdx"}));
}

// A VHDX whose file identifier is damaged is not a raw image, unless the
// user says so.
TEST_F(ToolLeftoversTest, ConvertRefusesADamagedVhdxAsRaw) {
    Ok({"create", "-q", "-s", "8M", "-b", "1M", "good.vhdx"});
    WriteAt(File("good.vhdx"), 0, Pattern(64 * 1024, 3));
    std::string bytes = ReadWholeFile(File("good.vhdx"));
    bytes[0] = 'X';
    WriteWholeFile(File("damaged.bin"), bytes);  // the header signatures remain
    std::string no_headers(4 * kMiB, '\0');
    no_headers.replace(0, 8, "Xhdxfile");
    WriteWholeFile(File("named.vhdx"), no_headers);  // only the name says VHDX
    std::string region_only(4 * kMiB, '\0');
    region_only.replace(256 * 1024, 4, "regi");
    WriteWholeFile(File("region.img"), region_only);
    const struct {
        const char* input;
        const char* why;
    } cases[] = {{"damaged.bin", "a VHDX header at offset 65536"},
                 {"named.vhdx", "its name ends in .vhdx"},
                 {"region.img", "a VHDX region table at offset 262144"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const ToolResult refused = Tool({"convert", "-O", "raw", c.input, "out.img"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find(c.why), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("-f raw"), std::string::npos) << refused.err;
        EXPECT_FALSE(std::filesystem::exists(File("out.img")));
        // Said plainly, it is copied as the raw bytes it is.
        Ok({"convert", "-f", "raw", "-O", "raw", c.input, "out.img"});
        EXPECT_TRUE(ReadWholeFile(File("out.img")) == ReadWholeFile(File(c.input)));
        std::filesystem::remove(File("out.img"));
    }
    // A raw image without such marks needs no -f.
    WriteWholeFile(File("plain.img"), Pattern(4 * kMiB, 5));
    Ok({"convert", "-O", "raw", "plain.img", "out.img"});
}

// A convert that fails part-way leaves the output's name as it was and no
// temporary file beside it.
TEST_F(ToolLeftoversTest, FailedConvertKeepsTheOldOutput) {
    Ok({"create", "-q", "-s", "64M", "-b", "1M", "in.vhdx"});
    WriteWholeFile(File("data.bin"), Pattern(40 * kMiB, 4));
    Ok({"write", "in.vhdx", "-i", "data.bin"});
    // Cut the file short: the last blocks the table names are gone.
    const uint64_t size = std::filesystem::file_size(File("in.vhdx"));
    std::filesystem::resize_file(File("in.vhdx"), size - 8 * kMiB);
    WriteWholeFile(File("out.img"), "the old output");
    for (const char* format : {"raw", "vhdx"}) {
        SCOPED_TRACE(format);
        const ToolResult result = Tool({"convert", "--force", "-O", format, "in.vhdx", "out.img"});
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(ReadWholeFile(File("out.img")), "the old output");
        EXPECT_EQ(Names(), (std::vector<std::string>{"data.bin", "in.vhdx", "out.img"}));
    }
}

// A convert whose output's file system fills up part-way ends with the
// system's reason and exit status 1, whichever of its writing threads meets
// the end of the space first (a write through a mapped page must not take
// the process down with SIGBUS), and leaves nothing in the full folder. The
// small file system is a tmpfs in a mount namespace of its own.
TEST_F(ToolLeftoversTest, ConvertIntoAFullFileSystemFailsWithTheReason) {
    const std::string unshare = "unshare --user --map-root-user --mount";
    if (Shell(unshare + " sh -c 'mkdir -p probe && mount -t tmpfs -o size=1m tmpfs probe'").exit_code != 0)
        GTEST_SKIP() << "no mount namespace for a small tmpfs here";
    Ok({"create", "-q", "-s", "40M", "-b", "1M", "in.vhdx"});
    WriteWholeFile(File("data.bin"), Pattern(32 * kMiB, 6));
    Ok({"write", "in.vhdx", "-i", "data.bin"});
    for (const char* format : {"raw", "vhdx"}) {
        SCOPED_TRACE(format);
        const CommandResult result =
            Shell("mkdir -p small && Q=\"$Q\" " + unshare +
                  " sh -c 'mount -t tmpfs -o size=8m tmpfs small && \"$Q\" convert -O " + format +
                  " in.vhdx small/out; echo \"exit $?\"; ls -A small'");
        EXPECT_NE(result.output.find("No space left on device"), std::string::npos) << result.output;
        // The library's Windows number is named as well, where the tool
        // shows it.
        EXPECT_EQ(result.output.find("(system error 112)"), std::string::npos) << result.output;
        // The status, and then nothing: the listing of the folder is empty.
        const size_t status = result.output.find("exit ");
        ASSERT_NE(status, std::string::npos) << result.output;
        EXPECT_EQ(result.output.substr(status), "exit 1\n") << result.output;
    }
}

// The system's part of a message is the text of the errno that failed, also
// where a missing folder became another number than a missing file.
TEST_F(ToolLeftoversTest, SystemTextIsThatOfTheFailure) {
    for (const char* path : {"missing.vhdx", "no-such-folder/missing.vhdx"}) {
        SCOPED_TRACE(path);
        const ToolResult result = Tool({"info", path});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(" : No such file or directory"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Not a directory"), std::string::npos) << result.err;
    }
}

// A failure without a system error has no "error 0 : Success" tail, and the
// tool names the library's own codes.
TEST_F(ToolLeftoversTest, AFailureWithoutASystemErrorEndsWithItsReason) {
    WriteWholeFile(File("empty.vhdx"), "");
    const ToolResult result = Tool({"info", "empty.vhdx"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "qvvhdx: File size is unaligned or zero\n"
                          "qvvhdx: cannot open 'empty.vhdx': error -1392 (the file is damaged)\n");
}

// info -U reads a disk that another program holds open for writing, with a
// warning; without it the lock is honoured.
TEST_F(ToolLeftoversTest, InfoForceShareReadsAHeldDisk) {
    Ok({"create", "-q", "-s", "8M", "d.vhdx"});
    // A write that waits on its input holds the disk open read-write.
    ASSERT_EQ(Shell("mkfifo feed && { sleep 60 > feed 2>/dev/null </dev/null & echo $! > sleeper.pid; } && "
                    "{ $Q write d.vhdx < feed >/dev/null 2>&1 & echo $! > writer.pid; }")
                  .exit_code,
              0);
    // The write opens the disk once the fifo has a writer; wait for its lock
    // by the kernel's list of locks, since a probe that opened the disk
    // itself could take its shared lock first and turn the writer away.
    const CommandResult locked = Shell(
        "for i in $(seq 600); do grep -q \"OFDLCK.*WRITE.*:$(stat -c %i d.vhdx) \" /proc/locks && "
        "exit 0; sleep 0.05; done; exit 1");
    ASSERT_EQ(locked.exit_code, 0) << "the write never held the disk";
    const ToolResult refused = Tool({"info", "d.vhdx"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("cannot open 'd.vhdx': another program holds the disk (open for writing); "
                               "close it first, or read the disk anyway with 'qvvhdx info -U'"),
              std::string::npos)
        << refused.err;
    const ToolResult shared = Tool({"info", "-U", "--output", "json", "d.vhdx"});
    EXPECT_EQ(shared.exit_code, 0) << shared.err;
    EXPECT_EQ(ParseJson(shared.out)["virtual-size"].number, static_cast<int64_t>(8 * kMiB));
    EXPECT_NE(shared.err.find("warning: 'd.vhdx' is opened without locks"), std::string::npos)
        << shared.err;
    Shell("kill $(cat writer.pid) $(cat sleeper.pid)");
}

}  // namespace
}  // namespace qvtest
