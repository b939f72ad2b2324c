// Inputs read as streams: `write` and `convert -` from a pipe and from a
// file given as standard input, of every awkward length, against a raw model
// (qemu-img compare) and against the same command given the file by name;
// and block devices, whose length is known before the copy as a file's is.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/json_value.h"
#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

struct Length {
    const char* name;
    uint64_t bytes;
};
// With 1 MiB blocks a streamed VHDX output starts with a provisional size
// of 1 GiB and grows when the input passes it.
constexpr Length kLengths[] = {
    {"empty", 0},
    {"one sector", 512},
    {"not whole blocks nor sectors", 5 * kMiB + 777},
    {"past the provisional size", kGiB + 3 * kMiB + 5},
};

// How the command gets its input: through a pipe or as a redirected file.
struct Feed {
    const char* name;
    const char* before;  // shell text before the command
    const char* after;   // and after it
};
constexpr Feed kFeeds[] = {
    {"pipe", "cat in.raw | ", ""},
    {"file as standard input", "", " < in.raw"},
};

class ToolStreamTest : public ToolTest {
protected:
    // A sparse raw image of `length` bytes with data at its start, across
    // 1 GiB and at its end. Returns its path.
    std::string MakeInput(uint64_t length) {
        const std::string path = File("in.raw");
        {
            std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
            const auto put = [&](uint64_t offset, uint64_t count, uint32_t seed) {
                if (offset >= length) return;
                const std::string bytes = Pattern(static_cast<size_t>(std::min(count, length - offset)), seed);
                out.seekp(static_cast<std::streamoff>(offset));
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            };
            put(0, 64 * 1024, 1);
            put(2 * kMiB - 100, 300, 2);
            put(kGiB - 4096, 3 * 4096, 3);
            if (length > 1000) put(length - 1000, 1000, 4);
        }
        std::filesystem::resize_file(PathFromUtf8(path), length);
        return path;
    }

    CommandResult Shell(const std::string& line) {
#ifdef QV_TOOL_PATH
        return RunCommand("cd " + ShellQuote(dir().string()) + " && Q=" + ShellQuote(QV_TOOL_PATH) +
                          " && " + line);
#else
        (void)line;
        return {};
#endif
    }

    void ExpectSameDisk(const std::string& format_a, const std::string& a, const std::string& format_b,
                        const std::string& b) {
        const CommandResult result = RunCommand("qemu-img compare -q -f " + format_a + " -F " + format_b +
                                                " " + ShellQuote(File(a)) + " " + ShellQuote(File(b)));
        EXPECT_EQ(result.exit_code, 0) << a << " against " << b << "\n" << result.output;
    }

    JsonValue Info(const std::string& disk) { return ParseJson(Ok({"info", "--output", "json", disk}).out); }
};

TEST_F(ToolStreamTest, WriteTakesAStreamAsItTakesTheFile) {
    QV_REQUIRE_PEER("qemu-img");
    constexpr uint64_t kOffset = 1000;  // inside a sector
    for (const Length& length : kLengths) {
        if (length.bytes > 8 * kMiB - kOffset) continue;  // past the disk: tool_leftovers_test
        MakeInput(length.bytes);
        // The model: the disk's zeros with the input at the offset.
        const std::string model = File("model.raw");
        ASSERT_EQ(Shell("truncate -s 8M model.raw && dd if=in.raw of=model.raw bs=1000 seek=1 "
                        "conv=notrunc status=none")
                      .exit_code,
                  0);
        const std::string by_name = "$Q write d.vhdx --offset 1000 -i in.raw";
        std::vector<std::string> lines = {by_name};
        for (const Feed& feed : kFeeds)
            lines.push_back(std::string(feed.before) + "$Q write d.vhdx --offset 1000" + feed.after);
        for (const std::string& line : lines) {
            SCOPED_TRACE(std::string(length.name) + ": " + line);
            Ok({"create", "-q", "--force", "-s", "8M", "-b", "1M", "d.vhdx"});
            const CommandResult result = Shell(line);
            ASSERT_EQ(result.exit_code, 0) << result.output;
            ExpectSameDisk("raw", "model.raw", "vhdx", "d.vhdx");
            EXPECT_EQ(Ok({"check", "d.vhdx"}).exit_code, 0);
        }
    }
}

TEST_F(ToolStreamTest, ConvertFromStandardInputMakesTheDiskOfTheFile) {
    QV_REQUIRE_PEER("qemu-img");
    for (const Length& length : kLengths) {
        MakeInput(length.bytes);
        // The same bytes by name: the disk a stream must give.
        std::filesystem::remove(PathFromUtf8(File("ref.vhdx")));
        const ToolResult by_name = Tool({"convert", "-b", "1M", "in.raw", "ref.vhdx"});
        for (const Feed& feed : kFeeds) {
            SCOPED_TRACE(std::string(length.name) + ", " + feed.name);
            std::filesystem::remove(PathFromUtf8(File("out.vhdx")));
            const CommandResult result =
                Shell(std::string(feed.before) + "$Q convert -b 1M - out.vhdx" + feed.after);
            if (length.bytes < 3 * kMiB) {
                // Too small for a VHDX disk, as the file by name is.
                EXPECT_EQ(by_name.exit_code, 1);
                EXPECT_EQ(result.exit_code, 1);
                EXPECT_NE(result.output.find("standard input holds " + std::to_string(length.bytes) +
                                             " bytes; a VHDX disk holds at least 3 MiB"),
                          std::string::npos)
                    << result.output;
                EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(File("out.vhdx"))));
            } else {
                ASSERT_EQ(by_name.exit_code, 0) << by_name.err;
                ASSERT_EQ(result.exit_code, 0) << result.output;
                ExpectSameDisk("raw", "in.raw", "vhdx", "out.vhdx");
                ExpectSameDisk("vhdx", "ref.vhdx", "vhdx", "out.vhdx");
                const JsonValue ours = Info("out.vhdx"), reference = Info("ref.vhdx");
                EXPECT_EQ(ours["virtual-size"].number, reference["virtual-size"].number);
                EXPECT_EQ(ours["virtual-size"].number, static_cast<int64_t>((length.bytes + 511) / 512 * 512));
                EXPECT_EQ(ours["allocated-blocks"].number, reference["allocated-blocks"].number);
                EXPECT_EQ(ours["block-size"].number, reference["block-size"].number);
                EXPECT_EQ(Ok({"check", "out.vhdx"}).exit_code, 0);
                // No larger on the host than the disk made from the file,
                // but for a log entry of the final size.
                EXPECT_LE(AllocatedBytes(File("out.vhdx")), AllocatedBytes(File("ref.vhdx")) + kMiB);
            }

            // A raw output of any length: the input's bytes, padded to a sector.
            std::filesystem::remove(PathFromUtf8(File("out.raw")));
            std::filesystem::remove(PathFromUtf8(File("ref.raw")));
            Ok({"convert", "-O", "raw", "in.raw", "ref.raw"});
            const CommandResult raw = Shell(std::string(feed.before) + "$Q convert -O raw - out.raw" + feed.after);
            ASSERT_EQ(raw.exit_code, 0) << raw.output;
            EXPECT_EQ(std::filesystem::file_size(PathFromUtf8(File("out.raw"))),
                      (length.bytes + 511) / 512 * 512);
            EXPECT_EQ(Shell("cmp ref.raw out.raw").exit_code, 0);
        }
    }
}

TEST_F(ToolStreamTest, StreamsThatCannotBeMadeIntoTheOutputAreRefused) {
    MakeInput(4 * kMiB);
    const struct {
        const char* line;
        const char* says;
    } cases[] = {
        {"cat in.raw | $Q convert -t fixed - out.vhdx", "a fixed or preallocated VHDX output from standard input"},
        {"cat in.raw | $Q convert --preallocate - out.vhdx", "a fixed or preallocated VHDX output from standard input"},
        {"cat in.raw | $Q convert -f vhdx - out.vhdx", "a VHDX input is read from its file"},
        {"$Q convert -b 1M in.raw v.vhdx && cat v.vhdx | $Q convert - out.vhdx",
         "standard input is a VHDX file"},
        {"printf 'QFI\\373' | cat - in.raw | $Q convert - out.vhdx", "standard input is a qcow2 image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const CommandResult result = Shell(c.line);
        EXPECT_NE(result.exit_code, 0);
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(File("out.vhdx"))));
    }
    // -f raw takes any bytes.
    ASSERT_EQ(Shell("printf 'QFI\\373' | cat - in.raw | $Q convert -f raw - out.vhdx").exit_code, 0);
    EXPECT_EQ(Info("out.vhdx")["virtual-size"].number, static_cast<int64_t>(4 * kMiB + 512));
}

#ifndef _WIN32
// A loop device over a file of the test's folder, detached when it goes.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image) {
        const CommandResult attach = RunCommand("losetup -f --show " + ShellQuote(image));
        if (attach.exit_code != 0) {
            failure_ = attach.output;
            return;
        }
        path_ = attach.output;
        while (!path_.empty() && (path_.back() == '\n' || path_.back() == '\r')) path_.pop_back();
    }
    ~LoopDevice() {
        if (!path_.empty()) RunCommand("losetup -d " + ShellQuote(path_));
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return path_; }
    const std::string& failure() const { return failure_; }

private:
    std::string path_;
    std::string failure_;
};
#endif

// A block device given by name has a length, as a file has: one longer than
// the room after the offset changes nothing, and one that fits arrives whole.
TEST_F(ToolStreamTest, WriteKnowsABlockDevicesLengthBeforeTheFirstWrite) {
#ifdef _WIN32
    GTEST_SKIP() << "loop devices are made on Linux";
#else
    if (geteuid() != 0) GTEST_SKIP() << "making a loop device needs root";
    const std::string image = File("device.img");
    WriteWholeFile(image, Pattern(12 * kMiB, 21));
    const LoopDevice loop(image);
    if (loop.path().empty()) GTEST_SKIP() << "no loop device could be made: " << loop.failure();
    const std::string& device = loop.path();

    Ok({"create", "-q", "-s", "8M", "-b", "1M", "small.vhdx"});
    WriteAt(File("small.vhdx"), 0, Pattern(4096, 22));
    const std::string before = ReadWholeFile(File("small.vhdx"));
    const ToolResult refused = Tool({"write", "small.vhdx", "-i", device});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("reaches past the end of 'small.vhdx' (8388608 bytes); nothing was written"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(ReadWholeFile(File("small.vhdx")) == before);

    Ok({"create", "-q", "-s", "16M", "-b", "1M", "large.vhdx"});
    Ok({"write", "large.vhdx", "--offset", "1000", "-i", device});
    EXPECT_TRUE(ReadAll(File("large.vhdx")).substr(1000, 12 * kMiB) == Pattern(12 * kMiB, 21));
#endif
}

// A block device given to convert by name is a raw input of the device's
// size: both outputs hold its bytes.
TEST_F(ToolStreamTest, ConvertTakesABlockDeviceWhole) {
#ifdef _WIN32
    GTEST_SKIP() << "loop devices are made on Linux";
#else
    QV_REQUIRE_PEER("qemu-img");
    if (geteuid() != 0) GTEST_SKIP() << "making a loop device needs root";
    const std::string image = File("device.img");
    std::string bytes = Pattern(12 * kMiB, 23);
    std::fill(bytes.begin() + 3 * kMiB, bytes.begin() + 7 * kMiB, '\0');
    WriteWholeFile(image, bytes);
    const LoopDevice loop(image);
    if (loop.path().empty()) GTEST_SKIP() << "no loop device could be made: " << loop.failure();

    Ok({"convert", "-O", "raw", loop.path(), "out.raw"});
    EXPECT_TRUE(ReadWholeFile(File("out.raw")) == bytes);
    Ok({"convert", "-b", "1M", loop.path(), "out.vhdx"});
    EXPECT_EQ(Info("out.vhdx")["virtual-size"].number, static_cast<int64_t>(12 * kMiB));
    ExpectSameDisk("raw", "device.img", "vhdx", "out.vhdx");
#endif
}

}  // namespace
}  // namespace qvtest
