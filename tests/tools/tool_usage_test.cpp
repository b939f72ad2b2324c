// The tool's command line: help, wrong usage (exit 2), failures (exit 1),
// and where messages go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

class ToolUsageTest : public ToolTest {};

// Checks the general help's list and then, for each command named here, that its own help goes to
// standard output alone and that `-h` prints the same text as `--help`.
TEST_F(ToolUsageTest, EveryCommandHasHelp) {
    const ToolResult list = Ok({"--help"});
    for (const char* command :
         {"create", "info", "dump", "check", "map", "read", "write", "convert", "merge"}) {
        SCOPED_TRACE(command);
        const std::string name(command);
        // The newline, two spaces and trailing space tie the match to the start of an entry, so a
        // command merely mentioned in another's description does not count.
        EXPECT_NE(list.out.find("\n  " + name + " "), std::string::npos);
        const ToolResult help = Ok({command, "--help"});
        // rfind with position 0 can match only at the very start, so this is a prefix test; text
        // found further on gives npos and fails.
        EXPECT_EQ(help.out.rfind("Usage: qvvhdx " + name, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(Tool({command, "-h"}).out, help.out);
    }
}

struct UsageCase {
    std::vector<std::string> args;
    const char* message;  // part of the first line on standard error
};

// Input files such as a.vhdx are not created here. Opening a missing file ends with 1, as the next
// test shows, so exit code 2 also tells that the arguments were judged before the file was opened.
TEST_F(ToolUsageTest, WrongUsageExitsWithTwo) {
    // 4000001 lies above the 3M minimum (3145728) but leaves 257 bytes after 7812 whole sectors,
    // so only the sector rule can refuse it. A block size of 512M is a power of two and still gets
    // the same message as 3M, so that message covers a range limit too.
    const UsageCase cases[] = {
        {{}, "Usage: qvvhdx COMMAND"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"create"}, "missing operand: FILE"},
        {{"create", "d.vhdx"}, "missing size"},
        {{"create", "-s", "12Q", "d.vhdx"}, "invalid size for --size: '12Q'"},
        {{"create", "-s", "-5", "d.vhdx"}, "invalid size for --size: '-5'"},
        {{"create", "-s", "8M", "d.vhdx", "8M"}, "the size is given twice"},
        {{"create", "-t", "sparse", "-s", "8M", "d.vhdx"}, "invalid value for --type"},
        {{"create", "-s", "8M", "-b", "3M", "d.vhdx"}, "power of two"},
        {{"create", "-s", "8M", "-b", "512M", "d.vhdx"}, "power of two"},
        {{"create", "-s", "2M", "d.vhdx"}, "from 3M to 64T"},
        {{"create", "-s", "65T", "d.vhdx"}, "from 3M to 64T"},
        {{"create", "-s", "4000001", "d.vhdx"}, "whole number of 512-byte sectors"},
        {{"create", "--logical", "1024", "-s", "8M", "d.vhdx"}, "invalid value for --logical"},
        {{"create", "--logical", "4096", "--physical", "512", "-s", "8M", "d.vhdx"},
         "not be below"},
        {{"create", "-t", "diff", "d.vhdx"}, "needs --parent"},
        {{"create", "--parent", "p.vhdx", "-s", "8M", "d.vhdx"}, "--size does not apply"},
        {{"create", "-t", "fixed", "--parent", "p.vhdx", "d.vhdx"}, "--parent needs -t diff"},
        {{"create", "-s"}, "option '-s' needs a value"},
        {{"info"}, "missing operand: FILE"},
        {{"info", "a.vhdx", "b.vhdx"}, "unexpected operand 'b.vhdx'"},
        {{"info", "--output", "xml", "a.vhdx"}, "invalid value for --output"},
        {{"info", "--verbose=yes", "a.vhdx"}, "takes no value"},
        {{"map", "--output=yaml", "a.vhdx"}, "invalid value for --output"},
        {{"dump"}, "missing operand"},
        {{"check", "--repair", "a.vhdx"}, "unknown option '--repair'"},
        {{"read", "a.vhdx", "--offset", "1X"}, "invalid size for --offset"},
        {{"read", "a.vhdx", "--length"}, "needs a value"},
        {{"write", "a.vhdx", "b.bin"}, "unexpected operand 'b.bin'"},
        {{"convert", "a.img"}, "missing operand: IN OUT"},
        {{"convert", "-O", "qcow2", "a.img", "b"}, "invalid value for --output-format"},
        {{"convert", "-O", "raw", "-t", "fixed", "a.img", "b"}, "VHDX output only"},
        {{"convert", "-b", "5M", "a.img", "b.vhdx"}, "power of two"},
        {{"merge"}, "missing operand: CHILD"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const ToolResult result = Tool(c.args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // Standard output may carry a disk's data, as with `read`, so usage messages have to stay
        // out of it.
        EXPECT_EQ(result.out, "");
    }
    // Nothing was created by any of them.
    EXPECT_FALSE(std::filesystem::exists(File("d.vhdx")));
    EXPECT_FALSE(std::filesystem::exists(File("b.vhdx")));
}

// These command lines are well formed; the files or ranges they name make them fail, which is what
// separates exit code 1 from 2.
TEST_F(ToolUsageTest, FailuresExitWithOneAndNameTheProgram) {
    // The 4 MiB length matters to a write case below: at offset 6M of an 8 MiB disk it starts
    // inside but would end at 10M, past the end.
    WriteWholeFile(File("text.txt"), std::string(4 << 20, 'x'));
    Ok({"create", "-q", "-s", "8M", "d.vhdx"});
    Ok({"create", "-q", "--parent", "d.vhdx", "c.vhdx"});
    const std::vector<std::vector<std::string>> cases = {
        {"info", "missing.vhdx"},
        {"info", "text.txt"},
        {"dump", "text.txt"},
        {"map", "missing.vhdx"},
        {"check", "text.txt"},
        {"read", "d.vhdx", "--offset", "8M", "--length", "1"},
        {"read", "d.vhdx", "--offset", "9M"},
        {"write", "d.vhdx", "--offset", "9M", "-i", "text.txt"},
        {"write", "d.vhdx", "--offset", "6M", "-i", "text.txt"},
        {"write", "d.vhdx", "-i", "missing.bin"},
        {"convert", "missing.img", "out.vhdx"},
        {"convert", "-f", "vhdx", "text.txt", "out.img"},
        // An output on the disk that is read, or on its parent, would
        // destroy the input.
        {"convert", "-O", "raw", "c.vhdx", "d.vhdx"},
        {"convert", "-O", "raw", "c.vhdx", "./c.vhdx"},
        {"read", "c.vhdx", "-o", "d.vhdx"},
        {"read", "d.vhdx", "--output=./d.vhdx"},
        {"merge", "d.vhdx"},
        {"create", "--parent", "missing.vhdx", "child.vhdx"},
        {"create", "-s", "8M", "no-such-dir/d.vhdx"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(Joined(args));
        const ToolResult result = Tool(args);
        EXPECT_EQ(result.exit_code, 1);
        // With no output the loop below would have no line to look at and would pass, so an empty
        // message has to stop the test here.
        ASSERT_FALSE(result.err.empty());
        // Every line on standard error is the program's own.
        size_t start = 0;
        while (start < result.err.size()) {
            const size_t end = result.err.find('\n', start);
            EXPECT_EQ(result.err.compare(start, 8, "qvvhdx: "), 0)
                << result.err.substr(start, end - start);
            // A last line without a newline gives npos, and npos + 1 would wrap to 0 and start
            // over without end, so that case jumps to the end of the text.
            start = end == std::string::npos ? result.err.size() : end + 1;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(File("child.vhdx")));
    // The failed writes changed nothing.
    EXPECT_EQ(ReadAll(File("d.vhdx")), std::string(8 << 20, '\0'));
    // The child holds no data of its own, so these zeros come through its parent; a changed
    // identity of d.vhdx would make this read fail.
    EXPECT_EQ(ReadAll(File("c.vhdx")), std::string(8 << 20, '\0'));
}

TEST_F(ToolUsageTest, LibraryErrorsReachStandardErrorAndInformationDoesNot) {
    Ok({"create", "-q", "-s", "8M", "d.vhdx"});
    // A successful command prints no library line anywhere.
    const ToolResult info = Ok({"info", "d.vhdx"});
    EXPECT_EQ(info.err, "");
    EXPECT_EQ(info.out.find("===="), std::string::npos);
    // A failing open passes on the library's own message at level 2.
    const ToolResult missing = Tool({"info", "missing.vhdx"});
    EXPECT_NE(missing.err.find("qvvhdx: Cannot open disk's file in read-only mode"),
              std::string::npos)
        << missing.err;
    // Sizes take binary suffixes and a trailing B or iB.
    Ok({"create", "-q", "-s", "3MiB", "-b", "1024K", "small.vhdx"});
    // 3MiB is 3 * 1048576 = 3145728 bytes, the smallest size create accepts, and 1024K is 1048576
    // bytes, reported as 1 MiB.
    const ToolResult small = Ok({"info", "small.vhdx"});
    EXPECT_NE(small.out.find("virtual size: 3 MiB (3145728 bytes)"), std::string::npos);
    EXPECT_NE(small.out.find("block size: 1 MiB (1048576 bytes)"), std::string::npos);
}

TEST_F(ToolUsageTest, WriteRefusesAFileWithoutWritePermission) {
    Ok({"create", "-q", "-s", "8M", "d.vhdx"});
    const std::string before = ReadWholeFile(File("d.vhdx"));
    // permissions() replaces the whole mode by default, so naming only read bits takes the owner's
    // write permission away.
    std::filesystem::permissions(File("d.vhdx"), std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
    WriteWholeFile(File("data.bin"), Pattern(4096, 1));
    const ToolResult result = Tool({"write", "d.vhdx", "-i", "data.bin"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("'d.vhdx' is read-only"), std::string::npos) << result.err;
    // Compares the raw file and not the disk's contents, so a change to its headers or tables
    // would show as well.
    EXPECT_EQ(ReadWholeFile(File("d.vhdx")), before);
    // Reading it still works.
    EXPECT_EQ(ReadAll(File("d.vhdx")), std::string(8 << 20, '\0'));
}

}  // namespace
}  // namespace qvtest
