// qvvhdx mount: an ext4 file system made and filled through the mounted
// file is clean for e2fsck and reads back through a read-only mount (and,
// for a disk qemu-img opens, through qemu-img's own reading of the VHDX
// file); writes at any offset land as a model of the disk says, a child's
// parent staying as it was; SIGINT and SIGTERM unmount and flush, a killed
// mount leaves a disk that opens with what was flushed; a disk another
// program holds is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qvvhdx.h"
#include "tools/posix/tool_mount.h"
#include "tools/tool_fixture.h"

namespace qvtest {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

class ToolMountTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (IsSkipped()) return;
#ifndef QV_TOOL_MOUNT
        if (PeersRequired()) FAIL() << "the tool was built without libfuse3: no mount command";
        GTEST_SKIP() << "the tool was built without libfuse3 (libfuse3-dev): no mount command";
#endif
        QV_REQUIRE_PEER("fusermount3");
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse on this machine";
    }

    // Mounts the disk at a new folder; null, with the test skipped, when
    // this machine cannot mount FUSE, or failed, when the tool refused.
    std::unique_ptr<ToolMount> Mount(const std::string& disk, std::vector<std::string> options = {}) {
        const std::string dir = File("mnt" + std::to_string(++mounts_));
        std::filesystem::create_directories(dir);
#ifdef QV_TOOL_PATH
        auto mount = std::make_unique<ToolMount>(QV_TOOL_PATH, std::move(options), disk, dir);
#else
        (void)disk;
        (void)options;
        std::unique_ptr<ToolMount> mount;
        return mount;
#endif
        std::string why;
        int exit_code = 0;
        if (mount->WaitReady(&why, &exit_code)) {
            EXPECT_EQ(mount->out(), dir + "/disk\n");
            dirs_.push_back(dir);
            return mount;
        }
        // The machine, not the tool, when the mount never came up or FUSE
        // refused it.
        if (exit_code == ToolMount::kDidNotEnd || why.find("cannot mount a FUSE") != std::string::npos)
            [&] { GTEST_SKIP() << why; }();
        else
            ADD_FAILURE() << why;
        return nullptr;
    }

    // The file of the mount made last.
    std::string Image() const { return dirs_.back() + "/disk"; }

    CommandResult Shell(const std::string& command) {
        return RunCommand("cd " + ShellQuote(dir().string()) + " && " + command);
    }

    // Copies the bytes into the mounted file at the MiB given, with dd and
    // its conversions ("notrunc", "notrunc,fsync").
    void CopyToImage(const std::string& bytes, uint64_t at_mib, const std::string& conv) {
        WriteWholeFile(File("in.bin"), bytes);
        const CommandResult copied = Shell("dd status=none bs=1M conv=" + conv + " seek=" +
                                           std::to_string(at_mib) + " if=in.bin of=" + ShellQuote(Image()));
        EXPECT_EQ(copied.exit_code, 0) << copied.output;
    }

private:
    int mounts_ = 0;
    std::vector<std::string> dirs_;
};

// Files that the tests copy into a file system: a short text, one that
// spans several blocks of the disk, and one of an odd length in a folder.
struct CopiedFile {
    const char* name;  // inside the file system
    size_t length;
};
const CopiedFile kFirstFiles[] = {{"notes.txt", 37}, {"big.bin", 3 * kMiB + 123}};
const CopiedFile kLaterFiles[] = {{"data/odd.bin", 12345}, {"data/big2.bin", 2 * kMiB + 7}};

std::string SourceName(const CopiedFile& file) {
    std::string name = file.name;
    for (char& c : name)
        if (c == '/') c = '_';
    return "src_" + name;
}

// debugfs commands that write the files, each in its folder.
template <size_t N>
std::string DebugfsWrites(const CopiedFile (&files)[N]) {
    std::string commands;
    for (const CopiedFile& file : files) {
        const std::string name = file.name;
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos) commands += "mkdir " + name.substr(0, slash) + "\n";
        commands += "cd /" + (slash == std::string::npos ? "" : name.substr(0, slash)) + "\n";
        commands += "write " + SourceName(file) + " " + name.substr(slash + 1) + "\n";
    }
    return commands;
}

struct FsCase {
    const char* name;
    std::vector<std::string> create;  // after "create", before the file
    bool child;                       // a child of a base that holds the first files
    bool qemu_reads;                  // qemu-img opens such a disk
};

class ToolMountExt4Test : public ToolMountTest, public ::testing::WithParamInterface<FsCase> {
protected:
    // Copies the files in through debugfs on the mounted file.
    template <size_t N>
    void CopyIn(const std::string& image, const CopiedFile (&files)[N]) {
        for (const CopiedFile& file : files)
            WriteWholeFile(File(SourceName(file)), Pattern(file.length, static_cast<uint32_t>(file.length)));
        WriteWholeFile(File("writes.debugfs"), DebugfsWrites(files));
        const CommandResult wrote = Shell("debugfs -w -f writes.debugfs " + ShellQuote(image));
        EXPECT_EQ(wrote.exit_code, 0) << wrote.output;
    }

    // Each file read back from the image through debugfs equals its source.
    template <size_t N>
    void ExpectFiles(const std::string& image, const CopiedFile (&files)[N]) {
        for (const CopiedFile& file : files) {
            SCOPED_TRACE(file.name);
            std::filesystem::remove(File("back.bin"));
            const CommandResult dumped = Shell("debugfs -R " + ShellQuote(std::string("dump /") + file.name + " back.bin") +
                                               " " + ShellQuote(image));
            EXPECT_EQ(dumped.exit_code, 0) << dumped.output;
            EXPECT_TRUE(ReadWholeFile(File("back.bin")) == ReadWholeFile(File(SourceName(file))))
                << dumped.output;
        }
    }

    void ExpectClean(const std::string& image) {
        const CommandResult checked = Shell("e2fsck -fn " + ShellQuote(image));
        EXPECT_EQ(checked.exit_code, 0) << checked.output;
    }
};

TEST_P(ToolMountExt4Test, AFileSystemMadeThroughTheMountIsCleanAndReadsBack) {
    QV_REQUIRE_PEER("mkfs.ext4");
    QV_REQUIRE_PEER("e2fsck");
    QV_REQUIRE_PEER("debugfs");
    const FsCase& c = GetParam();
    const std::string base = File("base.vhdx");
    std::vector<std::string> create = {"create", "-q"};
    create.insert(create.end(), c.create.begin(), c.create.end());
    create.push_back(base);
    Ok(create);

    // mkfs and the first files; a child gets the later files over them.
    {
        auto mount = Mount(base);
        if (!mount) return;
        const CommandResult made = Shell("mkfs.ext4 -q -F " + ShellQuote(Image()));
        ASSERT_EQ(made.exit_code, 0) << made.output;
        CopyIn(Image(), kFirstFiles);
        if (!c.child) CopyIn(Image(), kLaterFiles);
        EXPECT_EQ(mount->Unmount(), 0) << mount->err();
    }
    std::string disk = base;
    std::string base_bytes;
    if (c.child) {
        disk = File("child.vhdx");
        Ok({"create", "-q", "--parent", base, disk});
        base_bytes = ReadWholeFile(base);
        auto mount = Mount(disk);
        if (!mount) return;
        CopyIn(Image(), kLaterFiles);
        EXPECT_EQ(mount->Unmount(), 0) << mount->err();
        EXPECT_TRUE(ReadWholeFile(base) == base_bytes) << "the parent changed";
    }

    // Read back through a read-only mount, which refuses writes.
    {
        auto mount = Mount(disk, {"-r"});
        if (!mount) return;
        ExpectClean(Image());
        ExpectFiles(Image(), kFirstFiles);
        ExpectFiles(Image(), kLaterFiles);
        errno = 0;
        EXPECT_LT(open(Image().c_str(), O_WRONLY), 0);
        EXPECT_EQ(errno, EROFS);
        EXPECT_EQ(mount->Stop(SIGTERM), 0) << mount->err();
    }

    // qemu-img's own reading of the VHDX file holds the same file system.
    if (c.qemu_reads) {
        QV_REQUIRE_PEER("qemu-img");
        const CommandResult converted = Shell("qemu-img convert -f vhdx -O raw " + ShellQuote(disk) + " qemu.raw");
        ASSERT_EQ(converted.exit_code, 0) << converted.output;
        ExpectClean(File("qemu.raw"));
        ExpectFiles(File("qemu.raw"), kFirstFiles);
        ExpectFiles(File("qemu.raw"), kLaterFiles);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Disks, ToolMountExt4Test,
    ::testing::Values(FsCase{"dynamic", {"-s", "64M"}, false, true},
                      FsCase{"fixed_1M_blocks", {"-t", "fixed", "-b", "1M", "-s", "40M"}, false, true},
                      FsCase{"sectors_4096", {"-s", "64M", "-b", "1M", "--logical", "4096"}, false, false},
                      FsCase{"child", {"-s", "64M", "-b", "1M"}, true, false}),
    [](const ::testing::TestParamInfo<FsCase>& info) { return std::string(info.param.name); });

// Writes through the mounted file at offsets and lengths that cut sectors
// land where a model of the disk says; the end of the disk cuts a write
// short and refuses one past it; the size cannot change.
// The bytes of [offset, offset + length) that some level of the disk's
// chain holds.
uint64_t HeldBytes(const std::string& disk, uint64_t offset, uint64_t length) {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = 1;
    QvVhdxDisk* opened = nullptr;
    EXPECT_EQ(QvVhdxOpen(disk.c_str(), &params, &opened).code, 0);
    uint64_t held = 0;
    QvVhdxExtent runs[16];
    for (uint64_t at = offset; opened && at < offset + length;) {
        QvVhdxExtentList list{};
        list.size = sizeof list;
        list.extents = runs;
        list.capacity = 16;
        if (QvVhdxGetExtents(opened, at, offset + length - at, &list).code != 0) break;
        for (uint32_t i = 0; i < list.count; ++i)
            if (runs[i].source != QVVHDX_EXTENT_ZERO) held += runs[i].length;
        at = list.next_offset;
    }
    QvVhdxClose(opened);
    return held;
}

struct WriteCase {
    const char* name;
    uint32_t logical;
    bool child;
};

class ToolMountWriteTest : public ToolMountTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ToolMountWriteTest, WritesAtAnyOffsetLandAsTheModelSays) {
    const WriteCase& c = GetParam();
    constexpr uint64_t kSize = 8 * kMiB;
    const std::string base = File("base.vhdx");
    Ok({"create", "-q", "-s", "8M", "-b", "1M", "--logical", std::to_string(c.logical), base});
    std::string disk = base;
    if (c.child) {
        WriteAt(base, 0, Pattern(kSize, 7));
        disk = File("child.vhdx");
        Ok({"create", "-q", "--parent", base, disk});
    }
    const std::string base_bytes = ReadWholeFile(base);
    std::string model = ReadAll(disk);
    ASSERT_EQ(model.size(), kSize);

    {
        auto mount = Mount(disk);
        if (!mount) return;
        const int fd = open(Image().c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << strerror(errno);
        struct Piece {
            uint64_t offset;
            size_t length;
        } pieces[] = {
            {1, 1},                   // one byte inside the first sector
            {4095, 2},                // across a 4 KiB boundary
            {kMiB - 100, 300},        // across a block boundary
            {3 * kMiB + 17, kMiB + 5000},  // more than a block, cut at both ends
            {5 * kMiB, 4096},         // whole sectors
            {6 * kMiB + 512, 512},    // a 512-byte sector inside a 4096-byte one
        };
        uint32_t seed = 100;
        for (const Piece& piece : pieces) {
            const std::string bytes = Pattern(piece.length, ++seed);
            EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(piece.offset)),
                      static_cast<ssize_t>(bytes.size()));
            model.replace(piece.offset, piece.length, bytes);
        }
        // A punched hole reads as zeros, and the blocks it covers whole
        // (1 MiB ones, or a child's 2 MiB one, which then hides the parent)
        // are no longer held.
        EXPECT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * kMiB - 1000, 2 * kMiB + 3000), 0)
            << strerror(errno);
        model.replace(2 * kMiB - 1000, 2 * kMiB + 3000, std::string(2 * kMiB + 3000, '\0'));
        // Across the end: the part that fits; at the end: no room.
        const std::string tail = Pattern(1000, 99);
        EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kSize - 300)), 300);
        model.replace(kSize - 300, 300, tail.substr(0, 300));
        errno = 0;
        EXPECT_EQ(pwrite(fd, tail.data(), 10, static_cast<off_t>(kSize)), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_NE(ftruncate(fd, static_cast<off_t>(kMiB)), 0);
        EXPECT_EQ(fsync(fd), 0);
        // What the mount reads is the model, before and after the unmount.
        std::string seen(kSize, '\0');
        EXPECT_EQ(pread(fd, seen.data(), seen.size(), 0), static_cast<ssize_t>(kSize));
        EXPECT_TRUE(seen == model);
        close(fd);
        struct stat info {};
        EXPECT_EQ(stat(Image().c_str(), &info), 0);
        EXPECT_EQ(static_cast<uint64_t>(info.st_size), kSize);
        EXPECT_EQ(mount->Unmount(), 0) << mount->err();
    }
    EXPECT_TRUE(ReadAll(disk) == model);
    EXPECT_EQ(HeldBytes(disk, 2 * kMiB, 2 * kMiB), 0u);
    EXPECT_EQ(HeldBytes(disk, 4 * kMiB, kMiB), kMiB);
    if (c.child) {
        EXPECT_TRUE(ReadWholeFile(base) == base_bytes) << "the parent changed";
    }
    Ok({"check", disk});
}

INSTANTIATE_TEST_SUITE_P(Disks, ToolMountWriteTest,
                         ::testing::Values(WriteCase{"sectors_512", 512, false},
                                           WriteCase{"sectors_4096", 4096, false},
                                           WriteCase{"child", 512, true}),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                             return std::string(info.param.name);
                         });

// Writes into blocks the disk did not hold yet: their places in the block
// table reach the file only with a flush.
TEST_F(ToolMountTest, SigintAndSigtermUnmountAndFlush) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        const std::string disk = File("d" + std::to_string(signal_number) + ".vhdx");
        Ok({"create", "-q", "-s", "16M", "-b", "1M", disk});
        const std::string bytes = Pattern(3 * kMiB, static_cast<uint32_t>(signal_number));
        auto mount = Mount(disk);
        if (!mount) return;
        CopyToImage(bytes, 5, "notrunc");
        EXPECT_EQ(mount->Stop(signal_number), 0) << mount->err();
        EXPECT_FALSE(IsMountPoint(mount->dir()));
        EXPECT_TRUE(ReadAll(disk).substr(5 * kMiB, bytes.size()) == bytes);
    }
}

TEST_F(ToolMountTest, AKilledMountLeavesADiskThatOpensWithWhatWasFlushed) {
    const std::string disk = File("d.vhdx");
    Ok({"create", "-q", "-s", "16M", "-b", "1M", disk});
    const std::string flushed = Pattern(2 * kMiB + 512, 1);
    auto mount = Mount(disk);
    if (!mount) return;
    CopyToImage(flushed, 3, "notrunc,fsync");
    mount->Kill();
    EXPECT_FALSE(IsMountPoint(mount->dir()));
    // The kill freed the disk: it opens for writing, its table accounts for
    // all of its file, and it holds the data.
    Ok({"check", disk});
    EXPECT_TRUE(ReadAll(disk).substr(3 * kMiB, flushed.size()) == flushed);
    Ok({"write", disk, "--offset", "0", "-i", File("in.bin")});
}

// The mount opens the disk as the tool's other commands do: for writing it
// holds the disk alone, read-only it shares it with other readers.
TEST_F(ToolMountTest, ADiskAnotherProgramHoldsIsRefused) {
    const std::string disk = File("d.vhdx");
    Ok({"create", "-q", "-s", "8M", disk});
    struct HoldCase {
        bool held_read_only;
        bool mount_read_only;
        bool refused;
    } cases[] = {{false, true, true}, {true, false, true}, {true, true, false}};
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.held_read_only) + std::to_string(c.mount_read_only));
        QvVhdxOpenParams params{};
        params.size = sizeof params;
        params.read_only = c.held_read_only ? 1 : 0;
        QvVhdxDisk* held = nullptr;
        ASSERT_EQ(QvVhdxOpen(disk.c_str(), &params, &held).code, 0);
        std::filesystem::create_directories(File("refused"));
        std::vector<std::string> args = {"mount", disk, File("refused")};
        if (c.mount_read_only) args.insert(args.begin() + 1, "-r");
        if (c.refused) {
            const ToolResult result = Tool(args);
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_NE(result.err.find("another program holds the disk"), std::string::npos) << result.err;
            EXPECT_FALSE(IsMountPoint(File("refused")));
        } else {
            auto mount = Mount(disk, {"-r"});
            if (mount) {
                EXPECT_EQ(mount->Stop(SIGTERM), 0);
            }
        }
        QvVhdxClose(held);
    }
    // While a mount holds it for writing, the tool's writes are refused.
    auto mount = Mount(disk);
    if (!mount) return;
    const ToolResult write = Tool({"trim", disk});
    EXPECT_EQ(write.exit_code, 1);
    EXPECT_NE(write.err.find("another program holds the disk"), std::string::npos) << write.err;
}

// A child whose parent moved mounts read-write through the parent that
// --parent names: it shows the parent's data, takes writes, and holds the
// child alone while it lasts.
TEST_F(ToolMountTest, AChildMountsThroughTheParentThatParentNames) {
    Ok({"create", "-q", "-s", "16M", "-b", "1M", File("base.vhdx")});
    const std::string base_data = Pattern(kMiB, 7);
    WriteWholeFile(File("base.bin"), base_data);
    Ok({"write", File("base.vhdx"), "--offset", "8M", "-i", File("base.bin")});
    Ok({"create", "-q", "--parent", File("base.vhdx"), File("child.vhdx")});
    std::filesystem::create_directories(File("moved"));
    std::filesystem::rename(File("base.vhdx"), File("moved/base.vhdx"));
    auto mount = Mount(File("child.vhdx"), {"--parent", File("moved/base.vhdx")});
    if (!mount) return;
    EXPECT_TRUE(ReadWholeFile(Image()).substr(8 * kMiB, kMiB) == base_data);
    const std::string written = Pattern(kMiB + 512, 8);
    CopyToImage(written, 2, "notrunc,fsync");
    const ToolResult held = Tool({"trim", File("child.vhdx")});
    EXPECT_EQ(held.exit_code, 1);
    EXPECT_NE(held.err.find("another program holds the disk"), std::string::npos) << held.err;
    EXPECT_EQ(mount->Stop(SIGTERM), 0);
    Ok({"read", "--parent", File("moved/base.vhdx"), File("child.vhdx"), "-o", File("after.bin")});
    const std::string after = ReadWholeFile(File("after.bin"));
    EXPECT_TRUE(after.substr(2 * kMiB, written.size()) == written);
    EXPECT_TRUE(after.substr(8 * kMiB, kMiB) == base_data);
}

TEST_F(ToolMountTest, WrongUsageAndPlacesThatCannotBeMounted) {
    const std::string disk = File("d.vhdx");
    Ok({"create", "-q", "-s", "8M", disk});
    const ToolResult help = Ok({"mount", "--help"});
    EXPECT_EQ(help.out.rfind("Usage: qvvhdx mount", 0), 0u);
    EXPECT_NE(Ok({"--help"}).out.find("\n  mount "), std::string::npos);

    std::filesystem::create_directories(File("dir"));
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* message;
    } cases[] = {
        {{"mount", disk}, 2, "missing operand: DISK DIR"},
        {{"mount", disk, File("dir"), "more"}, 2, "unexpected operand 'more'"},
        {{"mount", "--name", "a/b", disk, File("dir")}, 2, "invalid file name for --name"},
        {{"mount", disk, File("nowhere")}, 1, "is not a folder to mount at"},
        {{"mount", disk, disk}, 1, "is not a folder to mount at"},
        {{"mount", File("missing.vhdx"), File("dir")}, 1, "cannot open"},
        {{"mount", "-o", "no_such_option", disk, File("dir")}, 1, "cannot set up the FUSE file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const ToolResult result = Tool(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(IsMountPoint(File("dir")));
    }
    chmod(disk.c_str(), 0444);
    const ToolResult read_only = Tool({"mount", disk, File("dir")});
    EXPECT_EQ(read_only.exit_code, 1);
    EXPECT_NE(read_only.err.find("is read-only (mount it with -r)"), std::string::npos) << read_only.err;
}

}  // namespace
}  // namespace qvtest
