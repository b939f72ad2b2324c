// Unbuffered disks on storage that refuses misaligned direct I/O: an ext4
// file system on a loop device with 4096-byte sectors, which the test sets
// up when it runs as root, and the machine's own file system. Whatever mode
// the open picks there (the aligner for sectors below the storage's
// alignment, else the plain pair), the bytes are those of a cached handle
// and of an in-memory model, and a caller's buffer at an odd address is
// given back unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "io/backends.h"
#include "io/io_support.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"

namespace {

using qvtest::kMiB;
using qvtest::ShellQuote;
using qvtest::VhdxBuilder;
using qvtest::io::CallerBuffer;
using qvtest::io::Disk;
using qvtest::io::FirstDifference;
using qvtest::io::OpenOptions;

// An ext4 file system on a loop device with 4096-byte logical sectors,
// mounted for the tests of this file and taken down afterwards, whatever
// they did. Set up only as root; otherwise `reason` says why not.
class LoopMount {
public:
    LoopMount() {
        if (geteuid() != 0) {
            reason_ = "not running as root: no loop device";
            return;
        }
        const std::string base = (std::filesystem::temp_directory_path() /
                                  ("qvvhdx-loop-" + std::to_string(getpid())))
                                     .string();
        image_ = base + ".img";
        mount_point_ = base + ".mnt";
        if (!Step("truncate -s 128M " + ShellQuote(image_))) return;
        qvtest::CommandResult loop =
            qvtest::RunCommand("losetup --find --show --sector-size 4096 " + ShellQuote(image_));
        if (loop.exit_code != 0 || loop.output.rfind("/dev/", 0) != 0) {
            reason_ = "losetup failed: " + loop.output;
            return;
        }
        device_ = loop.output.substr(0, loop.output.find('\n'));
        if (!Step("mkfs.ext4 -q -F -b 4096 " + ShellQuote(device_))) return;
        std::filesystem::create_directory(mount_point_);
        if (!Step("mount " + ShellQuote(device_) + " " + ShellQuote(mount_point_))) return;
        mounted_ = true;
    }

    ~LoopMount() {
        if (mounted_) qvtest::RunCommand("umount " + ShellQuote(mount_point_));
        if (!device_.empty()) qvtest::RunCommand("losetup -d " + ShellQuote(device_));
        std::error_code ignored;
        if (!mount_point_.empty()) std::filesystem::remove(mount_point_, ignored);
        if (!image_.empty()) std::filesystem::remove(image_, ignored);
    }

    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    bool ready() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::string& directory() const { return mount_point_; }

private:
    bool Step(const std::string& command) {
        qvtest::CommandResult result = qvtest::RunCommand(command);
        if (result.exit_code == 0) return true;
        reason_ = command + " failed: " + result.output;
        return false;
    }

    std::string image_;
    std::string device_;
    std::string mount_point_;
    std::string reason_;
    bool mounted_ = false;
};

struct Place {
    const char* test_name;
    bool loop;  // else the machine's own file system
    uint32_t sector;
};

const Place kPlaces[] = {
    {"Loop4096Storage512Sectors", true, 512},
    {"Loop4096Storage4096Sectors", true, 4096},
    {"OwnFileSystem512Sectors", false, 512},
    {"OwnFileSystem4096Sectors", false, 4096},
};

constexpr uint64_t kDiskSize = 16 * kMiB;
constexpr uint64_t kBlock = kMiB;

class DirectIoTest : public qvtest::TempDirTest, public testing::WithParamInterface<Place> {
protected:
    static void SetUpTestSuite() { loop_ = new LoopMount(); }
    static void TearDownTestSuite() {
        delete loop_;
        loop_ = nullptr;
    }

    void TearDown() override {
        if (!path_.empty()) std::filesystem::remove(path_);
    }

    static bool OpenedDirect(QvVhdxDisk* disk) {
        int flags = fcntl(static_cast<int>(disk->file), F_GETFL);
        return flags != -1 && (flags & O_DIRECT) != 0;
    }

    Disk Open(bool unbuffered, bool read_only) {
        OpenOptions options;
        options.unbuffered = unbuffered;
        options.read_only = read_only;
        Disk disk;
        QvVhdxStatus status = qvtest::io::OpenDisk(path_, options, log.sink(), &disk);
        EXPECT_EQ(status.code, 0) << (log.At(2).empty() ? "" : log.At(2).back());
        return disk;
    }

    // Blocks 1, 4 and 15 hold bytes of their own.
    void MakeDisk(const std::string& directory) {
        VhdxBuilder builder;
        builder.geometry().virtual_disk_size = kDiskSize;
        builder.geometry().logical_sector_size = GetParam().sector;
        model_.assign(kDiskSize, 0);
        for (uint64_t block : {1, 4, 15}) {
            std::vector<uint8_t> content = qvtest::io::Pattern(kBlock, 3000 + block);
            builder.AllocateBlock(block, content);
            std::memcpy(model_.data() + block * kBlock, content.data(), kBlock);
        }
        path_ = directory + "/direct.vhdx";
        ASSERT_TRUE(builder.WriteTo(path_));
    }

    // Odd addresses where the aligner shapes the transfers; memory aligned
    // to the storage where the plain pair hands them to the system as they are.
    size_t Misalignment(QvVhdxDisk* disk, std::mt19937_64& random) const {
        if (!qv::InAlignedMode(disk) || random() % 4 == 0) return 0;
        return 1 + 2 * (random() % 2048);
    }

    void Write(QvVhdxDisk* disk, uint64_t offset, uint64_t length, size_t misalignment,
               uint64_t seed) {
        CallerBuffer buffer(length, misalignment, 65536);
        qvtest::io::FillPattern(buffer.data(), length, seed);
        std::vector<uint8_t> written = buffer.bytes();
        ASSERT_EQ(QvVhdxWrite(disk, buffer.data(), offset, length).code, 0)
            << "write " << offset << "+" << length << " at +" << misalignment << ": "
            << (log.At(2).empty() ? "" : log.At(2).back());
        EXPECT_EQ(FirstDifference(buffer.bytes().data(), written.data(), length), -1)
            << "the caller's bytes changed";
        EXPECT_TRUE(buffer.GuardsIntact());
        std::memcpy(model_.data() + offset, written.data(), length);
    }

    void ExpectRead(QvVhdxDisk* disk, uint64_t offset, uint64_t length, size_t misalignment) {
        CallerBuffer buffer(length, misalignment, 65536);
        buffer.Fill(0xCC);
        ASSERT_EQ(QvVhdxRead(disk, buffer.data(), offset, length).code, 0)
            << "read " << offset << "+" << length << " at +" << misalignment << ": "
            << (log.At(2).empty() ? "" : log.At(2).back());
        EXPECT_EQ(FirstDifference(buffer.bytes().data(), model_.data() + offset, length), -1)
            << "read " << offset << "+" << length;
        EXPECT_TRUE(buffer.GuardsIntact());
    }

    void ExpectWholeDisk(QvVhdxDisk* disk) {
        std::vector<uint8_t> bytes = qvtest::io::ReadVirtualDisk(disk);
        EXPECT_EQ(FirstDifference(bytes.data(), model_.data(), model_.size()), -1);
    }

    static LoopMount* loop_;
    std::string path_;
    std::vector<uint8_t> model_;
    qvtest::LogRecorder log;
};

LoopMount* DirectIoTest::loop_ = nullptr;

TEST_P(DirectIoTest, UnbufferedAndCachedHandlesSeeTheSameBytes) {
    const Place& place = GetParam();
    if (place.loop && !loop_->ready()) {
        // Where the peers are required (CI, as root) the set-up must work.
        if (qvtest::PeersRequired() && geteuid() == 0) FAIL() << loop_->reason();
        GTEST_SKIP() << loop_->reason();
    }
    MakeDisk(place.loop ? loop_->directory() : dir().string());
    const uint64_t sector = place.sector;

    Disk disk = Open(true, false);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(OpenedDirect(disk.get())) << "the file system took no direct I/O";
    if (place.loop) {
        // 512-byte transfers are refused here: the probe finds 4096.
        EXPECT_EQ(qv::InAlignedMode(disk.get()), sector < 4096);
        if (qv::InAlignedMode(disk.get())) {
            EXPECT_EQ(disk->aligner.alignment, 4096u);
        }
    }
    std::mt19937_64 random(0xD1EC7000u + sector + (place.loop ? 1 : 0));

    // The edges, one call over four blocks, then random runs.
    Write(disk.get(), 0, sector, Misalignment(disk.get(), random), 1);
    Write(disk.get(), kDiskSize - sector, sector, Misalignment(disk.get(), random), 2);
    Write(disk.get(), kBlock - 3 * sector, 2 * kBlock + 5 * sector, Misalignment(disk.get(), random), 3);
    const uint64_t sectors = kDiskSize / sector;
    const uint64_t per_block = kBlock / sector;
    for (int op = 0; op < 80 && !HasFatalFailure(); ++op) {
        uint64_t count = random() % 2 ? 1 + random() % 16 : 1 + random() % (2 * per_block);
        uint64_t first = random() % sectors;
        if (random() % 3 == 0) {
            uint64_t boundary = (1 + random() % (kDiskSize / kBlock - 1)) * per_block;
            first = boundary - random() % (count < boundary ? count + 1 : boundary + 1);
        }
        if (first + count > sectors) first = sectors - count;
        if (random() % 5 < 3)
            Write(disk.get(), first * sector, count * sector, Misalignment(disk.get(), random), 10 + op);
        else
            ExpectRead(disk.get(), first * sector, count * sector, Misalignment(disk.get(), random));
        if (op % 30 == 29) {
            ASSERT_EQ(QvVhdxFlush(disk.get()).code, 0);
        }
    }
    if (HasFatalFailure()) return;
    ExpectWholeDisk(disk.get());
    QvVhdxClose(disk.release());
    EXPECT_TRUE(log.At(2).empty()) << log.At(2).front();

    // What the unbuffered handle wrote, through a cached one.
    Disk cached = Open(false, false);
    ASSERT_TRUE(cached);
    EXPECT_FALSE(OpenedDirect(cached.get()));
    ExpectWholeDisk(cached.get());
    // And the other way round.
    Write(cached.get(), 2 * kBlock - 4096, 8192, 0, 500);
    Write(cached.get(), 7 * kBlock + 3 * sector, sector, 1, 501);
    QvVhdxClose(cached.release());

    Disk reader = Open(true, true);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(OpenedDirect(reader.get()));
    ExpectWholeDisk(reader.get());
    ExpectRead(reader.get(), 7 * kBlock, kBlock, Misalignment(reader.get(), random));
    ExpectRead(reader.get(), kDiskSize - 2 * sector, 2 * sector, Misalignment(reader.get(), random));
    EXPECT_TRUE(log.At(2).empty()) << log.At(2).front();
}

INSTANTIATE_TEST_SUITE_P(Places, DirectIoTest, testing::ValuesIn(kPlaces),
                         [](const testing::TestParamInfo<Place>& info) {
                             return std::string(info.param.test_name);
                         });

}  // namespace
