// convert in both directions, compared byte for byte with qemu-img's convert
// of the same input; sparse outputs; the progress bar.
#include <gtest/gtest.h>

#ifdef __linux__
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/vfs.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "support/vhdx_builder.h"
#include "tools/json_value.h"
#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kImageSize = 48 * kMiB;

class ToolConvertTest : public ToolTest {
protected:
    // A 48 MiB raw image: data in a few places, 4 MiB of written zeros, holes
    // elsewhere. Returns its content.
    std::string MakeRawImage(const std::string& path) {
        std::string content(kImageSize, '\0');
        auto put = [&](uint64_t offset, const std::string& bytes) {
            content.replace(offset, bytes.size(), bytes);
        };
        put(0, Pattern(64 * 1024, 1));
        put(10 * kMiB + 4096, Pattern(3 * kMiB, 2));
        put(kImageSize - 512, Pattern(512, 3));
        std::ofstream out(PathFromUtf8(path), std::ios::binary);
        out.write(content.data(), 64 * 1024);
        out.seekp(static_cast<std::streamoff>(10 * kMiB + 4096));
        out.write(content.data() + 10 * kMiB + 4096, 3 * kMiB);
        out.seekp(static_cast<std::streamoff>(20 * kMiB));
        out.write(content.data() + 20 * kMiB, 4 * kMiB);  // zeros, but allocated
        out.seekp(static_cast<std::streamoff>(kImageSize - 512));
        out.write(content.data() + kImageSize - 512, 512);
        return content;
    }

    JsonValue Info(const std::string& disk) { return ParseJson(Ok({"info", "--output", "json", disk}).out); }

    void QemuImg(const std::string& arguments) {
        const CommandResult result = RunCommand("qemu-img " + arguments);
        ASSERT_EQ(result.exit_code, 0) << arguments << "\n" << result.output;
    }
};

TEST_F(ToolConvertTest, RawToVhdxMatchesQemuImgAndStaysSparse) {
    QV_REQUIRE_PEER("qemu-img");
    const std::string content = MakeRawImage(File("in.img"));
    Ok({"convert", "-b", "1M", "in.img", "ours.vhdx"});
    QemuImg("convert -f raw -O vhdx " + ShellQuote(File("in.img")) + " " + ShellQuote(File("theirs.vhdx")));

    // Both outputs hold the same virtual disk, byte for byte.
    QemuImg("convert -f vhdx -O raw " + ShellQuote(File("ours.vhdx")) + " " + ShellQuote(File("ours.raw")));
    QemuImg("convert -f vhdx -O raw " + ShellQuote(File("theirs.vhdx")) + " " + ShellQuote(File("theirs.raw")));
    const std::string ours = ReadWholeFile(File("ours.raw"));
    EXPECT_TRUE(ours == ReadWholeFile(File("theirs.raw")));
    EXPECT_TRUE(ours == content);
    QemuImg("compare -f vhdx -F vhdx " + ShellQuote(File("ours.vhdx")) + " " + ShellQuote(File("theirs.vhdx")));

    // Only the blocks with data were written: 0, 10 to 13 and 47.
    const JsonValue info = Info("ours.vhdx");
    EXPECT_EQ(info["type"].string, "dynamic");
    EXPECT_EQ(info["virtual-size"].number, static_cast<int64_t>(kImageSize));
    EXPECT_EQ(info["allocated-blocks"].number, 6);
    EXPECT_EQ(info["logical-sector-size"].number, 512);
    EXPECT_EQ(Ok({"check", "ours.vhdx"}).exit_code, 0);
}

TEST_F(ToolConvertTest, VhdxToRawMatchesQemuImgByteForByte) {
    QV_REQUIRE_PEER("qemu-img");
    const std::string content = MakeRawImage(File("in.img"));
    // One input made by qemu-img, one by the tool.
    QemuImg("convert -f raw -O vhdx " + ShellQuote(File("in.img")) + " " + ShellQuote(File("q.vhdx")));
    Ok({"convert", "-O", "vhdx", "-b", "2M", "in.img", "t.vhdx"});
    for (const char* input : {"q.vhdx", "t.vhdx"}) {
        SCOPED_TRACE(input);
        Ok({"convert", "--force", "-O", "raw", input, "ours.raw"});
        QemuImg("convert -f vhdx -O raw " + ShellQuote(File(input)) + " " + ShellQuote(File("theirs.raw")));
        const std::string ours = ReadWholeFile(File("ours.raw"));
        EXPECT_EQ(ours.size(), kImageSize);
        EXPECT_TRUE(ours == ReadWholeFile(File("theirs.raw")));
        EXPECT_TRUE(ours == content);
        // A sparse file: about the 3 MiB of data are allocated, not 48 MiB.
        EXPECT_LT(AllocatedBytes(File("ours.raw")), 8 * kMiB);
    }
}

TEST_F(ToolConvertTest, FixedOutputsChainsAndPaddedRawInputs) {
    const std::string content = MakeRawImage(File("in.img"));
    Ok({"convert", "-t", "fixed", "-b", "8M", "in.img", "fixed.vhdx"});
    const JsonValue fixed = Info("fixed.vhdx");
    EXPECT_EQ(fixed["type"].string, "fixed");
    EXPECT_EQ(fixed["block-size"].number, 8ll * kMiB);
    EXPECT_TRUE(ReadAll(File("fixed.vhdx")) == content);

    // A chain comes out flat, as the child reads; VHDX to VHDX keeps the
    // input's block size unless told otherwise.
    Ok({"convert", "-b", "4M", "in.img", "base.vhdx"});
    Ok({"create", "-q", "--parent", "base.vhdx", "child.vhdx"});
    WriteAt(File("child.vhdx"), 30 * kMiB + 100, Pattern(kMiB, 7));
    const std::string child = ReadAll(File("child.vhdx"));
    Ok({"convert", "-O", "raw", "child.vhdx", "flat.img"});
    EXPECT_TRUE(ReadWholeFile(File("flat.img")) == child);
    Ok({"convert", "child.vhdx", "flat.vhdx"});
    const JsonValue flat = Info("flat.vhdx");
    EXPECT_EQ(flat["type"].string, "dynamic");
    EXPECT_EQ(flat["block-size"].number, 2ll * kMiB);
    EXPECT_TRUE(flat["chain"].array.empty());
    EXPECT_TRUE(ReadAll(File("flat.vhdx")) == child);

    // A raw image that ends inside a sector is padded with zeros; one below
    // the VHDX minimum is refused.
    WriteWholeFile(File("odd.img"), Pattern(3 * kMiB + 100, 8));
    Ok({"convert", "odd.img", "odd.vhdx"});
    EXPECT_EQ(Info("odd.vhdx")["virtual-size"].number, static_cast<int64_t>(3 * kMiB + 512));
    EXPECT_TRUE(ReadAll(File("odd.vhdx")) == Pattern(3 * kMiB + 100, 8) + std::string(412, '\0'));
    WriteWholeFile(File("tiny.img"), Pattern(kMiB, 9));
    const ToolResult tiny = Tool({"convert", "tiny.img", "tiny.vhdx"});
    EXPECT_EQ(tiny.exit_code, 1);
    EXPECT_NE(tiny.err.find("at least 3 MiB"), std::string::npos) << tiny.err;
    EXPECT_EQ(Tool({"convert", "-O", "raw", "in.img", "in.img"}).exit_code, 1);
}

// Islands of data of any length at any offset (single bytes among zeros,
// runs across units and blocks, zero pages inside data), through raw, a
// sparse VHDX (its blocks hold holes where the copy passed over zeros), a
// child over it and back, and with other sector sizes: every output reads as
// the model.
TEST_F(ToolConvertTest, ScatteredDataThroughEveryDirectionMatchesAModel) {
    constexpr uint64_t kSize = 40 * kMiB;
    std::string model(kSize, '\0');
    std::mt19937 random(77);
    for (int island = 0; island < 60; ++island) {
        const uint64_t length = island % 3 == 0 ? 1 + random() % 7 : 1 + random() % (3 * kMiB);
        const uint64_t offset = random() % (kSize - length);
        model.replace(offset, length, Pattern(length, static_cast<uint32_t>(island)));
    }
    // A zero page inside data, and data up to the last byte.
    model.replace(9 * kMiB + 8192, 4096, std::string(4096, '\0'));
    model.replace(kSize - 3, 3, "end");
    WriteWholeFile(File("in.img"), model);

    Ok({"convert", "-b", "1M", "in.img", "a.vhdx"});
    EXPECT_TRUE(ReadAll(File("a.vhdx")) == model);
    Ok({"convert", "-O", "raw", "a.vhdx", "a.img"});
    EXPECT_TRUE(ReadWholeFile(File("a.img")) == model);
    // Sparse inside its blocks: the VHDX output takes about what the data needs.
    EXPECT_LT(AllocatedBytes(File("a.vhdx")), AllocatedBytes(File("in.img")) + 8 * kMiB);

    // A child over the sparse disk, written over a hole and over data.
    Ok({"create", "-q", "--parent", "a.vhdx", "child.vhdx"});
    const std::string piece = Pattern(3 * kMiB + 11, 99);
    WriteAt(File("child.vhdx"), 17 * kMiB + 5, piece);
    std::string child_model = model;
    child_model.replace(17 * kMiB + 5, piece.size(), piece);
    Ok({"convert", "-O", "raw", "child.vhdx", "child.img"});
    EXPECT_TRUE(ReadWholeFile(File("child.img")) == child_model);
    Ok({"convert", "-b", "2M", "child.vhdx", "flat.vhdx"});
    EXPECT_TRUE(ReadAll(File("flat.vhdx")) == child_model);

    // Sector sizes given for the output.
    Ok({"convert", "--logical", "4096", "--physical", "4096", "in.img", "big.vhdx"});
    const JsonValue big = Info("big.vhdx");
    EXPECT_EQ(big["logical-sector-size"].number, 4096);
    EXPECT_EQ(big["physical-sector-size"].number, 4096);
    EXPECT_TRUE(ReadAll(File("big.vhdx")) == model);
    EXPECT_EQ(Tool({"convert", "--logical", "4096", "--physical", "512", "in.img", "x.vhdx"}).exit_code,
              2);
    EXPECT_EQ(Tool({"convert", "-O", "raw", "--logical", "4096", "in.img", "x.img"}).exit_code, 2);
    if (HavePeer("qemu-img")) {
        QemuImg("compare -f raw -F vhdx " + ShellQuote(File("in.img")) + " " + ShellQuote(File("a.vhdx")));
        QemuImg("compare -f raw -F vhdx " + ShellQuote(File("child.img")) + " " +
                ShellQuote(File("flat.vhdx")));
    }
}

// Raw outputs of every shape: the threads that write a raw output take its
// units in any order, some through plain writes and some through mappings,
// so each case puts data where a unit's edges, the disk's last partial unit
// or page, or the order of the writes would show a fault.
// From a sparse raw input and from a VHDX made of it, every output reads as
// the model and holds no more than its pages with data.
// A folder of its own on /dev/shm when that is a memory file system, removed
// with what it holds; an empty path elsewhere.
struct MemoryFolder {
    std::string path;
    MemoryFolder() {
#ifdef __linux__
        struct statfs volume {};
        char name[] = "/dev/shm/qvvhdx-test-XXXXXX";
        if (statfs("/dev/shm", &volume) == 0 && volume.f_type == TMPFS_MAGIC && mkdtemp(name)) path = name;
#endif
    }
    ~MemoryFolder() {
        std::error_code error;
        if (!path.empty()) std::filesystem::remove_all(path, error);
    }
    MemoryFolder(const MemoryFolder&) = delete;
    MemoryFolder& operator=(const MemoryFolder&) = delete;
};

TEST_F(ToolConvertTest, RawOutputsOfEveryShapeMatchTheModel) {
    struct Island {
        uint64_t offset;
        uint64_t length;
    };
    const struct {
        const char* name;
        uint64_t size;
        std::vector<Island> islands;
    } kCases[] = {
        {"data only in the last partial unit", 6 * kMiB + 12 * 1024, {{6 * kMiB + 4096, 4096 + 5}}},
        {"a run across two unit edges", 8 * kMiB, {{2 * kMiB - 3, 4 * kMiB + 6}}},
        {"every page holds data", 9 * kMiB, {{0, 9 * kMiB}}},
        {"data up to an end inside a page", 16 * kMiB + 64 * 1024 + 512,
         {{0, 16 * kMiB + 64 * 1024 + 512}}},
        {"single bytes in every unit", 12 * kMiB + 512,
         {{0, 1}, {2 * kMiB + 4097, 1}, {4 * kMiB + 8194, 1}, {6 * kMiB - 1, 1}, {8 * kMiB, 1},
          {10 * kMiB + 3 * 4096, 1}, {12 * kMiB + 511, 1}}},
        {"zeros written, no data", 8 * kMiB, {}},
    };
    // The output in the test's folder (on a file system on a device its
    // whole pages are written past the page cache) and, where there is one,
    // on a memory file system (written through a mapping there).
    std::vector<std::string> outputs = {File("out.img")};
    MemoryFolder memory;
    if (!memory.path.empty()) outputs.push_back(memory.path + "/out.img");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string model(c.size, '\0');
        std::set<uint64_t> pages;
        {
            std::ofstream out(PathFromUtf8(File("in.img")), std::ios::binary | std::ios::trunc);
            if (c.islands.empty()) out.write(model.data(), static_cast<std::streamsize>(c.size));
            uint32_t seed = 1;
            for (const Island& island : c.islands) {
                model.replace(island.offset, island.length, Pattern(island.length, seed++));
                out.seekp(static_cast<std::streamoff>(island.offset));
                out.write(model.data() + island.offset, static_cast<std::streamsize>(island.length));
                for (uint64_t page = island.offset / 4096; page * 4096 < island.offset + island.length;
                     ++page)
                    pages.insert(page);
            }
            // The file ends where the disk does, a hole up to there.
            out.seekp(static_cast<std::streamoff>(c.size - 1));
            out.put(model[c.size - 1]);
            pages.insert((c.size - 1) / 4096);
        }
        Ok({"convert", "--force", "-b", "1M", "in.img", "in.vhdx"});
        for (const std::string& output : outputs) {
            for (const char* input : {"in.img", "in.vhdx"}) {
                SCOPED_TRACE(std::string(input) + " -> " + output);
                std::vector<std::string> args = {"convert", "--force", "-O", "raw", input, output};
                if (std::string(input) == "in.img") args.insert(args.begin() + 1, {"-f", "raw"});
                Ok(args);
                EXPECT_TRUE(ReadWholeFile(output) == model);
                EXPECT_LE(AllocatedBytes(output), pages.size() * 4096 + 64 * 1024);
            }
        }
    }
}

// Blocks in states that have no contents (4 and 5) leave a read's buffer as
// it was; the copy shows them as zeros, never as bytes of another range that
// the same buffer held before. Units of data and units of such blocks take
// turns, so every buffer is reused after holding data.
TEST_F(ToolConvertTest, BlocksWithoutContentsAreCopiedAsZeros) {
    VhdxBuilder builder;
    builder.geometry().virtual_disk_size = 64 * kMiB;
    std::string model(64 * kMiB, '\0');
    for (uint64_t block = 0; block < 64; ++block) {
        if ((block / 8) % 2 == 0) {
            const uint8_t fill = static_cast<uint8_t>(0xA0 + block % 8);
            builder.AllocateBlock(block, fill);
            model.replace(block * kMiB, kMiB, std::string(kMiB, static_cast<char>(fill)));
        } else {
            builder.AllocateBlock(block, 0xCD, block % 2 == 0 ? 4u : 5u);
        }
    }
    ASSERT_TRUE(builder.WriteTo(File("in.vhdx")));
    Ok({"convert", "-O", "raw", "in.vhdx", "out.img"});
    EXPECT_TRUE(ReadWholeFile(File("out.img")) == model);
    Ok({"convert", "-b", "1M", "in.vhdx", "out.vhdx"});
    EXPECT_TRUE(ReadAll(File("out.vhdx")) == model);
}

TEST_F(ToolConvertTest, AReadThatFailsHalfwayEndsTheConvertWithOne) {
    // Block 4 of the input lies past the end of its file: a read-only open
    // accepts it, and reading it fails after blocks 0 and 2 were copied.
    VhdxBuilder builder;
    builder.AllocateBlock(0, 1);
    builder.AllocateBlock(2, 2);
    builder.SetBatEntry(4, qv::kPayloadBlockFullyPresent, 64 * kMiB);
    ASSERT_TRUE(builder.WriteTo(File("in.vhdx")));
    for (const char* format : {"raw", "vhdx"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = {"convert", "-O", format, "in.vhdx", "out"};
        if (std::string(format) == "vhdx") args.insert(args.begin() + 3, {"-b", "1M"});
        const ToolResult result = Tool(args);
        EXPECT_EQ(result.exit_code, 1);
        // Only what may hold data is read: the failing read is block 4's.
        const std::string expected = "cannot read 1048576 bytes at offset 4194304 of 'in.vhdx'";
        EXPECT_NE(result.err.find("qvvhdx: " + expected + ": error -23"), std::string::npos)
            << result.err;
    }
}

TEST_F(ToolConvertTest, ProgressIsDrawnOnlyOnATerminal) {
    MakeRawImage(File("in.img"));
    const ToolResult piped = Ok({"convert", "-p", "in.img", "a.vhdx"});
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "");
    if (!HavePeer("script")) GTEST_SKIP() << "'script' (util-linux) is needed for a terminal";
#ifdef QV_TOOL_PATH
    // script runs the command on a pseudo-terminal and copies what it draws.
    const std::string command = std::string(QV_TOOL_PATH) + " convert -p " +
                                ShellQuote(File("in.img")) + " " + ShellQuote(File("b.vhdx"));
    const CommandResult drawn = RunCommand("script -qec " + ShellQuote(command) + " /dev/null </dev/null");
    EXPECT_EQ(drawn.exit_code, 0) << drawn.output;
    EXPECT_NE(drawn.output.find("100.0%"), std::string::npos) << drawn.output;
    EXPECT_NE(drawn.output.find("48 MiB of 48 MiB"), std::string::npos) << drawn.output;
    EXPECT_NE(drawn.output.find("/s"), std::string::npos) << drawn.output;
    EXPECT_NE(drawn.output.find("[##############################]"), std::string::npos);
#endif
}

// Images of other formats, made by qemu-img, are named as such: convert
// refuses to copy them as raw bytes unless -f raw says so, and the commands
// that open a disk say what the file is rather than what VHDX structure it
// lacks.
TEST_F(ToolConvertTest, OtherImageFormatsAreNamedAndNotCopiedAsRaw) {
    QV_REQUIRE_PEER("qemu-img");
    const struct {
        const char* file;
        const char* options;  // of qemu-img create
        const char* what;
    } images[] = {
        {"d.qcow2", "-f qcow2", "a qcow2 image"},
        {"d.vmdk", "-f vmdk", "a VMDK sparse extent"},
        {"flat.vmdk", "-f vmdk -o subformat=monolithicFlat", "a VMDK descriptor"},
        {"d.vdi", "-f vdi", "a VDI image"},
        {"d.vhd", "-f vpc", "a VHD image"},
        {"fixed.vhd", "-f vpc -o subformat=fixed", "a VHD image"},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.file);
        QemuImg(std::string("create -q ") + image.options + " " + ShellQuote(File(image.file)) + " 8M");
        const ToolResult converted = Tool({"convert", image.file, "out.vhdx"});
        EXPECT_EQ(converted.exit_code, 1);
        EXPECT_NE(converted.err.find(std::string("'") + image.file + "' is " + image.what +
                                     ", not a raw image"),
                  std::string::npos)
            << converted.err;
        EXPECT_NE(converted.err.find("qemu-img convert -O raw"), std::string::npos) << converted.err;
        EXPECT_NE(converted.err.find("give -f raw"), std::string::npos) << converted.err;
        EXPECT_FALSE(std::filesystem::exists(File("out.vhdx")));
        for (const char* command : {"info", "check", "map"}) {
            SCOPED_TRACE(command);
            const ToolResult opened = Tool({command, image.file});
            EXPECT_EQ(opened.exit_code, 1);
            EXPECT_EQ(opened.err, std::string("qvvhdx: '") + image.file + "' is not a VHDX file: it is " +
                                      image.what + "\n");
        }
    }
    // Asked for, the bytes are copied as they are.
    Ok({"convert", "-f", "raw", "-O", "raw", "d.qcow2", "out.img"});
    const std::string qcow2 = ReadWholeFile(File("d.qcow2"));
    EXPECT_TRUE(ReadWholeFile(File("out.img")).substr(0, qcow2.size()) == qcow2);  // padded to sectors
}

// create and convert leave an existing file alone unless --force says to
// replace it.
TEST_F(ToolConvertTest, AnExistingOutputIsReplacedOnlyWithForce) {
    WriteWholeFile(File("notes.txt"), "a text file");
    Ok({"create", "-q", "-s", "8M", "disk.vhdx"});
    WriteAt(File("disk.vhdx"), 0, Pattern(4096, 1));
    const std::string disk = ReadWholeFile(File("disk.vhdx"));
    WriteWholeFile(File("in.img"), Pattern(4 * kMiB, 2));
    for (const char* target : {"notes.txt", "disk.vhdx"}) {
        SCOPED_TRACE(target);
        const std::vector<std::vector<std::string>> commands = {
            {"create", "-q", "-s", "8M", target},
            {"convert", "in.img", target},
            {"convert", "-O", "raw", "in.img", target},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(Joined(command));
            const ToolResult refused = Tool(command);
            EXPECT_EQ(refused.exit_code, 1);
            EXPECT_EQ(refused.err, std::string("qvvhdx: '") + target + "' exists; give --force to replace it\n");
        }
    }
    EXPECT_EQ(ReadWholeFile(File("notes.txt")), "a text file");
    EXPECT_TRUE(ReadWholeFile(File("disk.vhdx")) == disk);

    Ok({"create", "-q", "--force", "-s", "8M", "notes.txt"});
    EXPECT_EQ(Ok({"info", "notes.txt"}).exit_code, 0);
    Ok({"convert", "--force", "-O", "raw", "in.img", "disk.vhdx"});
    EXPECT_TRUE(ReadWholeFile(File("disk.vhdx")) == ReadWholeFile(File("in.img")));
}

}  // namespace
}  // namespace qvtest
