// The nbdkit plugin under nbdkit over a Unix socket, with qemu-img, qemu-io
// and nbdinfo as the clients: an export of a chain reads as the tool's raw
// copy and maps as the extents say; writes, zeroes and discards land in the
// child and leave the base as it was; a read-only export refuses writes;
// connections share the export's one handle, many of them at once (nbdcopy).
// Every nbdkit run is bounded: it ends with its --run command, within a time
// limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "io/chain_fixture.h"
#include "support/peers.h"
#include "support/vhdx_builder.h"

namespace {

using qvtest::kMiB;
using qvtest::io::ChainTest;
using qvtest::io::ClosingDisk;
using qvtest::io::FirstDifference;

class NbdkitPluginTest : public ChainTest {
protected:
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "the nbdkit plugin is built for Linux only";
#elif !defined(QV_NBDKIT_PLUGIN_PATH)
        GTEST_SKIP() << QV_NBDKIT_NOT_BUILT;
#endif
        QV_REQUIRE_PEER("nbdkit");
        QV_REQUIRE_PEER("nbdinfo");
        QV_REQUIRE_PEER("qemu-img");
        QV_REQUIRE_PEER("qemu-io");
    }

    // Serves `disk` (with nbdkit's extra options) for the length of the
    // shell command `run`, in which $uri names the export.
    qvtest::CommandResult Serve(const std::string& disk, const std::string& options,
                                const std::string& run) {
#ifdef QV_NBDKIT_PLUGIN_PATH
        const std::string plugin = QV_NBDKIT_PLUGIN_PATH;
#else
        const std::string plugin;
#endif
        return qvtest::RunCommand("cd " + qvtest::ShellQuote(dir().string()) +
                                  " && timeout 120 nbdkit -U - " + options + " " +
                                  qvtest::ShellQuote(plugin) + " file=" + qvtest::ShellQuote(disk) +
                                  " --run " + qvtest::ShellQuote(run));
    }

    // A base full of data, a middle level, and a top with writes and trims.
    std::string MakeChain() {
        const std::string base = Create("base.vhdx", QVVHDX_DISK_DYNAMIC, 24 * kMiB,
                                        static_cast<uint32_t>(4 * kMiB), 512);
        WritePattern(base, 0, 12 * kMiB, 1);
        const std::string mid = CreateChild("mid.vhdx", base);
        WritePattern(mid, 14 * kMiB + 512, 4096, 2);
        const std::string top = CreateChild("top.vhdx", mid);
        WritePattern(top, 3 * kMiB, kMiB, 3);
        ClosingDisk disk = Open(top);
        EXPECT_TRUE(disk);
        if (disk) {
            EXPECT_EQ(QvVhdxTrim(disk.get(), 6 * kMiB, 2 * kMiB).code, 0);
        }
        return top;
    }
};

TEST_F(NbdkitPluginTest, AnExportOfAChainReadsAsTheToolsRawCopyAndMapsAsTheExtents) {
    const std::string top = MakeChain();
    qvtest::CommandResult served =
        Serve(top, "-r", "qemu-img convert -f raw -O raw \"$uri\" export.raw && nbdinfo --map \"$uri\"");
    ASSERT_EQ(served.exit_code, 0) << served.output;

    std::vector<uint8_t> ours;
    {
        ClosingDisk disk = Open(top, true);
        ASSERT_TRUE(disk);
        ours = qvtest::io::ReadVirtualDisk(disk.get());
    }
    const std::string exported = qvtest::ReadWholeFile(File("export.raw"));
    ASSERT_EQ(exported.size(), ours.size());
    EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(exported.data()), ours.data(), ours.size()), -1);
#ifdef QV_TOOL_PATH
    qvtest::CommandResult converted = qvtest::RunCommand(qvtest::ShellQuote(QV_TOOL_PATH) + " convert -O raw " +
                                                         qvtest::ShellQuote(top) + " " +
                                                         qvtest::ShellQuote(File("tool.raw")));
    ASSERT_EQ(converted.exit_code, 0) << converted.output;
    EXPECT_TRUE(qvtest::ReadWholeFile(File("tool.raw")) == exported) << "the export and qvvhdx convert differ";
#endif

    // nbdinfo's lines: offset, length, type (0 data, 3 hole and zero), name.
    struct Run {
        uint64_t offset, length, type;
    };
    std::vector<Run> mapped;
    std::istringstream lines(served.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Run run{};
        if (words >> run.offset >> run.length >> run.type) mapped.push_back(run);
    }
    std::vector<Run> want;
    ClosingDisk disk = Open(top, true);
    ASSERT_TRUE(disk);
    for (const QvVhdxExtent& e : AllExtents(disk.get(), 0, 24 * kMiB, 8)) {
        const uint64_t type = e.source == QVVHDX_EXTENT_ZERO ? 3 : 0;
        if (!want.empty() && want.back().type == type)
            want.back().length += e.length;
        else
            want.push_back({e.offset, e.length, type});
    }
    ASSERT_EQ(mapped.size(), want.size()) << served.output;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(mapped[i].offset, want[i].offset) << i;
        EXPECT_EQ(mapped[i].length, want[i].length) << i;
        EXPECT_EQ(mapped[i].type, want[i].type) << i;
    }
    // The trimmed top block hides the base's data there.
    bool hole_over_data = false;
    for (const Run& run : mapped)
        hole_over_data = hole_over_data || (run.type == 3 && run.offset <= 6 * kMiB && run.offset + run.length >= 8 * kMiB);
    EXPECT_TRUE(hole_over_data) << served.output;
}

TEST_F(NbdkitPluginTest, WritesZeroesAndDiscardsLandInTheChildAndLeaveTheBase) {
    const std::string base = Create("base.vhdx", QVVHDX_DISK_DYNAMIC, 16 * kMiB,
                                    static_cast<uint32_t>(kMiB), 512);
    WritePattern(base, 0, 16 * kMiB, 1);
    const std::string child = CreateChild("child.vhdx", base);
    const std::string base_before = qvtest::ReadWholeFile(base);
    std::vector<uint8_t> model;
    {
        ClosingDisk disk = Open(base, true);
        ASSERT_TRUE(disk);
        model = qvtest::io::ReadVirtualDisk(disk.get());
    }
    auto fill = [&](uint64_t offset, uint64_t length, uint8_t value) {
        std::memset(model.data() + offset, value, length);
    };
    const std::string commands =
        "qemu-io -f raw -c 'write -P 0x55 1M 64k' -c 'write -P 0x66 1000 3000' "
        "-c 'write -f -P 0x77 12M 4k' -c 'discard 4M 2M' -c 'write -z 8389120 4096' "
        "-c 'write -z -u 10M 2M' -c 'write -z -u 14680576 4096' -c 'flush' \"$uri\" && "
        "qemu-io -f raw -c 'read -P 0x55 1M 64k' -c 'read -P 0 4M 2M' \"$uri\"";
    qvtest::CommandResult served = Serve(child, "", commands);
    ASSERT_EQ(served.exit_code, 0) << served.output;
    EXPECT_EQ(served.output.find("fail"), std::string::npos) << served.output;
    fill(kMiB, 64 * 1024, 0x55);
    fill(1000, 3000, 0x66);
    fill(12 * kMiB, 4096, 0x77);
    fill(4 * kMiB, 2 * kMiB, 0);      // whole child blocks: they hide the base
    fill(8 * kMiB + 512, 4096, 0);    // a piece of a block the child lacked
    fill(10 * kMiB, 2 * kMiB, 0);    // may unmap: a whole child block discarded
    fill(14 * kMiB + 512, 4096, 0);   // may unmap, but the base shows there: written

    ClosingDisk disk = Open(child, true);
    ASSERT_TRUE(disk);
    std::vector<uint8_t> bytes = qvtest::io::ReadVirtualDisk(disk.get());
    EXPECT_EQ(FirstDifference(bytes.data(), model.data(), model.size()), -1);
    disk.reset();
    EXPECT_TRUE(qvtest::ReadWholeFile(base) == base_before) << "the base changed";
}

// Blocks in states without contents leave the library's buffer as it was;
// the export sends zeros for them, never what nbdkit's buffer held from an
// earlier request of the connection.
TEST_F(NbdkitPluginTest, BlocksWithoutContentsAreSentAsZeros) {
    qvtest::VhdxBuilder builder;
    builder.geometry().virtual_disk_size = 4 * kMiB;
    builder.AllocateBlock(0, 0x5A);
    builder.AllocateBlock(1, 0xCD, 4);
    builder.AllocateBlock(2, 0xCD, 5);
    ASSERT_TRUE(builder.WriteTo(File("odd.vhdx")));
    qvtest::CommandResult served = Serve(
        File("odd.vhdx"), "-r",
        "qemu-io -r -f raw -c 'read -P 0x5a 0 1M' -c 'read -P 0 1M 1M' -c 'read -P 0x5a 0 1M' "
        "-c 'read -P 0 2M 1M' -c 'read -P 0 3M 1M' \"$uri\"");
    EXPECT_EQ(served.exit_code, 0) << served.output;
    EXPECT_EQ(served.output.find("Pattern verification failed"), std::string::npos) << served.output;
}

TEST_F(NbdkitPluginTest, AReadOnlyExportRefusesWrites) {
    const std::string path = Create("d.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, static_cast<uint32_t>(kMiB), 512);
    WritePattern(path, 0, kMiB, 1);
    const std::string before = qvtest::ReadWholeFile(path);
    for (const std::string& way : {std::string("-r"), std::string("")}) {
        const std::string serve_path = way.empty() ? path + " readonly=true" : path;
        qvtest::CommandResult served = qvtest::RunCommand(
            "cd " + qvtest::ShellQuote(dir().string()) + " && timeout 120 nbdkit -U - " + way + " " +
            qvtest::ShellQuote(
#ifdef QV_NBDKIT_PLUGIN_PATH
                QV_NBDKIT_PLUGIN_PATH
#else
                ""
#endif
                ) +
            " file=" + serve_path +
            " --run 'qemu-io -f raw -c \"write -P 0x11 0 4096\" \"$uri\"; "
            "qemu-io -f raw -c \"discard 0 1M\" \"$uri\"; qemu-io -r -f raw -c \"read 0 4096\" \"$uri\"; "
            "nbdinfo \"$uri\"'");
        EXPECT_NE(served.output.find("read 4096/4096"), std::string::npos) << served.output;
        EXPECT_NE(served.output.find("is_read_only: true"), std::string::npos) << served.output;
        EXPECT_NE(served.output.find("can_multi_conn: true"), std::string::npos) << served.output;
        EXPECT_EQ(served.output.find("wrote 4096/4096"), std::string::npos) << served.output;
        EXPECT_EQ(served.output.find("discard 1048576/1048576"), std::string::npos) << served.output;
    }
    EXPECT_TRUE(qvtest::ReadWholeFile(path) == before);
}

// A disk on a read-only file system, served without readonly=true, is
// served read-only with a message, rather than refused to every client. The
// read-only file system is a bind mount in a mount namespace of its own.
TEST_F(NbdkitPluginTest, ADiskOnAReadOnlyFileSystemIsServedReadOnly) {
    const std::string unshare = "unshare --user --map-root-user --mount";
    const std::string path = Create("d.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, static_cast<uint32_t>(kMiB), 512);
    WritePattern(path, 0, kMiB, 1);
    const std::string before = qvtest::ReadWholeFile(path);
#ifdef QV_NBDKIT_PLUGIN_PATH
    const std::string plugin = QV_NBDKIT_PLUGIN_PATH;
#else
    const std::string plugin;
#endif
    const std::string mount = "mkdir -p ro && mount --bind . ro && mount -o remount,bind,ro ro";
    if (qvtest::RunCommand("cd " + qvtest::ShellQuote(dir().string()) + " && " + unshare + " sh -c " +
                           qvtest::ShellQuote(mount + " && ! touch ro/probe 2>/dev/null"))
            .exit_code != 0)
        GTEST_SKIP() << "no mount namespace for a read-only bind mount here";
    const std::string run = "nbdinfo \"$uri\"; qemu-io -f raw -c \"write -P 0x11 0 4096\" \"$uri\"; "
                            "qemu-io -r -f raw -c \"read -P 0 1M 4096\" \"$uri\"";
    const qvtest::CommandResult served = qvtest::RunCommand(
        "cd " + qvtest::ShellQuote(dir().string()) + " && " + unshare + " sh -c " +
        qvtest::ShellQuote(mount + " && timeout 120 nbdkit -U - " + qvtest::ShellQuote(plugin) +
                           " file=ro/d.vhdx --run " + qvtest::ShellQuote(run)));
    EXPECT_NE(served.output.find("cannot be opened for writing (Read-only file system): serving it "
                                 "read-only"),
              std::string::npos)
        << served.output;
    EXPECT_NE(served.output.find("is_read_only: true"), std::string::npos) << served.output;
    EXPECT_NE(served.output.find("read 4096/4096"), std::string::npos) << served.output;
    EXPECT_EQ(served.output.find("wrote 4096/4096"), std::string::npos) << served.output;
    EXPECT_EQ(served.output.find("No such file or directory"), std::string::npos) << served.output;
    EXPECT_TRUE(qvtest::ReadWholeFile(path) == before);
}

// The plugin tells the library's version.
TEST_F(NbdkitPluginTest, ThePluginHasTheLibrarysVersion) {
#ifdef QV_NBDKIT_PLUGIN_PATH
    const qvtest::CommandResult version =
        qvtest::RunCommand("timeout 60 nbdkit " + qvtest::ShellQuote(QV_NBDKIT_PLUGIN_PATH) + " --version");
    EXPECT_EQ(version.exit_code, 0) << version.output;
    EXPECT_NE(version.output.find(std::string("qvvhdx ") + QVVHDX_VERSION), std::string::npos)
        << version.output;
#endif
}

// The export's connections share its one handle: a second client of a
// read-write export connects while the first is there and reads what another
// wrote at once, multi-conn is offered, and other programs stay out of the
// disk until the last client has left.
TEST_F(NbdkitPluginTest, ConnectionsShareTheExportsOneHandle) {
    const std::string path = Create("d.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, static_cast<uint32_t>(kMiB), 512);
    // The first client stays connected for two seconds; the others come one
    // second in; the last after the first has left.
    const std::string script =
        "(sleep 2; echo quit) | qemu-io -f raw \"$uri\" >/dev/null & sleep 1; "
        "qemu-io -f raw -c 'write -P 0x5a 1M 64k' \"$uri\" >/dev/null 2>&1; echo second=$?; "
        "qemu-io -r -f raw -c 'read -P 0x5a 1M 64k' \"$uri\" 2>&1 | grep -c 'Pattern verification failed'; "
        "qemu-img info -f vhdx d.vhdx >/dev/null 2>&1; echo direct=$?; wait; "
        "nbdinfo \"$uri\"; echo third=$?";
    qvtest::CommandResult writer = Serve(path, "", script);
    EXPECT_NE(writer.output.find("second=0"), std::string::npos) << writer.output;
    EXPECT_NE(writer.output.find("\n0\n"), std::string::npos) << "the third client read the second's write\n"
                                                              << writer.output;
    EXPECT_EQ(writer.output.find("direct=0"), std::string::npos) << "qemu-img opened the served disk\n"
                                                                << writer.output;
    EXPECT_NE(writer.output.find("third=0"), std::string::npos) << writer.output;
    EXPECT_NE(writer.output.find("can_multi_conn: true"), std::string::npos) << writer.output;
    {
        // The last client's leaving closed the handle: the disk opens, and
        // holds the write.
        ClosingDisk disk = Open(path);
        ASSERT_TRUE(disk);
        std::vector<uint8_t> bytes(64 * 1024);
        ASSERT_EQ(QvVhdxRead(disk.get(), bytes.data(), kMiB, bytes.size()).code, 0);
        EXPECT_EQ(bytes, std::vector<uint8_t>(64 * 1024, 0x5a));
    }

    qvtest::CommandResult readers = Serve(path, "-r", script);
    EXPECT_NE(readers.output.find("second=1"), std::string::npos) << readers.output;
    EXPECT_NE(readers.output.find("third=0"), std::string::npos) << readers.output;
    EXPECT_NE(readers.output.find("can_multi_conn: true"), std::string::npos) << readers.output;
}

// nbdcopy over four connections with many requests in flight on each fills
// a dynamic disk and a child of a base, and copies them out again: what came
// back, and what the file holds afterwards, is the input byte for byte.
TEST_F(NbdkitPluginTest, ManyConnectionsAtOnceWriteAndReadWhatTheInputHolds) {
    QV_REQUIRE_PEER("nbdcopy");
    constexpr uint64_t kSize = 24 * kMiB;
    std::vector<uint8_t> input(kSize, 0);
    std::vector<uint8_t> piece(kSize);
    {
        std::mt19937 random(5);
        for (uint8_t& byte : piece) byte = static_cast<uint8_t>(random());
    }
    // Data in most places, zeros in some whole blocks and in pieces.
    for (uint64_t at = 0; at < kSize; at += 3 * 65536 + 4096) {
        const uint64_t n = std::min<uint64_t>(2 * 65536 + 512, kSize - at);
        std::memcpy(input.data() + at, piece.data() + at, n);
    }
    std::memset(input.data() + 5 * kMiB, 0, 2 * kMiB);
    {
        std::ofstream out(qvtest::PathFromUtf8(dir().string() + "/in.raw"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(kSize));
    }
    const std::string base = Create("base.vhdx", QVVHDX_DISK_DYNAMIC, kSize, static_cast<uint32_t>(kMiB), 512);
    WritePattern(base, 0, 12 * kMiB, 9);
    const std::string targets[] = {
        Create("dyn.vhdx", QVVHDX_DISK_DYNAMIC, kSize, static_cast<uint32_t>(kMiB), 512),
        CreateChild("child.vhdx", base)};
    for (const std::string& target : targets) {
        const std::string copy = "nbdcopy --connections=4 --requests=32 --request-size=65536 ";
        qvtest::CommandResult served =
            Serve(target, "", copy + "in.raw \"$uri\" && " + copy + "\"$uri\" out.raw && echo copied");
        ASSERT_NE(served.output.find("copied"), std::string::npos) << target << "\n" << served.output;
        const std::string out = qvtest::ReadWholeFile(dir().string() + "/out.raw");
        EXPECT_EQ(out.size(), kSize);
        EXPECT_TRUE(out.size() == kSize && std::memcmp(out.data(), input.data(), kSize) == 0) << target;
        ClosingDisk disk = Open(target, true);
        ASSERT_TRUE(disk);
        const std::vector<uint8_t> bytes = qvtest::io::ReadVirtualDisk(disk.get());
        EXPECT_EQ(FirstDifference(bytes.data(), input.data(), kSize), -1) << target;
        disk.reset();
        if (target != targets[0]) continue;  // qemu-img opens no VHDX differencing disk
        const qvtest::CommandResult check = qvtest::RunCommand("qemu-img check -f vhdx " + qvtest::ShellQuote(target));
        EXPECT_EQ(check.exit_code, 0) << check.output;
    }
}

}  // namespace
