// The nbdkit filter over nbdkit's file plugin, on a Unix socket, with
// qemu-img and qemu-io as the clients: the virtual disk of a dynamic disk, a
// fixed disk and one with 4 KiB sectors reads as the library reads the file;
// writes of any offset and length land where the file already has space
// (pieces of one sector in flight together keep each other's bytes) and a
// write that needs a new block fails with the reason; a differencing disk reads through the parent
// that parent= names, and is refused without it; a named export of a plugin
// that serves several (file dir=) reads through the connection's own
// context. Every nbdkit
// run ends with its --run command, within a time limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "io/chain_fixture.h"
#include "support/peers.h"

namespace {

using qvtest::kMiB;
using qvtest::io::ChainTest;
using qvtest::io::ClosingDisk;
using qvtest::io::FirstDifference;

class NbdkitFilterTest : public ChainTest {
protected:
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "the nbdkit filter is built for Linux only";
#elif !defined(QV_NBDKIT_FILTER_PATH) && defined(QV_NBDKIT_NOT_BUILT)
        GTEST_SKIP() << QV_NBDKIT_NOT_BUILT << " (nor the filter)";
#elif !defined(QV_NBDKIT_FILTER_PATH)
        GTEST_SKIP() << "the nbdkit filter is not built: nbdkit-filter.h was not found (Debian: nbdkit-plugin-dev)";
#endif
        QV_REQUIRE_PEER("nbdkit");
        QV_REQUIRE_PEER("qemu-img");
        QV_REQUIRE_PEER("qemu-io");
    }

    // Runs the shell command `run` ($uri names the export) while nbdkit
    // serves the virtual disk of `disk` through the filter over its file
    // plugin.
    qvtest::CommandResult Serve(const std::string& disk, const std::string& options,
                                const std::string& run, const std::string& parameters = "") {
#ifdef QV_NBDKIT_FILTER_PATH
        const std::string filter = QV_NBDKIT_FILTER_PATH;
#else
        const std::string filter;
#endif
        return qvtest::RunCommand("cd " + qvtest::ShellQuote(dir().string()) +
                                  " && timeout 120 nbdkit -U - " + options + " --filter=" +
                                  qvtest::ShellQuote(filter) + " file file=" + qvtest::ShellQuote(disk) +
                                  " " + parameters + " --run " + qvtest::ShellQuote(run));
    }

    // nbdinfo --map's lines in `output`: offset, length, type (0 data, 3 hole
    // and zero).
    struct Run {
        uint64_t offset, length, type;
        bool operator==(const Run&) const = default;
    };
    static std::vector<Run> Mapped(const std::string& output) {
        std::vector<Run> mapped;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            Run run{};
            if (words >> run.offset >> run.length >> run.type) mapped.push_back(run);
        }
        return mapped;
    }

    // The library's extents of `disk` as nbdinfo shows them.
    std::vector<Run> Want(const std::string& disk, uint64_t size) {
        std::vector<Run> want;
        ClosingDisk open = Open(disk, true);
        EXPECT_TRUE(open);
        if (!open) return want;
        for (const QvVhdxExtent& e : AllExtents(open.get(), 0, size, 8)) {
            const uint64_t type = e.source == QVVHDX_EXTENT_ZERO ? 3 : 0;
            if (!want.empty() && want.back().type == type)
                want.back().length += e.length;
            else
                want.push_back({e.offset, e.length, type});
        }
        return want;
    }

    std::vector<uint8_t> Local(const std::string& disk) {
        ClosingDisk open = Open(disk, true);
        EXPECT_TRUE(open);
        return open ? qvtest::io::ReadVirtualDisk(open.get()) : std::vector<uint8_t>();
    }
};

TEST_F(NbdkitFilterTest, TheExportReadsAsTheLibraryReadsTheFile) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t sector;
    };
    const Case cases[] = {{"dynamic", QVVHDX_DISK_DYNAMIC, 512},
                          {"fixed", QVVHDX_DISK_FIXED, 512},
                          {"4 KiB sectors", QVVHDX_DISK_DYNAMIC, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = Create(std::string(c.name) + ".vhdx", c.type, 40 * kMiB,
                                        static_cast<uint32_t>(2 * kMiB), c.sector);
        WritePattern(disk, 3 * kMiB, 5 * kMiB, 1);
        WritePattern(disk, 39 * kMiB, 4096, 2);
        qvtest::CommandResult served =
            Serve(disk, "-r", "qemu-img convert -f raw -O raw \"$uri\" export.raw");
        ASSERT_EQ(served.exit_code, 0) << served.output;
        const std::vector<uint8_t> local = Local(disk);
        const std::string exported = qvtest::ReadWholeFile(File("export.raw"));
        ASSERT_EQ(exported.size(), local.size());
        EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(exported.data()), local.data(), local.size()),
                  -1);
    }
}

TEST_F(NbdkitFilterTest, WritesLandInSpaceTheFileHasAndNeverGrowIt) {
    const std::string disk = Create("disk.vhdx", QVVHDX_DISK_DYNAMIC, 40 * kMiB,
                                    static_cast<uint32_t>(2 * kMiB), 512);
    WritePattern(disk, 4 * kMiB, 2 * kMiB, 1);
    const std::string before = qvtest::ReadWholeFile(disk);
    // Block 2 is in the file: the write lands, and reads back locally.
    qvtest::CommandResult served =
        Serve(disk, "", "qemu-io -f raw -c 'write -P 0x3c 4608k 64k' \"$uri\"");
    ASSERT_EQ(served.exit_code, 0) << served.output;
    std::vector<uint8_t> local = Local(disk);
    for (size_t i = 4608 * 1024; i < 4672 * 1024; ++i) ASSERT_EQ(local[i], 0x3c) << i;
    EXPECT_EQ(qvtest::ReadWholeFile(disk).size(), before.size());

    // Block 10 is not: the write fails with the reason, the file keeps its size.
    served = Serve(disk, "", "qemu-io -f raw -c 'write -P 0x3c 20M 64k' \"$uri\"");
    EXPECT_NE(served.output.find("an export cannot grow"), std::string::npos) << served.output;
    EXPECT_NE(served.output.find("No space left on device"), std::string::npos) << served.output;
    EXPECT_EQ(qvtest::ReadWholeFile(disk).size(), before.size());
    local = Local(disk);
    for (size_t i = 20 * kMiB; i < 20 * kMiB + 65536; ++i) ASSERT_EQ(local[i], 0) << i;
}

TEST_F(NbdkitFilterTest, WritesOfAnyOffsetAndLengthLandAsOnADisk) {
    struct Write {
        uint64_t offset, length;
    };
    // Within one sector, over a sector's edge, both edges cut around whole
    // sectors, whole sectors, the disk's last bytes; and pieces of the same
    // sectors sent together (qemu-io's aio_write keeps them in flight).
    const Write writes[] = {{4 * kMiB + 3, 100},     {4 * kMiB + 500, 30},    {5 * kMiB - 7, 8200},
                            {5 * kMiB + 4096, 8192}, {6 * kMiB + 1, 65535}};
    for (const uint32_t sector : {512u, 4096u}) {
        for (const uint32_t type : {QVVHDX_DISK_DYNAMIC, QVVHDX_DISK_FIXED}) {
            char name[48];
            std::snprintf(name, sizeof name, "%s%u.vhdx", type == QVVHDX_DISK_FIXED ? "fixed" : "dynamic",
                          sector);
            SCOPED_TRACE(name);
            const std::string disk = Create(name, type, 8 * kMiB, static_cast<uint32_t>(2 * kMiB), sector);
            WritePattern(disk, 4 * kMiB, 4 * kMiB, 1);
            std::vector<uint8_t> model = Local(disk);
            std::string commands;
            uint8_t pattern = 0x11;
            auto add = [&](const char* verb, uint64_t offset, uint64_t length) {
                char command[96];
                std::snprintf(command, sizeof command, " -c '%s -P %u %llu %llu'", verb, pattern,
                              static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
                commands += command;
                std::fill(model.begin() + static_cast<long>(offset),
                          model.begin() + static_cast<long>(offset + length), pattern);
                pattern = static_cast<uint8_t>(pattern + 0x11);
            };
            for (const Write& w : writes) add("write", w.offset, w.length);
            add("write", 8 * kMiB - 5, 5);
            // Eight pieces of 40 bytes each in the same two sectors, at once.
            for (uint64_t i = 0; i < 8; ++i) add("aio_write", 7 * kMiB + 4000 + i * 40, 40);
            commands += " -c aio_flush";
            qvtest::CommandResult served = Serve(disk, "", "qemu-io -f raw" + commands + " \"$uri\"");
            ASSERT_EQ(served.exit_code, 0) << served.output;
            const std::vector<uint8_t> local = Local(disk);
            ASSERT_EQ(local.size(), model.size());
            EXPECT_EQ(FirstDifference(local.data(), model.data(), model.size()), -1);
        }
    }
}

TEST_F(NbdkitFilterTest, ZerosAndDiscardsReadAsZerosAndTheMapTellsTheHoles) {
    const std::string disk = Create("disk.vhdx", QVVHDX_DISK_DYNAMIC, 16 * kMiB,
                                    static_cast<uint32_t>(2 * kMiB), 512);
    WritePattern(disk, 0, 12 * kMiB, 1);
    const size_t file_size = qvtest::ReadWholeFile(disk).size();
    std::vector<uint8_t> model = Local(disk);
    auto fill = [&](uint64_t offset, uint64_t length) { std::memset(model.data() + offset, 0, length); };
    const std::string commands =
        "qemu-io -f raw -c 'discard 2M 2M' -c 'write -z 5243000 3000' -c 'write -z -u 8M 2097664' "
        "-c 'write -z 600 1000' -c 'write -z 12M 4M' -c 'write -z -u 10485761 1000' -c flush \"$uri\" && "
        "nbdinfo --map \"$uri\"";
    qvtest::CommandResult served = Serve(disk, "", commands);
    ASSERT_EQ(served.exit_code, 0) << served.output;
    EXPECT_EQ(served.output.find("fail"), std::string::npos) << served.output;
    fill(2 * kMiB, 2 * kMiB);       // a whole block discarded
    fill(5243000, 3000);            // zeros over cut sectors of a block in the file
    fill(8 * kMiB, 2097664);        // a block discarded, and a sector of the next written
    fill(600, 1000);
    fill(10485761, 1000);           // may trim, but no whole sector: written
    // 12M..16M read as zeros already: nothing is written, and nothing grows.
    const std::vector<uint8_t> local = Local(disk);
    EXPECT_EQ(FirstDifference(local.data(), model.data(), model.size()), -1);
    EXPECT_EQ(qvtest::ReadWholeFile(disk).size(), file_size);

    const std::vector<Run> mapped = Mapped(served.output);
    EXPECT_EQ(mapped, Want(disk, 16 * kMiB)) << served.output;
    for (const uint64_t hole : {2 * kMiB, 8 * kMiB, 12 * kMiB}) {
        bool found = false;
        for (const Run& run : mapped)
            found = found || (run.type == 3 && run.offset <= hole && run.offset + run.length >= hole + 2 * kMiB);
        EXPECT_TRUE(found) << hole << "\n" << served.output;
    }
}

TEST_F(NbdkitFilterTest, ZerosThatMayTrimHideTheParentWithoutGrowingTheChild) {
    const std::string base = Create("base.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB,
                                    static_cast<uint32_t>(2 * kMiB), 512);
    WritePattern(base, 0, 8 * kMiB, 1);
    const std::string child = CreateChild("child.vhdx", base);
    WritePattern(child, 0, 4096, 2);
    const std::string base_before = qvtest::ReadWholeFile(base);
    const size_t child_size = qvtest::ReadWholeFile(child).size();
    std::vector<uint8_t> model = Local(child);
    qvtest::CommandResult served =
        Serve(child, "",
              "qemu-io -f raw -c 'write -z -u 4M 2M' -c 'discard 0 2M' \"$uri\" && nbdinfo --map \"$uri\"",
              "parent=" + qvtest::ShellQuote(base));
    ASSERT_EQ(served.exit_code, 0) << served.output;
    EXPECT_EQ(served.output.find("fail"), std::string::npos) << served.output;
    std::memset(model.data() + 4 * kMiB, 0, 2 * kMiB);
    std::memset(model.data(), 0, 2 * kMiB);
    const std::vector<uint8_t> local = Local(child);
    EXPECT_EQ(FirstDifference(local.data(), model.data(), model.size()), -1);
    EXPECT_EQ(qvtest::ReadWholeFile(child).size(), child_size);
    EXPECT_TRUE(qvtest::ReadWholeFile(base) == base_before) << "the base changed";
    EXPECT_EQ(Mapped(served.output), Want(child, 8 * kMiB)) << served.output;
}

TEST_F(NbdkitFilterTest, ConnectionsShareOneHandleAndRunSideBySide) {
    QV_REQUIRE_PEER("nbdcopy");
    QV_REQUIRE_PEER("nbdinfo");
    const std::string disk = Create("disk.vhdx", QVVHDX_DISK_FIXED, 8 * kMiB, static_cast<uint32_t>(2 * kMiB), 512);
    std::vector<uint8_t> model = Local(disk);
    // Eight writers at once, each with 64 writes in flight: writer w puts
    // 64 bytes of value w + 1 at byte w * 64 of each of 64 sectors, so that
    // every sector is cut by all of them.
    std::string script = "(sleep 4; echo quit) | qemu-io -f raw \"$uri\" >/dev/null & sleep 0.5; ";
    for (uint64_t w = 0; w < 8; ++w) {
        script += "qemu-io -f raw";
        for (uint64_t s = 0; s < 64; ++s) {
            const uint64_t at = kMiB + s * 512 + w * 64;
            script += " -c 'aio_write -P " + std::to_string(w + 1) + " " + std::to_string(at) + " 64'";
            std::memset(model.data() + at, static_cast<int>(w + 1), 64);
        }
        script += " -c aio_flush \"$uri\" >/dev/null & ";
    }
    // While the first client holds the export open: a copy over four
    // connections with requests in flight on each, and the export's flags.
    script += "wait %2 %3 %4 %5 %6 %7 %8 %9; nbdcopy --connections=4 --requests=16 \"$uri\" copy.raw; "
              "echo copy=$?; nbdinfo \"$uri\"; wait";
    qvtest::CommandResult served = Serve(disk, "", script);
    ASSERT_EQ(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find("copy=0"), std::string::npos) << served.output;
    EXPECT_NE(served.output.find("can_multi_conn: true"), std::string::npos) << served.output;
    const std::vector<uint8_t> local = Local(disk);
    EXPECT_EQ(FirstDifference(local.data(), model.data(), model.size()), -1);
    const std::string copy = qvtest::ReadWholeFile(File("copy.raw"));
    ASSERT_EQ(copy.size(), model.size());
    EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(copy.data()), model.data(), model.size()), -1);

    // qemu-img's out-of-order writes (and its fast zero first) into the
    // export, from a raw image of data and zeros.
    std::vector<uint8_t> raw(8 * kMiB, 0);
    for (size_t i = 2 * kMiB; i < 5 * kMiB; ++i) raw[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    {
        FILE* out = std::fopen(File("in.raw").c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(raw.data(), 1, raw.size(), out), raw.size());
        std::fclose(out);
    }
    served = Serve(disk, "", "qemu-img convert -n -W -m 8 -f raw -O raw in.raw \"$uri\"");
    ASSERT_EQ(served.exit_code, 0) << served.output;
    const std::vector<uint8_t> converted = Local(disk);
    EXPECT_EQ(FirstDifference(converted.data(), raw.data(), raw.size()), -1);
}

TEST_F(NbdkitFilterTest, AChildReadsThroughTheParentItsParameterNames) {
    const std::string base = Create("base.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB,
                                    static_cast<uint32_t>(2 * kMiB), 512);
    WritePattern(base, 0, 6 * kMiB, 1);
    const std::string child = CreateChild("child.vhdx", base);
    WritePattern(child, 2 * kMiB + 512, 4096, 2);
    qvtest::CommandResult served = Serve(child, "-r", "qemu-img info \"$uri\"");
    EXPECT_NE(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find("cannot open the VHDX disk"), std::string::npos) << served.output;

    served = Serve(child, "-r", "qemu-img convert -f raw -O raw \"$uri\" export.raw",
                   "parent=" + qvtest::ShellQuote(base));
    ASSERT_EQ(served.exit_code, 0) << served.output;
    const std::vector<uint8_t> local = Local(child);
    const std::string exported = qvtest::ReadWholeFile(File("export.raw"));
    ASSERT_EQ(exported.size(), local.size());
    EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(exported.data()), local.data(), local.size()), -1);
}

}  // namespace

namespace {

TEST_F(NbdkitFilterTest, ANamedExportOfAPluginWithSeveralReadsAsTheFile) {
    const std::string served_dir = File("served");
    ASSERT_EQ(qvtest::RunCommand("mkdir " + qvtest::ShellQuote(served_dir)).exit_code, 0);
    const std::string base = Create("served/base.vhdx", QVVHDX_DISK_DYNAMIC, 16 * kMiB,
                                    static_cast<uint32_t>(2 * kMiB), 4096);
    WritePattern(base, 0, 14 * kMiB, 1);
    const std::string child = CreateChild("served/child.vhdx", base);
    WritePattern(child, 6 * kMiB, 4 * kMiB, 3);
#ifdef QV_NBDKIT_FILTER_PATH
    const std::string filter = QV_NBDKIT_FILTER_PATH;
#else
    const std::string filter;
#endif
    // The default export too, which that plugin does not serve: refused by
    // the plugin, where a shared context would make it crash nbdkit.
    for (const std::string& name : {std::string("base.vhdx"), std::string("child.vhdx"), std::string()}) {
        SCOPED_TRACE(name);
        qvtest::CommandResult served = qvtest::RunCommand(
            "cd " + qvtest::ShellQuote(dir().string()) + " && timeout 120 nbdkit -r -U - " +
            (name.empty() ? std::string() : "-e " + name) +
            " --filter=" + qvtest::ShellQuote(filter) + " file dir=" + qvtest::ShellQuote(served_dir) +
            " parent=" + qvtest::ShellQuote(base) +
            " --run 'qemu-img convert -f raw -O raw \"$uri\" export.raw && nbdinfo \"$uri\"'");
        if (name.empty()) {
            EXPECT_NE(served.exit_code, 0) << served.output;
            EXPECT_EQ(served.output.find("killed by signal"), std::string::npos) << served.output;
            EXPECT_NE(served.output.find("No such file"), std::string::npos) << served.output;
            continue;
        }
        ASSERT_EQ(served.exit_code, 0) << served.output;
        const std::vector<uint8_t> local = Local(served_dir + "/" + name);
        const std::string exported = qvtest::ReadWholeFile(File("export.raw"));
        ASSERT_EQ(exported.size(), local.size());
        EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(exported.data()), local.data(), local.size()),
                  -1);
    }
}

}  // namespace

namespace {

// Connections to a named export get a context each, so each would have a
// disk handle of its own over the file: two connections to one export of a
// plugin that serves several by name (file dir=), or to the default export
// and a named one of a plugin that serves one file whatever the name (file
// file=). The second one's block table, written back, brought back the
// blocks the first one had zeroed. While one connection may write, a
// second one waits a little for it to leave, and is refused with the
// reason if it does not; what every connection that was served did lands
// in the file. Clients that come one after the other are all served,
// however fast.
TEST_F(NbdkitFilterTest, AFileIsNeverOpenInTwoDiskHandlesWhileOneMayWrite) {
    QV_REQUIRE_PEER("nbdinfo");
    struct Case {
        const char* plugin;  // the file plugin's parameter, beside the disk's folder
        const char* first;   // the export names of the two clients
        const char* second;
    };
    const Case cases[] = {{"dir=served", "disk.vhdx", "disk.vhdx"}, {"file=served/disk.vhdx", "", "other"}};
    const std::string served_dir = File("served");
    ASSERT_EQ(qvtest::RunCommand("mkdir " + qvtest::ShellQuote(served_dir)).exit_code, 0);
#ifdef QV_NBDKIT_FILTER_PATH
    const std::string filter = QV_NBDKIT_FILTER_PATH;
#else
    const std::string filter;
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        std::remove(File("served/disk.vhdx").c_str());
        const std::string disk = Create("served/disk.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB,
                                        static_cast<uint32_t>(kMiB), 512);
        WritePattern(disk, 0, 4 * kMiB, 1);
        std::vector<uint8_t> model = Local(disk);
        // The first client holds the export while the second one zeros its
        // second block (and leaves); then the first zeros its fourth.
        const std::string first = std::string("nbd+unix:///") + c.first + "?socket=$unixsocket";
        const std::string second = std::string("nbd+unix:///") + c.second + "?socket=$unixsocket";
        const std::string run = "{ qemu-io -f raw -c 'sleep 4000' -c 'write -z -u 3M 1M' \"" + first +
                                "\"; echo first=$?; } & sleep 1; qemu-io -f raw -c 'write -z -u 1M 1M' \"" +
                                second + "\"; echo second=$?; wait; for i in $(seq 20); do nbdinfo --size \"" +
                                first + "\" >/dev/null && qemu-io -f raw -c 'read 0 512' \"" + second +
                                "\" >/dev/null || echo refused; done";
        const qvtest::CommandResult served = qvtest::RunCommand(
            "cd " + qvtest::ShellQuote(dir().string()) + " && timeout 120 nbdkit -U - --filter=" +
            qvtest::ShellQuote(filter) + " file " + c.plugin + " --run " + qvtest::ShellQuote(run));
        const bool first_served = served.output.find("first=0") != std::string::npos;
        const bool second_served = served.output.find("second=0") != std::string::npos;
        EXPECT_FALSE(first_served && second_served) << served.output;
        EXPECT_NE(served.output.find("is open in another connection"), std::string::npos) << served.output;
        EXPECT_EQ(served.output.find("refused"), std::string::npos) << served.output;
        if (first_served) std::memset(model.data() + 3 * kMiB, 0, kMiB);
        if (second_served) std::memset(model.data() + kMiB, 0, kMiB);
        const std::vector<uint8_t> local = Local(disk);
        ASSERT_EQ(local.size(), model.size());
        EXPECT_EQ(FirstDifference(local.data(), model.data(), model.size()), -1) << served.output;
    }
}

}  // namespace

namespace {

// A plugin that writes and cannot flush (nbdkit's eval plugin given no
// flush script, over the file): the export offered flush and FUA, and its
// flushes reported writes durable that nothing had made so. It offers
// neither now, and writes land as before.
TEST_F(NbdkitFilterTest, OverAPluginThatCannotFlushTheExportOffersNoFlush) {
    QV_REQUIRE_PEER("nbdinfo");
    if (qvtest::RunCommand("nbdkit eval --version").exit_code != 0) {
        if (qvtest::PeersRequired()) FAIL() << "nbdkit's eval plugin is missing";
        GTEST_SKIP() << "nbdkit's eval plugin is not installed";
    }
    const std::string disk = Create("disk.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, static_cast<uint32_t>(kMiB), 512);
    WritePattern(disk, 0, 2 * kMiB, 1);
    std::vector<uint8_t> model = Local(disk);
    std::memset(model.data() + 1000, 9, 5000);
#ifdef QV_NBDKIT_FILTER_PATH
    const std::string filter = QV_NBDKIT_FILTER_PATH;
#else
    const std::string filter;
#endif
    const std::string file = qvtest::ShellQuote(disk);
    const qvtest::CommandResult served = qvtest::RunCommand(
        "cd " + qvtest::ShellQuote(dir().string()) + " && timeout 120 nbdkit -U - --filter=" +
        qvtest::ShellQuote(filter) + " eval get_size=" + qvtest::ShellQuote("stat -c %s " + file) +
        " pread=" + qvtest::ShellQuote("dd if=" + file + " skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none") +
        " pwrite=" + qvtest::ShellQuote("dd of=" + file + " seek=$4 conv=notrunc oflag=seek_bytes status=none") +
        " --run 'nbdinfo \"$uri\" && qemu-io -f raw -c \"write -P 9 1000 5000\" \"$uri\"'");
    ASSERT_EQ(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find("is_read_only: false"), std::string::npos) << served.output;
    EXPECT_NE(served.output.find("can_flush: false"), std::string::npos) << served.output;
    EXPECT_NE(served.output.find("can_fua: false"), std::string::npos) << served.output;
    const std::vector<uint8_t> local = Local(disk);
    ASSERT_EQ(local.size(), model.size());
    EXPECT_EQ(FirstDifference(local.data(), model.data(), model.size()), -1);
}

}  // namespace

namespace {

// A plugin that cannot write (nbdkit's eval plugin given no pwrite), nbdkit
// started without -r: a named connection and then one to the default
// export are both read-only, and are served side by side (the default
// export was taken for a writer before its context was open, waited for
// the other one and was refused).
TEST_F(NbdkitFilterTest, ConnectionsOfAPluginThatCannotWriteAreServedSideBySide) {
    QV_REQUIRE_PEER("nbdinfo");
    if (qvtest::RunCommand("nbdkit eval --version").exit_code != 0) {
        if (qvtest::PeersRequired()) FAIL() << "nbdkit's eval plugin is missing";
        GTEST_SKIP() << "nbdkit's eval plugin is not installed";
    }
    const std::string disk = Create("disk.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, static_cast<uint32_t>(kMiB), 512);
    WritePattern(disk, 0, 2 * kMiB, 1);
#ifdef QV_NBDKIT_FILTER_PATH
    const std::string filter = QV_NBDKIT_FILTER_PATH;
#else
    const std::string filter;
#endif
    const std::string file = qvtest::ShellQuote(disk);
    const std::string run =
        "{ qemu-io -r -f raw -c 'sleep 3000' -c 'read 0 512' \"nbd+unix:///named?socket=$unixsocket\" >/dev/null; "
        "echo first=$?; } & sleep 1; nbdinfo \"$uri\" && echo second=$?; wait";
    const qvtest::CommandResult served = qvtest::RunCommand(
        "cd " + qvtest::ShellQuote(dir().string()) + " && timeout 120 nbdkit -U - --filter=" +
        qvtest::ShellQuote(filter) + " eval get_size=" + qvtest::ShellQuote("stat -c %s " + file) +
        " pread=" + qvtest::ShellQuote("dd if=" + file + " skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none") +
        " --run " + qvtest::ShellQuote(run));
    EXPECT_NE(served.output.find("first=0"), std::string::npos) << served.output;
    EXPECT_NE(served.output.find("second=0"), std::string::npos) << served.output;
    EXPECT_NE(served.output.find("is_read_only: true"), std::string::npos) << served.output;
}

}  // namespace
