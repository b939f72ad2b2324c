// check on files composed byte by byte: blocks outside the file, on the
// regions, on each other, sector bitmap entries, a short last block.
#include <gtest/gtest.h>

#include <filesystem>

#include <functional>
#include <string>
#include <vector>

#include "support/log_builder.h"
#include "support/vhdx_builder.h"
#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

// Adds nothing to ToolTest; the separate name groups the check tests into a suite of their own.
class ToolCheckTest : public ToolTest {};

// One composed disk and what check has to say about it. An empty problems list means the disk is
// sound, which also decides the exit code the loop expects.
struct CheckCase {
    const char* name;
    // Runs on a fresh builder before the file is written, so it can change geometry, layout and
    // file size as well as table entries.
    std::function<void(VhdxBuilder&)> damage;
    std::vector<const char*> problems;  // each in the output, in order
};

TEST_F(ToolCheckTest, FindsWhatTheOpenDoesNotLookAt) {
    // With the default layout the metadata region starts at 2 MiB and the block table at 3 MiB,
    // and blocks of 1 MiB follow from 4 MiB. The offsets in the expected messages follow from
    // that: block 0 is at 0x400000, block 1 at 0x500000.
    const CheckCase cases[] = {
        {"sound", [](VhdxBuilder& b) { b.AllocateBlock(0, 1), b.AllocateBlock(5, 2); }, {}},
        {"overlapping blocks",
         [](VhdxBuilder& b) {
             b.AllocateBlock(0, 1);
             b.AllocateBlock(1, 2);
             // Block 3 takes the place of block 1.
             b.SetBatEntry(3, qv::kPayloadBlockFullyPresent, b.BlockFileOffset(1));
         },
         {"block 3 at file offset 0x500000 overlaps block 1 at 0x500000"}},
        {"block on the block table",
         [](VhdxBuilder& b) { b.SetBatEntry(2, qv::kPayloadBlockFullyPresent, 3 * kMiB); },
         {"block 2: file offset 0x300000 lies before the end of the block table region (0x400000)"}},
        {"block on the metadata region after the block table",
         [](VhdxBuilder& b) {
             // Swaps the default order of the two regions, so that the metadata lies behind the
             // block table. A block at 3 MiB is then past the table's end and has to be caught by
             // the metadata region's own range, 0x300000 to 0x400000.
             b.layout().bat_offset = 2 * kMiB;
             b.layout().metadata_offset = 3 * kMiB;
             b.AllocateBlock(0, 1);
             b.SetBatEntry(1, qv::kPayloadBlockFullyPresent, 3 * kMiB);
         },
         {"block 1: file offset 0x300000 lies on the metadata region (0x300000 to 0x400000)"}},
        {"block on the header area",
         [](VhdxBuilder& b) { b.SetBatEntry(0, qv::kPayloadBlockFullyPresent, 0); },
         {"block 0: file offset 0x0 lies on the header area (0x0 to 0x100000)"}},
        {"block on the log region",
         [](VhdxBuilder& b) { b.SetBatEntry(0, qv::kPayloadBlockFullyPresent, kMiB); },
         {"block 0: file offset 0x100000 lies on the log region (0x100000 to 0x200000)"}},
        {"block before a block table placed after the blocks",
         [](VhdxBuilder& b) {
             // A block may lie in front of the table as long as it touches no region. This one
             // covers 4 to 5 MiB and the table starts at 6 MiB, so no problem is expected.
             b.geometry().block_size = kMiB;
             b.layout().bat_offset = 6 * kMiB;
             b.SetBatEntry(2, qv::kPayloadBlockFullyPresent, 4 * kMiB);
         },
         {}},
        {"block outside the file",
         [](VhdxBuilder& b) {
             // This block fixes the file size in the message: 4 MiB of regions and one block of 1
             // MiB make 0x500000. The entry for block 4 then points to 64 MiB, which is 0x4000000.
             b.AllocateBlock(0, 1);
             b.SetBatEntry(4, qv::kPayloadBlockFullyPresent, 64 * kMiB);
         },
         {"block 4: file offset 0x4000000 lies outside the file (size 0x500000)"}},
        {"file ends inside the last block",
         [](VhdxBuilder& b) {
             // The block would cover 4 to 6 MiB. Cutting the file at 5 MiB leaves its start inside
             // the file and its second half outside, which is a different message from a block
             // wholly outside.
             b.geometry().block_size = 2 * kMiB;
             b.AllocateBlock(1, 1);
             b.file_size() = 5 * kMiB;
         },
         {"block 1: the file ends at 0x500000, inside the block at 0x400000"}},
        {"sector bitmap entry set",
         [](VhdxBuilder& b) {
             // 64 MiB blocks with 512-byte sectors: chunk ratio 64, so the
             // bitmap entry follows the first 64 block entries.
             b.geometry().virtual_disk_size = 8ull << 30;
             // 8 GiB in blocks of 64 MiB makes 128 blocks, two chunks, so the table runs on past
             // entry 64. The first 64 entries are blocks and entry 64 is the bitmap's. A disk
             // without a parent has no use for it, so any value but 0 is a problem; 4 MiB with
             // state 6 in the low bits reads 0x400006.
             b.geometry().block_size = 64 * kMiB;
             b.SetBatEntry(64, 6, 4 * kMiB);
         },
         {"sector bitmap entry 64 is 0x400006, not 0"}},
        {"undefined and partial states",
         [](VhdxBuilder& b) {
             // An entry keeps its state in the low three bits, so the raw value 4 is state 4 with
             // file offset 0. The second entry has a state the format knows, but one that only a
             // disk with a parent may use.
             b.SetBatEntryRaw(1, 4);
             b.AllocateBlock(2, 1, qv::kPayloadBlockPartiallyPresent);
         },
         {"block 1: undefined state 4", "block 2: partially present"}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        VhdxBuilder builder;
        c.damage(builder);
        const std::string disk = File("d.vhdx");
        ASSERT_TRUE(builder.WriteTo(disk));
        // Taken before the tool runs, to compare the whole file with afterwards.
        const std::string before = ReadWholeFile(disk);

        const ToolResult result = Tool({"check", disk});
        // Exit code 3 means that check ran and found problems; a disk that cannot be opened gives
        // 1 instead.
        EXPECT_EQ(result.exit_code, c.problems.empty() ? 0 : 3) << result.out << result.err;
        // Each search starts where the last match began, so problems printed in another order
        // fail. After a miss the position is npos, and the searches after it fail too.
        size_t at = 0;
        for (const char* problem : c.problems) {
            at = result.out.find(problem, at);
            EXPECT_NE(at, std::string::npos) << problem << "\n" << result.out;
        }
        if (c.problems.empty())
            EXPECT_NE(result.out.find("No problems were found"), std::string::npos) << result.out;
        else
            EXPECT_NE(result.out.find(std::to_string(c.problems.size()) + " problem"),
                      std::string::npos)
                << result.out;
        // check never writes.
        EXPECT_TRUE(ReadWholeFile(disk) == before);
    }
}

// A differencing disk with partially present blocks and their sector bitmap
// is sound; one whose bitmap entry is missing or points outside the file is
// not.
TEST_F(ToolCheckTest, PartiallyPresentBlocksOfAChildNeedTheirBitmap) {
    const qv::Guid base_guid = qvtest::GuidOf("b0000000-1111-4222-8333-444444444444");
    VhdxBuilder base;
    // The child's parent locator carries the same GUID; in VHDX that match ties a child to the
    // state of its parent.
    base.SetDataWriteGuid(base_guid);
    base.AllocateBlock(0, 1);
    ASSERT_TRUE(base.WriteTo(File("base.vhdx")));
    const std::string base_path = File("base.vhdx");
    struct Case {
        const char* name;
        void (*change)(VhdxBuilder&);
        const char* problem;  // null: none
    };
    // Blocks of 1 MiB with 512-byte sectors give a chunk ratio of 4096, so the first bitmap entry
    // has index 4096. A differencing disk's table reaches that entry even when the disk has fewer
    // blocks.
    const Case cases[] = {
        {"bitmap present", [](VhdxBuilder&) {}, nullptr},
        {"bitmap entry missing", [](VhdxBuilder& b) { b.SetBatEntryRaw(4096, 0); },
         "block 2: partially present, but its sector bitmap entry 4096 is not present"},
        {"bitmap past the end", [](VhdxBuilder& b) { b.SetBatEntry(4096, 6, 512 * kMiB); },
         "sector bitmap entry 4096 is 0x20000006: its bitmap lies outside the file"},
        {"bitmap on the metadata", [](VhdxBuilder& b) { b.SetBatEntry(4096, 6, 2 * kMiB); },
         "sector bitmap entry 4096 is 0x200006: its bitmap lies on the metadata region"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VhdxBuilder child;
        child.geometry().has_parent = true;
        child.AddParentLocator(qvtest::MakeParentLocator(
            base_guid, std::u16string(base_path.begin(), base_path.end()), u"", u""));
        child.AllocateBlock(2, 7, qv::kPayloadBlockPartiallyPresent);
        std::vector<uint8_t> bits;
        // A block of 1 MiB holds 2048 sectors, so block 2 starts at sector 4096 of the chunk and
        // the bits start at sector 4101, inside that block.
        qvtest::SetSectorBits(&bits, 2 * 2048 + 5, 100);
        child.AllocateSectorBitmap(0, bits);
        // Applied last, to a child that is complete and sound, so each case breaks the bitmap
        // entry alone.
        c.change(child);
        ASSERT_TRUE(child.WriteTo(File("child.vhdx")));
        const ToolResult result = Tool({"check", "child.vhdx"});
        if (!c.problem) {
            EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
            EXPECT_NE(result.out.find("No problems were found"), std::string::npos) << result.out;
        } else {
            EXPECT_EQ(result.exit_code, 3) << result.out << result.err;
            EXPECT_NE(result.out.find(c.problem), std::string::npos) << result.out;
        }
    }
}

TEST_F(ToolCheckTest, DisksTheToolMakesAreClean) {
    Ok({"create", "-q", "-s", "40M", "-b", "1M", "base.vhdx"});
    // Written before the child is created: a change to the parent's data gives it a new data write
    // GUID, and a child made earlier would no longer match. The 3 MiB from 7 MiB on fill blocks 7
    // to 9.
    WriteAt(File("base.vhdx"), 7 * kMiB, Pattern(3 * kMiB, 1));
    Ok({"create", "-q", "-t", "fixed", "-s", "20M", "-b", "4M", "fixed.vhdx"});
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    WriteAt(File("child.vhdx"), 0, Pattern(5 * kMiB, 2));
    for (const char* disk : {"base.vhdx", "fixed.vhdx", "child.vhdx"}) {
        SCOPED_TRACE(disk);
        const ToolResult result = Ok({"check", disk});
        EXPECT_NE(result.out.find("No problems were found"), std::string::npos) << result.out;
    }
}

// A writer that stopped before it finished leaves updates in the log; the
// table check reads the file as it stands and says that it does.
TEST_F(ToolCheckTest, ALogAWriterLeftIsNamed) {
    VhdxBuilder builder;
    builder.AllocateBlock(0, 0x11);
    // Log entries count only if they carry the log GUID that the header names.
    builder.SetLogGuid(kSampleLogGuid);
    LogEntryBytes entry;
    // The size is taken after the block is allocated, so the entry asks for no more file than
    // there is. Both offsets are equal, so the update doesn't extend the file either.
    entry.flushed_file_offset = builder.Build().size();
    entry.last_file_offset = entry.flushed_file_offset;
    entry.updates = {LogUpdate::Data(builder.BlockFileOffset(0), std::vector<uint8_t>(4096, 7))};
    PlaceLogEntry(&builder, 0, ComposeLogEntry(entry));
    ASSERT_TRUE(builder.WriteTo(File("left.vhdx")));
    const ToolResult left = Ok({"check", "left.vhdx"});
    EXPECT_NE(left.out.find("holds updates its writer left unapplied"), std::string::npos) << left.out;

    // The counterpart: a disk the tool finished itself must not get the note.
    Ok({"create", "-q", "-s", "40M", "-b", "1M", "clean.vhdx"});
    const ToolResult clean = Ok({"check", "clean.vhdx"});
    EXPECT_EQ(clean.out.find("unapplied"), std::string::npos) << clean.out;
}

TEST_F(ToolCheckTest, ADiskThatCannotBeOpenedExitsWithOne) {
    VhdxBuilder builder;
    // VHDX keeps two headers and one valid copy is enough to open the file, so both have to be
    // damaged.
    builder.header(0).damage_checksum = true;
    builder.header(1).damage_checksum = true;
    ASSERT_TRUE(builder.WriteTo(File("d.vhdx")));
    const ToolResult result = Tool({"check", "d.vhdx"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("qvvhdx: "), std::string::npos);
    EXPECT_EQ(Tool({"check", "missing.vhdx"}).exit_code, 1);
}

// A file cut inside its first block: info and map still describe it, and
// warn first that blocks lie past its end; check lists the block. A child of
// such a base warns for the base, at its depth of the chain.
TEST_F(ToolCheckTest, AFileCutShortIsNamedByInfoAndMap) {
    Ok({"create", "-q", "-s", "64M", "-b", "32M", "cut.vhdx"});
    WriteWholeFile(File("data.bin"), Pattern(3 << 20, 1));
    Ok({"write", "cut.vhdx", "-i", "data.bin"});
    Ok({"create", "-q", "--parent", "cut.vhdx", "child.vhdx"});
    // Done after the child is created, while its parent was still whole. 5 MiB keeps the regions
    // at the front, so the file still opens, but ends inside the 32 MiB block that the write
    // allocated.
    std::filesystem::resize_file(File("cut.vhdx"), 5 << 20);
    const std::string warning =
        "qvvhdx: warning: 'cut.vhdx' is cut short: 1 block lies past the end of its file (reads there "
        "fail); 'qvvhdx check cut.vhdx' lists them\n";
    for (const char* command : {"info", "map"}) {
        SCOPED_TRACE(command);
        const ToolResult result = Ok({command, "cut.vhdx"});
        // The exact text, so nothing else may appear on the error stream; for the child only the
        // part on the cut base is compared.
        EXPECT_EQ(result.err, warning);
        const ToolResult child = Ok({command, "child.vhdx"});
        EXPECT_NE(child.err.find("is cut short: 1 block lies past the end of its file"), std::string::npos)
            << child.err;
    }
    // The same file that info and map accept with a warning counts as a problem for check.
    const ToolResult checked = Tool({"check", "cut.vhdx"});
    EXPECT_EQ(checked.exit_code, 3);
    EXPECT_NE(checked.out.find("block 0: the file ends at 0x500000"), std::string::npos) << checked.out;
    // A sound disk gets no warning.
    Ok({"create", "-q", "-s", "64M", "sound.vhdx"});
    Ok({"write", "sound.vhdx", "-i", "data.bin"});
    EXPECT_EQ(Ok({"info", "sound.vhdx"}).err, "");
}

}  // namespace
}  // namespace qvtest
