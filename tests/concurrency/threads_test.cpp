// Handles used on different threads at once: sixteen threads, each with its
// own disk, half of them differencing children of one shared base, every
// thread also reading the base through a read-only handle of its own. Each
// thread writes and reads at random and compares with its own model of the
// virtual disk; at the end every disk is reopened and compared whole. The
// ThreadSanitizer suite of the test command runs this test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qvvhdx.h"
#include "support/temp_dir.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Eight blocks of kMiB, or 16,384 sectors of kSector bytes; small enough for each thread to hold a
// full model in memory.
constexpr uint64_t kDiskSize = 8 * kMiB;
constexpr uint32_t kSector = 512;
constexpr int kThreads = 16;
constexpr int kOperations = 120;

// `parent` goes into the record as a bare pointer, so its string must outlive the create call that
// takes the record; null stands for a disk without a parent.
QvVhdxCreateParams CreateParams(uint32_t type, const char* parent) {
    QvVhdxCreateParams params{};
    params.size = sizeof params;
    params.disk_type = type;
    params.block_size = static_cast<uint32_t>(kMiB);
    params.virtual_disk_size = kDiskSize;
    params.logical_sector_size = kSector;
    params.physical_sector_size = 4096;
    params.parent_path = parent;
    return params;
}

QvVhdxOpenParams OpenParams(bool read_only) {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = read_only;
    return params;
}

// What one thread found; checked on the main thread.
struct Outcome {
    std::string failure;  // empty: all went well
    int writes = 0;
    int reads = 0;
};

// Takes one generator step per byte and keeps its low 8 bits, so equal seeds and lengths give
// equal bytes.
void Fill(std::vector<uint8_t>* bytes, uint32_t seed) {
    std::mt19937 random(seed);
    for (uint8_t& byte : *bytes) byte = static_cast<uint8_t>(random());
}

// Reads the whole disk at `path` and compares it with `model`.
std::string CompareWhole(const std::string& path, const std::vector<uint8_t>& model) {
    const QvVhdxOpenParams params = OpenParams(true);
    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &disk);
    if (status.code != 0) return "reopen of " + path + " failed: " + std::to_string(status.code);
    std::vector<uint8_t> bytes(model.size());
    status = QvVhdxRead(disk, bytes.data(), 0, bytes.size());
    // Closing comes before the status check and the comparison, so each return below leaves no
    // open handle.
    QvVhdxClose(disk);
    if (status.code != 0) return "whole read of " + path + " failed: " + std::to_string(status.code);
    if (bytes != model) return "the reopened " + path + " differs from its model";
    return "";
}

// Runs on a worker thread and reports through `outcome` instead of test assertions. `base_model`
// is shared by all threads and only read here; `own_path` and `outcome` must belong to this thread
// alone, since nothing is locked.
void RunThread(int index, const std::string& base_path, const std::vector<uint8_t>& base_model,
               const std::string& own_path, Outcome* outcome) {
    const bool child = index % 2 == 0;
    QvVhdxCreateParams create = child ? CreateParams(QVVHDX_DISK_DIFFERENCING, base_path.c_str())
                                      : CreateParams(QVVHDX_DISK_DYNAMIC, nullptr);
    QvVhdxStatus status = QvVhdxCreate(own_path.c_str(), &create);
    if (status.code != 0) {
        outcome->failure = "create failed: " + std::to_string(status.code);
        return;
    }
    // A child starts out showing the base's contents, so its model is a copy of the base's; a
    // dynamic disk starts as zeros.
    std::vector<uint8_t> model = child ? base_model : std::vector<uint8_t>(kDiskSize, 0);

    const QvVhdxOpenParams read_write = OpenParams(false);
    const QvVhdxOpenParams read_only = OpenParams(true);
    QvVhdxDisk* disk = nullptr;
    QvVhdxDisk* base = nullptr;
    status = QvVhdxOpen(own_path.c_str(), &read_write, &disk);
    if (status.code != 0) {
        outcome->failure = "open failed: " + std::to_string(status.code);
        return;
    }
    status = QvVhdxOpen(base_path.c_str(), &read_only, &base);
    if (status.code != 0) {
        QvVhdxClose(disk);
        outcome->failure = "open of the base failed: " + std::to_string(status.code);
        return;
    }

    // A fixed seed per index, 1000 to 1015, repeats each thread's sequence of operations on every
    // run; only the interleaving varies.
    std::mt19937 random(static_cast<uint32_t>(1000 + index));
    std::vector<uint8_t> buffer;
    for (int op = 0; op < kOperations && outcome->failure.empty(); ++op) {
        const uint64_t sectors = 1 + random() % 96;
        // The + 1 admits the last fitting start: with 96 sectors the start sector is 0 to 16,288,
        // and 16,288 + 96 ends exactly at the disk's 16,384.
        const uint64_t offset = (random() % (kDiskSize / kSector - sectors + 1)) * kSector;
        const uint64_t length = sectors * kSector;
        // Zeroing drops the previous operation's bytes, so a read that fills nothing cannot match
        // by leftovers.
        buffer.assign(length, 0);
        switch (random() % 4) {
            case 0:
            case 1: {  // write the own disk
                Fill(&buffer, static_cast<uint32_t>(random()));
                status = QvVhdxWrite(disk, buffer.data(), offset, length);
                if (status.code != 0) {
                    outcome->failure = "write failed: " + std::to_string(status.code);
                    // This leaves only the switch; the loop then stops on its `failure` check, and
                    // the model stays without the failed write.
                    break;
                }
                std::memcpy(model.data() + offset, buffer.data(), length);
                ++outcome->writes;
                break;
            }
            case 2:  // read the own disk
                status = QvVhdxRead(disk, buffer.data(), offset, length);
                if (status.code != 0) {
                    outcome->failure = "read failed: " + std::to_string(status.code);
                } else if (std::memcmp(buffer.data(), model.data() + offset, length) != 0) {
                    outcome->failure = "wrong bytes read at " + std::to_string(offset);
                }
                ++outcome->reads;
                break;
            default:  // read the shared base
                status = QvVhdxRead(base, buffer.data(), offset, length);
                if (status.code != 0) {
                    outcome->failure = "base read failed: " + std::to_string(status.code);
                } else if (std::memcmp(buffer.data(), base_model.data() + offset, length) != 0) {
                    outcome->failure = "wrong base bytes read at " + std::to_string(offset);
                }
                ++outcome->reads;
                break;
        }
        // Flushes after operations 39, 79 and 119, so writes go on after the first two and the
        // last one follows the final operation.
        if (op % 40 == 39 && outcome->failure.empty()) {
            status = QvVhdxFlush(disk);
            if (status.code != 0) outcome->failure = "flush failed: " + std::to_string(status.code);
        }
    }
    // A failed operation ends the loop rather than returning, so both handles are closed here as
    // well. The own disk has to be closed before CompareWhole reopens it, and an earlier failure
    // is kept instead of being overwritten.
    QvVhdxClose(base);
    QvVhdxClose(disk);
    if (outcome->failure.empty()) outcome->failure = CompareWhole(own_path, model);
}

TEST(Concurrency, SixteenThreadsWithTheirOwnDisksAndASharedBase) {
    qvtest::TempDir dir;
    const std::string base_path = dir.File("base.vhdx");
    QvVhdxCreateParams create = CreateParams(QVVHDX_DISK_DYNAMIC, nullptr);
    ASSERT_EQ(QvVhdxCreate(base_path.c_str(), &create).code, 0);

    // The base holds data in some blocks, part of one block, and nothing in
    // the rest, so that children read through to all three kinds.
    std::vector<uint8_t> base_model(kDiskSize, 0);
    {
        const QvVhdxOpenParams params = OpenParams(false);
        QvVhdxDisk* base = nullptr;
        ASSERT_EQ(QvVhdxOpen(base_path.c_str(), &params, &base).code, 0);
        // Blocks 0, 2 and 7 are filled whole, block 3 gets 64 KiB starting 4 KiB in, and blocks 1,
        // 4, 5 and 6 stay unwritten.
        const struct {
            uint64_t offset, length;
        } ranges[] = {{0, kMiB}, {2 * kMiB, kMiB}, {3 * kMiB + 4096, 64 * 1024}, {7 * kMiB, kMiB}};
        uint32_t seed = 1;
        for (const auto& range : ranges) {
            std::vector<uint8_t> bytes(range.length);
            Fill(&bytes, seed++);
            ASSERT_EQ(QvVhdxWrite(base, bytes.data(), range.offset, range.length).code, 0);
            std::memcpy(base_model.data() + range.offset, bytes.data(), range.length);
        }
        // Closed before any thread starts, so the threads open a base whose writer is gone.
        QvVhdxClose(base);
    }

    // Sized in full up front: the threads keep pointers to elements, which growth of the vector
    // would invalidate.
    std::vector<Outcome> outcomes(kThreads);
    std::vector<std::thread> threads;
    // std::thread copies its arguments, so each thread gets its own path strings, while std::cref
    // shares the one 8 MiB base model.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(RunThread, i, base_path, std::cref(base_model),
                             dir.File("disk" + std::to_string(i) + ".vhdx"), &outcomes[i]);
    // No assertion that returns early may stand between the start and these joins, as destroying a
    // joinable std::thread ends the program. After them the outcomes can be read without a lock.
    for (std::thread& thread : threads) thread.join();

    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(outcomes[i].failure, "") << "thread " << i;
        // Guards against a thread that passes without having written anything.
        EXPECT_GT(outcomes[i].writes, 0) << "thread " << i;
    }
    // Checked after all the children have written: their data must not have reached the shared
    // base.
    EXPECT_EQ(CompareWhole(base_path, base_model), "");
}

}  // namespace
