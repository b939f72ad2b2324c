// Two writers on one disk: qemu-io and qemu-img against a disk the library
// holds, and the library against a disk qemu-io holds. The second writer is
// refused with a clear error and the first one's data stays intact.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "io/io_support.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace {

using qvtest::ShellQuote;
using qvtest::io::Disk;
using qvtest::io::OpenOptions;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Whether some other open file description holds a byte-range lock that a
// whole-file lock of `type` would meet.
bool SomeoneLocks(const std::string& path, short type) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    bool held = fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
    close(fd);
    return held;
}

// A command run in the background; Wait() collects its output and status.
class Background {
public:
    explicit Background(const std::string& command)
        : pipe_(popen((command + " 2>&1").c_str(), "r")) {}
    ~Background() { Wait(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool started() const { return pipe_ != nullptr; }

    qvtest::CommandResult Wait() {
        if (pipe_) {
            char chunk[4096];
            size_t got;
            while ((got = fread(chunk, 1, sizeof chunk, pipe_)) > 0) result_.output.append(chunk, got);
            int status = pclose(pipe_);
            pipe_ = nullptr;
            result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return result_;
    }

private:
    FILE* pipe_;
    qvtest::CommandResult result_;
};

class QemuLocksTest : public qvtest::TempDirTest {
protected:
    void SetUp() override {
        path_ = File("shared.vhdx");
        QvVhdxCreateParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.disk_type = QVVHDX_DISK_DYNAMIC;
        params.virtual_disk_size = 16 * kMiB;
        params.block_size = 2 * kMiB;
        params.logical_sector_size = 512;
        params.physical_sector_size = 4096;
        params.log_sink = log_.sink();
        ASSERT_EQ(QvVhdxCreate(path_.c_str(), &params).code, 0);
    }

    QvVhdxStatus Open(bool read_only, Disk* disk) {
        OpenOptions options;
        options.read_only = read_only;
        return qvtest::io::OpenDisk(path_, options, log_.sink(), disk);
    }

    // The disk's bytes as qemu-img sees them, after everyone closed it.
    std::string QemuRaw() {
        const std::string raw = File("view.raw");
        qvtest::CommandResult result = qvtest::RunCommand(
            "qemu-img convert -f vhdx -O raw " + ShellQuote(path_) + " " + ShellQuote(raw));
        EXPECT_EQ(result.exit_code, 0) << result.output;
        return qvtest::ReadWholeFile(raw);
    }

    std::string path_;
    qvtest::LogRecorder log_;
};

TEST_F(QemuLocksTest, QemuIsRefusedWhileWeWrite) {
    QV_REQUIRE_PEER("qemu-io");
    QV_REQUIRE_PEER("qemu-img");
    Disk disk;
    ASSERT_EQ(Open(false, &disk).code, 0);
    std::vector<uint8_t> ours = qvtest::io::Pattern(kMiB, 7);
    ASSERT_EQ(QvVhdxWrite(disk.get(), ours.data(), 3 * kMiB, kMiB).code, 0);

    // Writing, plain inspection and even a read-only qemu-io are refused;
    // an inspection that asks to share everything is not.
    const std::string quoted = ShellQuote(path_);
    for (const std::string& command :
         {"qemu-io -f vhdx -c 'write -P 0x5a 3M 1M' " + quoted,
          "qemu-io -r -f vhdx -c 'read 0 512' " + quoted, "qemu-img info -f vhdx " + quoted}) {
        qvtest::CommandResult result = qvtest::RunCommand(command);
        EXPECT_NE(result.exit_code, 0) << command << "\n" << result.output;
        EXPECT_NE(result.output.find("lock"), std::string::npos) << command << "\n" << result.output;
    }
    qvtest::CommandResult shared = qvtest::RunCommand("qemu-img info -U -f vhdx " + quoted);
    EXPECT_EQ(shared.exit_code, 0) << shared.output;

    QvVhdxClose(disk.release());
    std::string raw = QemuRaw();
    ASSERT_EQ(raw.size(), 16 * kMiB);
    EXPECT_EQ(std::memcmp(raw.data() + 3 * kMiB, ours.data(), kMiB), 0) << "our data was changed";
    EXPECT_EQ(raw.substr(0, 3 * kMiB), std::string(3 * kMiB, '\0'));
}

TEST_F(QemuLocksTest, WeAreRefusedWhileQemuWrites) {
    QV_REQUIRE_PEER("qemu-io");
    QV_REQUIRE_PEER("qemu-img");
    // qemu-io writes, then keeps the disk open for a while before it exits.
    Background qemu("qemu-io -f vhdx -c 'write -P 0x5a 1M 1M' -c 'sleep 4000' " + ShellQuote(path_));
    ASSERT_TRUE(qemu.started());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!SomeoneLocks(path_, F_WRLCK) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(SomeoneLocks(path_, F_WRLCK)) << "qemu-io never locked the disk";

    Disk writer;
    QvVhdxStatus status = Open(false, &writer);
    EXPECT_EQ(status.code, -32);
    EXPECT_FALSE(writer);
    ASSERT_FALSE(log_.At(2).empty());
    EXPECT_NE(log_.At(2).front().find("Cannot open disk's file in read-write mode"),
              std::string::npos)
        << log_.At(2).front();
    // qemu's writer holds shared locks only: a reader of ours is let in.
    Disk reader;
    EXPECT_EQ(Open(true, &reader).code, 0);
    reader.reset();

    qvtest::CommandResult result = qemu.Wait();
    ASSERT_EQ(result.exit_code, 0) << result.output;
    std::string raw = QemuRaw();
    ASSERT_EQ(raw.size(), 16 * kMiB);
    EXPECT_EQ(raw.substr(kMiB, kMiB), std::string(kMiB, '\x5a')) << "qemu's data was changed";

    // Once qemu is gone the disk is ours to write again.
    Disk again;
    EXPECT_EQ(Open(false, &again).code, 0);
}

}  // namespace
