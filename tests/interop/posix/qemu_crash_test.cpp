// Files that a killed writer left: qemu-io makes allocating writes into a
// dynamic disk and is killed (SIGKILL) at moments spread over the time a
// whole run takes. For
// every copy whose log still names updates, our read-only reading must equal
// qemu-img's reading of a copy that qemu-img replayed itself (check -r all),
// and our read-write open must leave a file that qemu-img checks clean and
// reads the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "format/crc32c.h"
#include "format/structures.h"
#include "frame/disk.h"
#include "io/io_support.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace {

using qvtest::ShellQuote;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kDiskSize = 128 * kMiB;  // qemu-io fills it in about 0.3 s

// Whether the file's current header names a log (LogGuid not zero).
bool LogNamed(const std::string& file) {
    uint64_t best_sequence = 0;
    bool named = false;
    bool any = false;
    for (uint32_t offset : {qv::kHeader1Offset, qv::kHeader2Offset}) {
        std::vector<uint8_t> header(file.begin() + offset, file.begin() + offset + 4096);
        uint32_t stored;
        std::memcpy(&stored, header.data() + 4, 4);
        std::memset(header.data() + 4, 0, 4);
        if (std::memcmp(header.data(), "head", 4) != 0 || qv::Crc32c(header.data(), 4096) != stored)
            continue;
        uint64_t sequence;
        std::memcpy(&sequence, header.data() + 8, 8);
        if (any && sequence <= best_sequence) continue;
        any = true;
        best_sequence = sequence;
        named = false;
        for (int i = 48; i < 64; ++i) named = named || header[i] != 0;
    }
    return named;
}

class QemuCrashTest : public qvtest::TempDirTest {
protected:
    std::string QemuRead(const std::string& path, bool replay_first) {
        const std::string copy = File("qemu-view.vhdx");
        const std::string raw = File("qemu-view.raw");
        qvtest::WriteWholeFile(copy, qvtest::ReadWholeFile(path));
        if (replay_first) qvtest::RunCommand("qemu-img check -q -r all " + ShellQuote(copy));
        qvtest::CommandResult converted =
            qvtest::RunCommand("qemu-img convert -O raw " + ShellQuote(copy) + " " + ShellQuote(raw));
        EXPECT_EQ(converted.exit_code, 0) << converted.output;
        return qvtest::ReadWholeFile(raw);
    }

    std::string OurRead(const std::string& path, bool read_only) {
        qvtest::io::OpenOptions options;
        options.read_only = read_only;
        qvtest::io::Disk disk;
        QvVhdxStatus status = qvtest::io::OpenDisk(path, options, log.sink(), &disk);
        EXPECT_EQ(status.code, 0) << (log.At(2).empty() ? "" : log.At(2).back());
        if (status.code != 0) return {};
        std::vector<uint8_t> bytes = qvtest::io::ReadVirtualDisk(disk.get());
        return std::string(bytes.begin(), bytes.end());
    }

    qvtest::LogRecorder log;
};

TEST_F(QemuCrashTest, OurReplayReadsAsQemusOwnOfAKilledWriter) {
    QV_REQUIRE_PEER("qemu-img");
    QV_REQUIRE_PEER("qemu-io");
    // Allocating writes, one per 1 MiB block, each its own log entry.
    std::string commands;
    for (uint64_t block = 0; block < kDiskSize / kMiB; ++block)
        commands += " -c " + ShellQuote("write -P " + std::to_string(1 + block % 250) + " " +
                                        std::to_string(block * kMiB + 4096 * (block % 7)) + " 64k");
    const std::string path = File("killed.vhdx");
    const std::string create = "qemu-img create -q -f vhdx -o subformat=dynamic,block_size=1M " +
                               ShellQuote(path) + " " + std::to_string(kDiskSize);
    const std::string command =
        "exec qemu-io -f vhdx" + commands + " " + ShellQuote(path) + " >/dev/null 2>&1";
    // The kill moments are spread over the time a whole run takes here.
    ASSERT_EQ(qvtest::RunCommand(create).exit_code, 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(qvtest::RunCommand(command).exit_code, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    constexpr int kKills = 8;
    int logged = 0;
    for (int kill_number = 1; kill_number <= kKills; ++kill_number) {
        const auto delay = whole * kill_number / (kKills + 1);
        SCOPED_TRACE(testing::Message() << "killed after " << delay.count() << " us");
        std::remove(path.c_str());
        qvtest::CommandResult made = qvtest::RunCommand(create);
        ASSERT_EQ(made.exit_code, 0) << made.output;

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(delay);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        const std::string stored = qvtest::ReadWholeFile(path);
        if (!LogNamed(stored)) continue;
        ++logged;
        const std::string qemu = QemuRead(path, true);
        ASSERT_EQ(qemu.size(), kDiskSize);
        EXPECT_TRUE(OurRead(path, true) == qemu) << "read-only reading differs";
        EXPECT_EQ(qvtest::ReadWholeFile(path), stored) << "a read-only open wrote";

        log.Clear();
        EXPECT_TRUE(OurRead(path, false) == qemu) << "read-write open reads otherwise";
        const std::vector<std::string> warnings = log.At(1);
        if (std::find(warnings.begin(), warnings.end(),
                      "Log holds no valid sequence, nothing was replayed") != warnings.end()) {
            // The writer was killed before its first entry: nothing to
            // replay, and an open that changes nothing writes nothing.
            EXPECT_EQ(qvtest::ReadWholeFile(path), stored);
        } else {
            EXPECT_FALSE(LogNamed(qvtest::ReadWholeFile(path)));
        }
        qvtest::CommandResult check = qvtest::RunCommand("qemu-img check " + ShellQuote(path));
        EXPECT_EQ(check.exit_code, 0) << check.output;
        EXPECT_TRUE(QemuRead(path, false) == qemu) << "qemu-img reads our replay otherwise";
    }
    std::cout << "[ killed   ] " << logged << " of " << kKills
              << " copies left a log naming updates\n";
}

}  // namespace
