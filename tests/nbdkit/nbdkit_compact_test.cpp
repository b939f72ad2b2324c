// The plugin's compaction: with compact=close a client's discards come back
// as a smaller file when the connection closes, with compact=flush while it
// is served, a step at each flush; the disk reads the same throughout, and
// qemu-img finds the file sound.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "io/chain_fixture.h"
#include "support/peers.h"

namespace {

using qvtest::kMiB;
using qvtest::io::ChainTest;
using qvtest::io::ClosingDisk;
using qvtest::io::FirstDifference;

class NbdkitCompactTest : public ChainTest {
protected:
    void SetUp() override {
#if !defined(QV_NBDKIT_PLUGIN_PATH) || defined(_WIN32)
        GTEST_SKIP() << "the nbdkit plugin is not built (nbdkit-plugin-dev missing)";
#endif
        QV_REQUIRE_PEER("nbdkit");
        QV_REQUIRE_PEER("qemu-img");
        QV_REQUIRE_PEER("qemu-io");
    }

    // Serves `disk` with the plugin's `parameters` for the length of the
    // shell command `run`, in which $uri names the export.
    qvtest::CommandResult Serve(const std::string& disk, const std::string& parameters, const std::string& run) {
#ifdef QV_NBDKIT_PLUGIN_PATH
        const std::string plugin = QV_NBDKIT_PLUGIN_PATH;
#else
        const std::string plugin;
#endif
        return qvtest::RunCommand("cd " + qvtest::ShellQuote(dir().string()) + " && timeout 120 nbdkit -U - " +
                                  qvtest::ShellQuote(plugin) + " file=" + qvtest::ShellQuote(disk) + " " +
                                  parameters + " --run " + qvtest::ShellQuote(run));
    }

    uint64_t FileSize(const std::string& path) { return std::filesystem::file_size(qvtest::PathFromUtf8(path)); }
};

TEST_F(NbdkitCompactTest, DiscardsComeBackAtCloseOrAtEachFlush) {
    struct Case {
        const char* name;
        const char* parameters;
        const char* flushes;  // qemu-io commands after the discards
    };
    const Case cases[] = {
        {"at close", "compact=close", ""},
        {"at each flush", "compact=flush compact-step=4M", " -c flush -c flush -c flush -c flush -c flush -c flush"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t size = 32 * kMiB;
        const std::string path = File(std::string("disk-") + std::to_string(&c - cases) + ".vhdx");
        {
            QvVhdxCreateParams params = Params(QVVHDX_DISK_DYNAMIC, size, 1u << 20, 512);
            ASSERT_EQ(QvVhdxCreate(path.c_str(), &params).code, 0);
        }
        WritePattern(path, 0, size, 5);
        std::vector<uint8_t> model = qvtest::io::Pattern(size, 5);
        const uint64_t before = FileSize(path);
        // The guest gives back the first half, as fstrim would. nbdkit is
        // stopped as soon as the command ends, maybe before the closing
        // connection's compaction is done (which a stop leaves sound, to go
        // on next time): the command waits up to 20 s for the file to shrink.
        const std::string shrunk = std::to_string(before - 12 * kMiB);
        const std::string run = "qemu-io -f raw -c 'discard 0 16M'" + std::string(c.flushes) +
                                " \"$uri\" && for i in $(seq 200); do [ $(stat -c %s " +
                                qvtest::ShellQuote(path) + ") -le " + shrunk +
                                " ] && break; sleep 0.1; done";
        qvtest::CommandResult served = Serve(path, c.parameters, run);
        ASSERT_EQ(served.exit_code, 0) << served.output;
        std::memset(model.data(), 0, 16 * kMiB);
        const uint64_t after = FileSize(path);
        EXPECT_LE(after, before - 12 * kMiB) << "the discarded half came back\n" << served.output;
        {
            ClosingDisk disk = Open(path, true);
            ASSERT_TRUE(disk);
            EXPECT_EQ(FirstDifference(qvtest::io::ReadVirtualDisk(disk.get()).data(), model.data(), size), -1);
        }
        qvtest::CommandResult check = qvtest::RunCommand("qemu-img check -f vhdx " + qvtest::ShellQuote(path));
        EXPECT_EQ(check.exit_code, 0) << check.output;
    }
}

}  // namespace
