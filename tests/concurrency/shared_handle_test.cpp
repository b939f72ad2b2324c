// One handle used by many threads at once: writers (which also discard parts
// of their chunks), readers, a flusher and a thread asking for extents and
// info, on one dynamic, differencing, fixed or unbuffered disk. Every writer
// owns the 64 KiB chunks whose number it is modulo the writer count, so that
// all writers meet in every block (new blocks, a child's pending block and
// the table's pages are raced for), yet the expected bytes stay known: each
// writer keeps its model of its chunks and reads its own writes back at
// once. Every sector written carries its own number and a version, so that
// the readers, which read anywhere while the writers work, can tell bytes
// read from the wrong place from bytes that are merely old or new. At the end
// the handle and the reopened file are compared whole with the model. The
// ThreadSanitizer suite of the test command runs this test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
constexpr uint64_t kDiskSize = 16 * kMiB;
constexpr uint32_t kSector = 512;
constexpr uint64_t kChunk = 64 * 1024;
constexpr int kWriters = 4;
constexpr int kReaders = 4;
constexpr int kWriterOperations = 150;

// A sector's bytes: 64 words of (sector number << 16 | version). Version 0
// is the base's data; zeros are a sector never written.
void Tag(uint8_t* sector, uint64_t number, uint32_t version) {
    const uint64_t word = number << 16 | version;
    for (uint32_t at = 0; at < kSector; at += 8) std::memcpy(sector + at, &word, 8);
}

// Empty when every word of the sector is zero or a tag of sector `number`.
// A read that races a write of the same sector may see part of each (the
// file system gives no atomic sectors, nor does a disk), but never bytes of
// another sector.
std::string CheckSector(const uint8_t* sector, uint64_t number) {
    for (uint32_t at = 0; at < kSector; at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, sector + at, 8);
        if (word != 0 && word >> 16 != number)
            return "sector " + std::to_string(number) + " holds bytes of sector " +
                   std::to_string(word >> 16);
    }
    return "";
}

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

// Memory aligned for an unbuffered file, whose transfers the library hands
// straight to the system when the sectors are as large as the storage's
// alignment.
class Bytes {
public:
    explicit Bytes(size_t size) : size_(size), memory_(size + 4096) {
        const auto address = reinterpret_cast<uintptr_t>(memory_.data());
        data_ = memory_.data() + (4096 - address % 4096) % 4096;
    }
    uint8_t* data() { return data_; }
    bool operator==(const std::vector<uint8_t>& other) const {
        return other.size() == size_ && std::memcmp(data_, other.data(), size_) == 0;
    }

private:
    size_t size_;
    std::vector<uint8_t> memory_;
    uint8_t* data_;
};

struct Case {
    const char* name;
    uint32_t type;
    bool unbuffered;
};

class SharedHandle : public ::testing::TestWithParam<Case> {};

// The base of the differencing case: tagged data in some blocks and in part
// of one, nothing elsewhere.
std::vector<uint8_t> MakeBase(const std::string& path) {
    QvVhdxCreateParams create = CreateParams(QVVHDX_DISK_DYNAMIC, nullptr);
    EXPECT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
    std::vector<uint8_t> model(kDiskSize, 0);
    const struct {
        uint64_t offset, length;
    } ranges[] = {{0, 2 * kMiB}, {5 * kMiB + 8192, 96 * 1024}, {9 * kMiB, kMiB}, {15 * kMiB, kMiB}};
    for (const auto& range : ranges)
        for (uint64_t at = range.offset; at < range.offset + range.length; at += kSector)
            Tag(model.data() + at, at / kSector, 0);
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    QvVhdxDisk* base = nullptr;
    EXPECT_EQ(QvVhdxOpen(path.c_str(), &params, &base).code, 0);
    for (const auto& range : ranges)
        EXPECT_EQ(QvVhdxWrite(base, model.data() + range.offset, range.offset, range.length).code, 0);
    QvVhdxClose(base);
    return model;
}

std::string Code(const char* what, QvVhdxStatus status) {
    return std::string(what) + " failed: " + std::to_string(status.code);
}

TEST_P(SharedHandle, MixedReadersAndWritersAgreeWithTheModel) {
    const Case& c = GetParam();
    qvtest::TempDir dir;
    const std::string base_path = dir.File("base.vhdx");
    const std::string path = dir.File("disk.vhdx");
    std::vector<uint8_t> model(kDiskSize, 0);
    if (c.type == QVVHDX_DISK_DIFFERENCING) model = MakeBase(base_path);
    QvVhdxCreateParams create = CreateParams(c.type, base_path.c_str());
    ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.unbuffered = c.unbuffered;
    params.log_sink.callback = [](void*, uint32_t level, const char* text) {
        if (level == QVVHDX_LEVEL_ERROR) std::fprintf(stderr, "library: %s\n", text);
    };
    QvVhdxDisk* disk = nullptr;
    const QvVhdxStatus opened = QvVhdxOpen(path.c_str(), &params, &disk);
    if (c.unbuffered && opened.code != 0)
        GTEST_SKIP() << "the temporary folder's file system takes no unbuffered open (code "
                     << opened.code << ")";
    ASSERT_EQ(opened.code, 0);

    std::atomic<int> writers_left{kWriters};
    std::vector<std::string> failures(kWriters + kReaders + 2);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            std::string& failure = failures[w];
            std::mt19937 random(static_cast<uint32_t>(100 + w));
            Bytes bytes(kChunk);
            Bytes back(kChunk);
            // Unbuffered transfers wait for the device: fewer of them.
            const int operations = c.unbuffered ? kWriterOperations / 3 : kWriterOperations;
            for (int op = 0; op < operations && failure.empty(); ++op) {
                // A run of sectors inside one of this writer's chunks.
                const uint64_t chunks = kDiskSize / kChunk / kWriters;
                const uint64_t chunk = (random() % chunks) * kWriters + w;
                const uint64_t sectors = 1 + random() % (kChunk / kSector);
                const uint64_t first = random() % (kChunk / kSector - sectors + 1);
                const uint64_t offset = chunk * kChunk + first * kSector;
                const uint64_t length = sectors * kSector;
                if (random() % 10 == 0) {
                    // A discard of part of a block, which holds every other
                    // call back: the sectors of blocks the file holds read as
                    // zeros after it, the others (a child's blocks that are
                    // still the parent's) as before.
                    QvVhdxStatus status = QvVhdxTrim(disk, offset, length);
                    if (status.code == 0) status = QvVhdxRead(disk, back.data(), offset, length);
                    if (status.code != 0) {
                        failure = Code("trim and read back", status);
                        break;
                    }
                    for (uint64_t s = 0; s < sectors && failure.empty(); ++s) {
                        const uint8_t* sector = back.data() + s * kSector;
                        if (std::memcmp(sector, model.data() + offset + s * kSector, kSector) != 0 &&
                            !(sector[0] == 0 && std::memcmp(sector, sector + 1, kSector - 1) == 0))
                            failure = "the trim at " + std::to_string(offset) + " left sector " +
                                      std::to_string(offset / kSector + s) + " neither zeros nor as it was";
                    }
                    std::memcpy(model.data() + offset, back.data(), length);
                    continue;
                }
                if (random() % 8 == 0) {
                    std::memset(bytes.data(), 0, length);  // zeros, as a discard leaves them
                } else {
                    for (uint64_t s = 0; s < sectors; ++s)
                        Tag(bytes.data() + s * kSector, offset / kSector + s, 1 + op);
                }
                QvVhdxStatus status = QvVhdxWrite(disk, bytes.data(), offset, length);
                if (status.code != 0) {
                    failure = Code("write", status);
                    break;
                }
                std::memcpy(model.data() + offset, bytes.data(), length);
                std::memset(back.data(), 0xEE, length);
                status = QvVhdxRead(disk, back.data(), offset, length);
                if (status.code != 0)
                    failure = Code("read back", status);
                else if (std::memcmp(back.data(), bytes.data(), length) != 0)
                    failure = "the write at " + std::to_string(offset) + " does not read back";
            }
            --writers_left;
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            std::string& failure = failures[kWriters + r];
            std::mt19937 random(static_cast<uint32_t>(200 + r));
            Bytes bytes(512 * kSector);
            while (writers_left > 0 && failure.empty()) {
                const uint64_t sectors = 1 + random() % 512;
                const uint64_t first = random() % (kDiskSize / kSector - sectors + 1);
                std::memset(bytes.data(), 0xEE, sectors * kSector);
                const QvVhdxStatus status = QvVhdxRead(disk, bytes.data(), first * kSector, sectors * kSector);
                if (status.code != 0) {
                    failure = Code("read", status);
                    break;
                }
                for (uint64_t s = 0; s < sectors && failure.empty(); ++s)
                    failure = CheckSector(bytes.data() + s * kSector, first + s);
            }
        });
    }
    threads.emplace_back([&] {
        std::string& failure = failures[kWriters + kReaders];
        while (writers_left > 0 && failure.empty()) {
            const QvVhdxStatus status = QvVhdxFlush(disk);
            if (status.code != 0) failure = Code("flush", status);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    threads.emplace_back([&] {
        std::string& failure = failures[kWriters + kReaders + 1];
        std::mt19937 random(300);
        while (writers_left > 0 && failure.empty()) {
            QvVhdxExtent runs[16];
            QvVhdxExtentList list{};
            list.size = sizeof list;
            list.extents = runs;
            list.capacity = 16;
            const uint64_t offset = (random() % 16) * kMiB;
            QvVhdxStatus status = QvVhdxGetExtents(disk, offset, kDiskSize - offset, &list);
            if (status.code != 0) failure = Code("extents", status);
            QvVhdxInfo info{};
            info.size = sizeof info;
            status = QvVhdxGetInfo(disk, &info);
            if (status.code != 0) failure = Code("info", status);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "thread " << i;

    Bytes whole(kDiskSize);
    std::memset(whole.data(), 0xEE, kDiskSize);
    EXPECT_EQ(QvVhdxRead(disk, whole.data(), 0, kDiskSize).code, 0);
    EXPECT_TRUE(whole == model) << "the handle's disk differs from the model";
    QvVhdxClose(disk);

    QvVhdxOpenParams read_only{};
    read_only.size = sizeof read_only;
    read_only.read_only = 1;
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &read_only, &disk).code, 0);
    std::memset(whole.data(), 0xEE, kDiskSize);
    EXPECT_EQ(QvVhdxRead(disk, whole.data(), 0, kDiskSize).code, 0);
    QvVhdxClose(disk);
    EXPECT_TRUE(whole == model) << "the reopened disk differs from the model";
}

// Calls that need the handle alone (a trim here; a session's first write and
// a resize or compaction alike) get it while readers keep reading without a
// pause: readers arriving while such a call waits wait behind it. Without
// that, overlapping readers hold the shared lock for good and the trims
// wait until the readers' deadline stops them.
TEST(Concurrency, ATrimGetsThroughReadersThatNeverPause) {
    qvtest::TempDir dir;
    const std::string path = dir.File("disk.vhdx");
    QvVhdxCreateParams create = CreateParams(QVVHDX_DISK_DYNAMIC, nullptr);
    ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
    Bytes data(kDiskSize);
    for (uint64_t at = 0; at < kDiskSize; at += kSector) Tag(data.data() + at, at / kSector, 1);
    ASSERT_EQ(QvVhdxWrite(disk, data.data(), 0, kDiskSize).code, 0);

    constexpr int kReadingThreads = 8;
    constexpr int kTrims = 5;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::atomic<bool> stop{false};
    std::atomic<int> reading{0};
    std::vector<std::string> failures(kReadingThreads);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReadingThreads; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 random(static_cast<uint32_t>(500 + r));
            // Long reads, of which only the ends are checked: each reader
            // is inside a read nearly all the time.
            constexpr uint64_t kSectors = 1024;
            Bytes bytes(kSectors * kSector);
            ++reading;
            while (!stop && std::chrono::steady_clock::now() < deadline && failures[r].empty()) {
                // The first half of the disk, which the trims leave alone.
                const uint64_t first = random() % (kDiskSize / 2 / kSector - kSectors);
                const QvVhdxStatus status =
                    QvVhdxRead(disk, bytes.data(), first * kSector, kSectors * kSector);
                if (status.code != 0) failures[r] = Code("read", status);
                for (uint64_t s : {uint64_t{0}, kSectors - 1})
                    if (failures[r].empty()) failures[r] = CheckSector(bytes.data() + s * kSector, first + s);
            }
        });
    }
    while (reading < kReadingThreads) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int t = 0; t < kTrims; ++t)
        EXPECT_EQ(QvVhdxTrim(disk, kDiskSize / 2 + t * kMiB, kMiB).code, 0) << t;
    const bool in_time = std::chrono::steady_clock::now() < deadline;
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_TRUE(in_time) << "the trims waited until the readers stopped";
    for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "reader " << i;
    QvVhdxClose(disk);
}

// Under ThreadSanitizer a test name that the suite's filter takes.
INSTANTIATE_TEST_SUITE_P(Concurrency, SharedHandle,
                         ::testing::Values(Case{"Dynamic", QVVHDX_DISK_DYNAMIC, false},
                                           Case{"Differencing", QVVHDX_DISK_DIFFERENCING, false},
                                           Case{"Fixed", QVVHDX_DISK_FIXED, false},
                                           Case{"DynamicUnbuffered", QVVHDX_DISK_DYNAMIC, true},
                                           Case{"DifferencingUnbuffered", QVVHDX_DISK_DIFFERENCING, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
