// read and write through the tool against an in-memory model of the disk,
// with ranges that start and end inside sectors.
#include <gtest/gtest.h>

#include <string>

#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

constexpr uint64_t kMiB = 1 << 20;

class ToolTransferTest : public ToolTest {};

TEST_F(ToolTransferTest, WritesAtAnyByteOffsetReadBackAsTheModel) {
    struct Case {
        const char* logical;
        uint64_t sector;
    };
    for (const Case& c : {Case{"512", 512}, Case{"4096", 4096}}) {
        SCOPED_TRACE(c.logical);
        const std::string disk = File(std::string(c.logical) + ".vhdx");
        Ok({"create", "-q", "-s", "24M", "-b", "1M", "--logical", c.logical, "--physical", "4096",
            disk});
        std::string model(24 * kMiB, '\0');
        struct Piece {
            uint64_t offset;
            size_t length;
        };
        const Piece pieces[] = {
            {0, 512},                             // one whole sector
            {c.sector + 7, 100},                  // inside one sector
            {3 * kMiB - 10, 20},                  // across a block boundary
            {5 * kMiB + 1, 9 * kMiB},             // several chunks, both ends ragged
            {24 * kMiB - 3, 3},                   // the disk's last bytes
            {c.sector + 50, 10},                  // over an earlier piece
        };
        uint32_t seed = 1;
        for (const Piece& piece : pieces) {
            const std::string bytes = Pattern(piece.length, seed++);
            WriteAt(disk, piece.offset, bytes);
            model.replace(piece.offset, piece.length, bytes);
        }
        ASSERT_EQ(ReadAll(disk), model);

        // Ranges of read, to a file and to standard output.
        Ok({"read", disk, "--offset", std::to_string(c.sector + 3), "--length", "700", "-o",
            File("part.bin")});
        EXPECT_EQ(ReadWholeFile(File("part.bin")), model.substr(c.sector + 3, 700));
        const ToolResult tail = Ok({"read", disk, "--offset", std::to_string(24 * kMiB - 5)});
        EXPECT_EQ(tail.out, model.substr(24 * kMiB - 5));
        EXPECT_EQ(Ok({"read", disk, "--offset", "24M"}).out, "");

        if (HavePeer("qemu-img") && c.sector == 512) {
            const CommandResult converted = RunCommand("qemu-img convert -f vhdx -O raw " +
                                                       ShellQuote(disk) + " " + ShellQuote(File("q.raw")));
            ASSERT_EQ(converted.exit_code, 0) << converted.output;
            EXPECT_TRUE(ReadWholeFile(File("q.raw")) == model);
        }
    }
}

TEST_F(ToolTransferTest, WriteTakesStandardInputAndSizesWithSuffixes) {
    Ok({"create", "-q", "-s", "8M", "d.vhdx"});
    const std::string bytes = Pattern(5000, 9);
    WriteWholeFile(File("in.bin"), bytes);
    Ok({"write", "d.vhdx", "--offset", "1M"}, File("in.bin"));
    const ToolResult back = Ok({"read", "d.vhdx", "--offset", "1M", "--length", "5000"});
    EXPECT_TRUE(back.out == bytes);
    // The sector's remaining bytes stay zero.
    EXPECT_EQ(Ok({"read", "d.vhdx", "--offset", std::to_string(kMiB + 4000), "--length", "120"}).out,
              bytes.substr(4000, 120));
    const std::string after = Ok({"read", "d.vhdx", "--offset", std::to_string(kMiB + 5000),
                                  "--length", "120"}).out;
    EXPECT_EQ(after, std::string(120, '\0'));
}

}  // namespace
}  // namespace qvtest
