// Whole disks against an in-memory model: random sector-aligned reads and
// writes in every back-end mode, from caller memory at odd addresses, then a
// reopen that must give back every byte. And a sweep that fails each OS call
// of a write-flush-close run in turn: the failure is reported, and whatever
// a successful flush covered survives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "io/backends.h"
#include "io/io_support.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"

namespace {

using qvtest::kMiB;
using qvtest::VhdxBuilder;
using qvtest::io::CallerBuffer;
using qvtest::io::Disk;
using qvtest::io::FirstDifference;
using qvtest::io::OpenOptions;

struct ModelConfig {
    const char* test_name;
    uint32_t sector;
    bool unbuffered;
    uint64_t forced_alignment;  // 0: as the storage needs
    bool odd_addresses;         // else memory aligned to 64 KiB, as a plain unbuffered pair needs
};

const ModelConfig kConfigs[] = {
    {"Cached512", 512, false, 0, true},
    {"Cached4096", 4096, false, 0, true},
    {"Aligner512With4096ByteUnits", 512, true, 4096, true},
    {"Aligner4096With8192ByteUnits", 4096, true, 8192, true},
    {"Unbuffered512AsThisStorageNeeds", 512, true, 0, false},
};

constexpr uint64_t kModelDiskSize = 16 * kMiB;
constexpr uint64_t kBlock = kMiB;

class DiskModelTest : public qvtest::TempDirTest, public testing::WithParamInterface<ModelConfig> {
protected:
    void TearDown() override { qv::OsFaultDisarm(); }

    OpenOptions Options(bool read_only = false) const {
        OpenOptions options;
        options.read_only = read_only;
        options.unbuffered = GetParam().unbuffered;
        options.forced_alignment = GetParam().forced_alignment;
        return options;
    }

    Disk Open(const OpenOptions& options) {
        Disk disk;
        QvVhdxStatus status = qvtest::io::OpenDisk(path_, options, log.sink(), &disk);
        EXPECT_EQ(status.code, 0) << (log.At(2).empty() ? "" : log.At(2).back());
        return disk;
    }

    // Blocks 2, 5, 6 and 15 start with bytes of their own; the model holds
    // the virtual disk as the file describes it.
    void MakeDisk() {
        VhdxBuilder builder;
        builder.geometry().virtual_disk_size = kModelDiskSize;
        builder.geometry().logical_sector_size = GetParam().sector;
        model_.assign(kModelDiskSize, 0);
        for (uint64_t block : {2, 5, 6, 15}) {
            std::vector<uint8_t> content = qvtest::io::Pattern(kBlock, 1000 + block);
            builder.AllocateBlock(block, content);
            std::memcpy(model_.data() + block * kBlock, content.data(), kBlock);
        }
        path_ = File("model.vhdx");
        ASSERT_TRUE(builder.WriteTo(path_));
    }

    size_t Misalignment(std::mt19937_64& random) const {
        if (!GetParam().odd_addresses) return 0;
        if (random() % 4 == 0) return 0;
        return 1 + 2 * (random() % 2048);  // odd, below 4096
    }

    void Write(QvVhdxDisk* disk, uint64_t offset, uint64_t length, size_t misalignment,
               uint64_t seed) {
        CallerBuffer buffer(length, misalignment, 65536);
        qvtest::io::FillPattern(buffer.data(), length, seed);
        std::vector<uint8_t> written = buffer.bytes();
        QvVhdxStatus status = QvVhdxWrite(disk, buffer.data(), offset, length);
        ASSERT_EQ(status.code, 0) << "write " << offset << "+" << length;
        // The aligner may move the caller's bytes while it works; they come back.
        EXPECT_EQ(FirstDifference(buffer.bytes().data(), written.data(), length), -1)
            << "write buffer changed";
        EXPECT_TRUE(buffer.GuardsIntact());
        std::memcpy(model_.data() + offset, written.data(), length);
    }

    void Read(QvVhdxDisk* disk, uint64_t offset, uint64_t length, size_t misalignment) {
        CallerBuffer buffer(length, misalignment, 65536);
        buffer.Fill(0xCC);
        QvVhdxStatus status = QvVhdxRead(disk, buffer.data(), offset, length);
        ASSERT_EQ(status.code, 0) << "read " << offset << "+" << length;
        EXPECT_EQ(FirstDifference(buffer.bytes().data(), model_.data() + offset, length), -1)
            << "read " << offset << "+" << length;
        EXPECT_TRUE(buffer.GuardsIntact());
    }

    void ExpectWholeDisk(QvVhdxDisk* disk) {
        std::vector<uint8_t> bytes = qvtest::io::ReadVirtualDisk(disk);
        EXPECT_EQ(FirstDifference(bytes.data(), model_.data(), model_.size()), -1);
    }

    std::string path_;
    std::vector<uint8_t> model_;
    qvtest::LogRecorder log;
};

TEST_P(DiskModelTest, RandomReadsAndWritesMatchTheModelAcrossAReopen) {
    const ModelConfig& config = GetParam();
    const uint64_t sector = config.sector;
    MakeDisk();
    Disk disk = Open(Options());
    ASSERT_TRUE(disk);
    if (config.forced_alignment != 0) {
        ASSERT_TRUE(qv::InAlignedMode(disk.get()));
        ASSERT_EQ(disk->aligner.alignment, config.forced_alignment);
    }
    std::mt19937_64 random(0x5EED0000u + sector + (config.unbuffered ? 1 : 0) +
                           config.forced_alignment);

    // The edges first: the first and the last sector, and one call over
    // four blocks (absent, absent, held, absent).
    Write(disk.get(), 0, sector, Misalignment(random), 1);
    Write(disk.get(), kModelDiskSize - sector, sector, Misalignment(random), 2);
    Write(disk.get(), kBlock - 3 * sector, 2 * kBlock + 5 * sector, Misalignment(random), 3);
    Read(disk.get(), 0, kModelDiskSize, Misalignment(random));

    const uint64_t sectors = kModelDiskSize / sector;
    const uint64_t per_block = kBlock / sector;
    for (int op = 0; op < 150; ++op) {
        SCOPED_TRACE(testing::Message() << "operation " << op);
        uint64_t count;
        switch (random() % 10) {
        case 0: case 1: case 2: case 3: case 4: count = 1 + random() % 16; break;
        case 5: case 6: case 7: case 8: count = 1 + random() % (2 * per_block); break;
        default: count = 1 + random() % (3 * per_block); break;
        }
        uint64_t first;
        if (random() % 3 == 0) {
            // Around a block boundary.
            uint64_t boundary = (1 + random() % (kModelDiskSize / kBlock - 1)) * per_block;
            uint64_t back = random() % (std::min(count, boundary) + 1);
            first = boundary - back;
        } else {
            first = random() % sectors;
        }
        if (first + count > sectors) first = sectors - count;
        const size_t misalignment = Misalignment(random);
        if (random() % 5 < 3)
            Write(disk.get(), first * sector, count * sector, misalignment, 100 + op);
        else
            Read(disk.get(), first * sector, count * sector, misalignment);
        if (op % 40 == 39) {
            ASSERT_EQ(QvVhdxFlush(disk.get()).code, 0);
        }
        if (HasFatalFailure()) return;
    }
    ExpectWholeDisk(disk.get());
    QvVhdxClose(disk.release());
    EXPECT_TRUE(log.At(2).empty()) << log.At(2).front();

    // The same mode again, then a cached reader.
    Disk reopened = Open(Options());
    ASSERT_TRUE(reopened);
    ExpectWholeDisk(reopened.get());
    reopened.reset();
    OpenOptions cached;
    cached.read_only = true;
    Disk reader = Open(cached);
    ASSERT_TRUE(reader);
    ExpectWholeDisk(reader.get());
}

INSTANTIATE_TEST_SUITE_P(Modes, DiskModelTest, testing::ValuesIn(kConfigs),
                         [](const testing::TestParamInfo<ModelConfig>& info) {
                             return std::string(info.param.test_name);
                         });

// ---- fault sweep -----------------------------------------------------------------

struct SweepKind {
    const char* name;
    qv::OsCallKind kind;
    uint32_t windows_error;
    int32_t code;  // of the first failed status
};

const SweepKind kSweepKinds[] = {
    {"read", qv::OsCallKind::kRead, qv::kErrorAccessDenied, -5},
    {"write", qv::OsCallKind::kWrite, qv::kErrorDiskFull, -112},
    {"set size", qv::OsCallKind::kSetSize, qv::kErrorDiskFull, -112},
    {"flush", qv::OsCallKind::kFlush, qv::kErrorAccessDenied, -5},
    {"allocate", qv::OsCallKind::kAllocate, 0, -8},
};

// One step of the run: a write, or a flush (length 0).
struct Step {
    uint64_t offset;
    uint64_t length;
};

// Into the end of held block 1 and the start of absent block 2; a flush; two
// sectors of one unit of absent block 5 with a gap between them (the
// aligner merges the second into its held unit); one sector inside a unit of
// block 1, which the aligner holds until the close.
const Step kSteps[] = {
    {2 * kMiB - 1024, 2048}, {0, 0}, {5 * kMiB, 512}, {5 * kMiB + 3072, 512},
    {kMiB + 3 * 4096 + 512, 1024},
};

class FaultSweepTest : public qvtest::TempDirTest {
protected:
    void TearDown() override { qv::OsFaultDisarm(); }
    qvtest::LogRecorder log;
};

TEST_F(FaultSweepTest, EveryFailedCallIsReportedAndFlushedDataSurvives) {
    VhdxBuilder builder;
    std::vector<uint8_t> base(8 * kMiB, 0);
    {
        std::vector<uint8_t> held = qvtest::io::Pattern(kMiB, 77);
        builder.AllocateBlock(1, held);
        std::memcpy(base.data() + kMiB, held.data(), kMiB);
    }
    const std::string path = File("sweep.vhdx");
    for (bool aligned : {false, true}) {
        for (const SweepKind& kind : kSweepKinds) {
            uint64_t faulted_runs = 0;
            for (uint64_t nth = 1;; ++nth) {
                SCOPED_TRACE(testing::Message() << (aligned ? "aligned" : "cached") << ", fail "
                                                << kind.name << " call " << nth);
                ASSERT_TRUE(builder.WriteTo(path));
                OpenOptions options;
                options.unbuffered = aligned;
                options.forced_alignment = aligned ? 4096 : 0;
                Disk disk;
                ASSERT_EQ(qvtest::io::OpenDisk(path, options, log.sink(), &disk).code, 0);
                log.Clear();

                qv::OsFaultPlan plan{kind.kind, nth, kind.windows_error};
                qv::OsFaultArm(plan);
                std::vector<QvVhdxStatus> results;
                std::vector<std::vector<uint8_t>> data;
                for (size_t k = 0; k < std::size(kSteps); ++k) {
                    const Step& step = kSteps[k];
                    if (step.length == 0) {
                        results.push_back(QvVhdxFlush(disk.get()));
                        data.emplace_back();
                        continue;
                    }
                    data.push_back(qvtest::io::Pattern(step.length, 500 + k));
                    std::vector<uint8_t> copy = data.back();
                    results.push_back(QvVhdxWrite(disk.get(), copy.data(), step.offset, step.length));
                }
                const bool fired_before_close = qv::OsFaultFired();
                const size_t lines_before_close = log.At(2).size();
                QvVhdxClose(disk.release());
                const bool fired = qv::OsFaultFired();
                qv::OsFaultDisarm();
                const bool close_reported = log.At(2).size() > lines_before_close;

                if (!fired) {
                    for (const QvVhdxStatus& status : results) EXPECT_EQ(status.code, 0);
                    EXPECT_TRUE(log.At(2).empty());
                } else {
                    ++faulted_runs;
                }
                if (fired_before_close) {
                    // Some call says so, with the fault's code.
                    const QvVhdxStatus* first_failure = nullptr;
                    for (const QvVhdxStatus& status : results)
                        if (status.code != 0 && !first_failure) first_failure = &status;
                    ASSERT_NE(first_failure, nullptr) << "a failed call was reported as success";
                    EXPECT_EQ(first_failure->code, kind.code);
                } else if (fired) {
                    EXPECT_TRUE(close_reported) << "a failed close said nothing";
                }

                // What a successful flush covered reads back as written; the
                // rest of the disk is as it was, but for the ranges of writes
                // that no successful flush covered.
                bool flush_ok = results[1].code == 0;
                bool close_ok = !(fired && !fired_before_close) && !close_reported;
                std::vector<uint8_t> expected = base;
                std::vector<uint8_t> known(base.size(), 1);
                for (size_t k = 0; k < std::size(kSteps); ++k) {
                    const Step& step = kSteps[k];
                    if (step.length == 0) continue;
                    bool covered = results[k].code == 0 && ((k < 1 && flush_ok) || close_ok);
                    if (covered)
                        std::memcpy(expected.data() + step.offset, data[k].data(), step.length);
                    else
                        std::memset(known.data() + step.offset, 0, step.length);
                }
                log.Clear();
                OpenOptions reader;
                reader.read_only = true;
                Disk reopened;
                ASSERT_EQ(qvtest::io::OpenDisk(path, reader, log.sink(), &reopened).code, 0);
                std::vector<uint8_t> bytes = qvtest::io::ReadVirtualDisk(reopened.get());
                for (size_t i = 0; i < bytes.size(); ++i)
                    if (known[i] && bytes[i] != expected[i]) {
                        ADD_FAILURE() << "virtual byte " << i << " is " << int(bytes[i])
                                      << ", not " << int(expected[i]);
                        break;
                    }
                log.Clear();
                if (!fired) break;
                ASSERT_LT(nth, 64u) << "the run never ends without a fault";
            }
            // The run makes writes, size changes and flushes in either mode.
            if (kind.kind == qv::OsCallKind::kWrite || kind.kind == qv::OsCallKind::kSetSize ||
                kind.kind == qv::OsCallKind::kFlush) {
                EXPECT_GT(faulted_runs, 0u) << kind.name;
            }
        }
    }
}

}  // namespace
