// First-time loads of the block table's pages from many threads at once. A
// 1 TiB dynamic disk with 1 MiB blocks has a table of about 2050 pages, more
// than a handle keeps (1024 clean pages): 1300 blocks, each in a page of its
// own, hold 4 KiB of tagged sectors. Readers on one handle read them in
// orders of their own, so that they load the same pages at once, load
// different pages side by side and see pages dropped while others load. On a
// read-write handle a writer meanwhile gives blocks of the same pages their
// first data and flushes (so changed pages become clean, are written to the
// region and may be dropped and read again while loads are on their way): a
// block whose write returned before a read began must read back its tags,
// never the zeros of a table page read before the change. At the end the
// reopened file must hold every block. The ThreadSanitizer suite of the test
// command runs this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qvvhdx.h"
#include "support/temp_dir.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDiskSize = 1024 * 1024 * kMiB;  // 1 TiB
constexpr uint32_t kSector = 512;
constexpr uint32_t kPiece = 4096;
// 800 blocks apart: more than one page's 512 entries, so every block's entry
// lies in a page of its own.
constexpr uint64_t kBlockStep = 800;
constexpr int kBlocks = 1300;
constexpr int kReaders = 6;

// A sector's bytes: 64 words of (sector number << 16 | version).
void Tag(uint8_t* piece, uint64_t offset, uint32_t version) {
    for (uint32_t s = 0; s < kPiece / kSector; ++s) {
        const uint64_t word = (offset / kSector + s) << 16 | version;
        for (uint32_t at = 0; at < kSector; at += 8) std::memcpy(piece + s * kSector + at, &word, 8);
    }
}

// The 4 KiB at the start of the k-th old block, and of the new block beside it.
uint64_t OldOffset(int k) { return k * kBlockStep * kMiB; }
uint64_t NewOffset(int k) { return (k * kBlockStep + 1) * kMiB; }

std::string Code(const char* what, QvVhdxStatus status) {
    return std::string(what) + " failed: " + std::to_string(status.code);
}

QvVhdxOpenParams OpenParams(bool read_only, bool unbuffered) {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = read_only;
    params.unbuffered = unbuffered;
    params.log_sink.callback = [](void*, uint32_t level, const char* text) {
        if (level == QVVHDX_LEVEL_ERROR) std::fprintf(stderr, "library: %s\n", text);
    };
    return params;
}

// Memory aligned for an unbuffered file.
class Piece {
public:
    Piece() : memory_(2 * kPiece) {
        const auto address = reinterpret_cast<uintptr_t>(memory_.data());
        data_ = memory_.data() + (kPiece - address % kPiece) % kPiece;
    }
    uint8_t* data() { return data_; }

private:
    std::vector<uint8_t> memory_;
    uint8_t* data_;
};

// Empty when the 4 KiB at `offset` read as `expected`, or (when `may_be_zero`)
// as zeros.
std::string CheckRead(QvVhdxDisk* disk, uint64_t offset, uint32_t version, bool may_be_zero) {
    Piece got;
    Piece expected;
    std::memset(got.data(), 0xEE, kPiece);
    const QvVhdxStatus status = QvVhdxRead(disk, got.data(), offset, kPiece);
    if (status.code != 0) return Code("read", status);
    Tag(expected.data(), offset, version);
    if (std::memcmp(got.data(), expected.data(), kPiece) == 0) return "";
    if (may_be_zero && got.data()[0] == 0 && std::memcmp(got.data(), got.data() + 1, kPiece - 1) == 0)
        return "";
    return "the block at " + std::to_string(offset / kMiB) + " MiB reads wrong bytes";
}

struct Case {
    const char* name;
    bool read_only;
    bool unbuffered;
};

class TablePages : public ::testing::TestWithParam<Case> {};

TEST_P(TablePages, ConcurrentFirstLoadsReadEveryBlock) {
    const Case& c = GetParam();
    qvtest::TempDir dir;
    const std::string path = dir.File("large.vhdx");
    QvVhdxCreateParams create{};
    create.size = sizeof create;
    create.disk_type = QVVHDX_DISK_DYNAMIC;
    create.block_size = static_cast<uint32_t>(kMiB);
    create.virtual_disk_size = kDiskSize;
    create.logical_sector_size = kSector;
    create.physical_sector_size = 4096;
    ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
    {
        const QvVhdxOpenParams params = OpenParams(false, false);
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
        Piece piece;
        for (int k = 0; k < kBlocks; ++k) {
            Tag(piece.data(), OldOffset(k), 1);
            ASSERT_EQ(QvVhdxWrite(disk, piece.data(), OldOffset(k), kPiece).code, 0) << k;
        }
        QvVhdxClose(disk);
    }

    const QvVhdxOpenParams params = OpenParams(c.read_only, c.unbuffered);
    QvVhdxDisk* disk = nullptr;
    const QvVhdxStatus opened = QvVhdxOpen(path.c_str(), &params, &disk);
    if (c.unbuffered && opened.code != 0)
        GTEST_SKIP() << "the temporary folder's file system takes no unbuffered open (code "
                     << opened.code << ")";
    ASSERT_EQ(opened.code, 0);

    // New blocks whose write has returned: a read that starts later must see them.
    std::atomic<int> written{c.read_only ? kBlocks : 0};
    std::atomic<bool> writing{!c.read_only};
    std::vector<std::string> failures(kReaders + 1);
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            std::string& failure = failures[r];
            std::vector<int> order(kBlocks);
            for (int k = 0; k < kBlocks; ++k) order[k] = k;
            std::mt19937 random(static_cast<uint32_t>(400 + r));
            // Two passes at least; on a read-write handle as long as the writer works.
            for (int pass = 0; failure.empty() && (pass < 2 || writing); ++pass) {
                std::shuffle(order.begin(), order.end(), random);
                for (int k : order) {
                    failure = CheckRead(disk, OldOffset(k), 1, false);
                    if (!failure.empty()) break;
                    if (c.read_only) continue;
                    const bool returned = k < written.load();
                    failure = CheckRead(disk, NewOffset(k), 2, !returned);
                    if (!failure.empty()) break;
                }
            }
        });
    }
    if (!c.read_only) {
        threads.emplace_back([&] {
            std::string& failure = failures[kReaders];
            Piece piece;
            for (int k = 0; k < kBlocks && failure.empty(); ++k) {
                Tag(piece.data(), NewOffset(k), 2);
                QvVhdxStatus status = QvVhdxWrite(disk, piece.data(), NewOffset(k), kPiece);
                if (status.code == 0 && k % 50 == 49) status = QvVhdxFlush(disk);
                if (status.code != 0) failure = Code("write or flush", status);
                written = k + 1;
            }
            writing = false;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
    QvVhdxClose(disk);

    const QvVhdxOpenParams reopen = OpenParams(true, false);
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &reopen, &disk).code, 0);
    for (int k = 0; k < kBlocks; ++k) {
        EXPECT_EQ(CheckRead(disk, OldOffset(k), 1, false), "") << k;
        if (!c.read_only) {
            EXPECT_EQ(CheckRead(disk, NewOffset(k), 2, false), "") << k;
        }
    }
    QvVhdxClose(disk);
}

// Under ThreadSanitizer a test name that the suite's filter takes.
INSTANTIATE_TEST_SUITE_P(Concurrency, TablePages,
                         ::testing::Values(Case{"ReadOnly", true, false}, Case{"ReadWrite", false, false},
                                           Case{"ReadWriteUnbuffered", false, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
