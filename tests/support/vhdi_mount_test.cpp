// The mount owner of the vhdimount comparisons leaves nothing behind: not
// on the plain path, not when an assertion fails while the mount is up, not
// when vhdimount refuses the file. "Nothing" is checked from outside the
// owner: the mount table, and every process on the machine whose command
// line names the mount point.
#include "support/vhdi_mount.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <filesystem>
#include <string>

#include "support/peers.h"
#include "support/temp_dir.h"

namespace qvtest {
namespace {

// The ids of the processes whose command line mentions `text`.
std::string ProcessesNaming(const std::string& text) {
    std::string found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command = ReadWholeFile("/proc/" + pid + "/cmdline");
        for (char& c : command)
            if (c == '\0') c = ' ';
        if (command.find(text) != std::string::npos) found += pid + " (" + command + ") ";
    }
    return found;
}

class VhdiMountTest : public TempDirTest {
protected:
    void SetUp() override {
        QV_REQUIRE_PEER("qemu-img");
        QV_REQUIRE_PEER("vhdimount");
        disk_ = File("disk.vhdx");
        CommandResult made = RunCommand("qemu-img create -q -f vhdx " + ShellQuote(disk_) + " 8M");
        ASSERT_EQ(made.exit_code, 0) << made.output;
    }

    // The mount point as the mount table and the daemon's command line show it.
    std::string Absolute(const std::string& name) const {
        return PathToUtf8(std::filesystem::weakly_canonical(dir() / name));
    }

    void ExpectNothingLeft(const std::string& point) const {
        EXPECT_FALSE(IsMountPoint(point)) << point;
        EXPECT_EQ(ProcessesNaming(point), "");
    }

    std::string disk_;
};

// Mount points with a plain name and with one the mount table escapes.
TEST_F(VhdiMountTest, UnmountsAndEndsItsDaemon) {
    for (const std::string name : {"mnt", "mnt with\tblanks"}) {
        SCOPED_TRACE(name);
        const std::string point = Absolute(name);
        {
            VhdiMount mount(disk_, File(name));
            // Once a plain mount works here, every other must work too.
            if (!mount.ready() && name == "mnt") GTEST_SKIP() << "not mounted here: " << mount.why_not();
            ASSERT_TRUE(mount.ready()) << mount.why_not();
            EXPECT_TRUE(IsMountPoint(point));
            std::error_code error;
            EXPECT_EQ(std::filesystem::file_size(PathFromUtf8(mount.Level(1)), error), uint64_t{8} << 20)
                << error.message();
            EXPECT_NE(ProcessesNaming(point), "");
        }
        ExpectNothingLeft(point);
    }
}

TEST_F(VhdiMountTest, AFailedAssertionStillUnmounts) {
    {
        VhdiMount probe(disk_, File("probe"));
        if (!probe.ready()) GTEST_SKIP() << "not mounted here: " << probe.why_not();
    }
    static std::string disk, point;
    disk = disk_;
    point = File("mnt");
    // Exactly the one failure inside: a failed unmount would add its own.
    EXPECT_FATAL_FAILURE(
        {
            VhdiMount mount(disk, point);
            if (mount.ready()) FAIL() << "an assertion with the mount up";
        },
        "an assertion with the mount up");
    ExpectNothingLeft(Absolute("mnt"));
}

TEST_F(VhdiMountTest, AFileThatIsNoDiskIsRefusedAndLeavesNothing) {
    const std::string junk = File("junk.vhdx");
    WriteWholeFile(junk, std::string(1 << 20, 'x'));
    {
        VhdiMount mount(junk, File("mnt"));
        EXPECT_FALSE(mount.ready());
        EXPECT_TRUE(mount.refused()) << mount.why_not();
        EXPECT_NE(mount.why_not().find("vhdimount ended"), std::string::npos) << mount.why_not();
    }
    ExpectNothingLeft(Absolute("mnt"));
}

}  // namespace
}  // namespace qvtest
