// QvVhdxGetInfo on every kind of disk the library makes, on each level of a
// chain, and with records and path buffers that are wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif
#include <string>
#include <vector>

#include "io/chain_fixture.h"
#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"

namespace {

using qvtest::kMiB;
using qvtest::io::ChainTest;
using qvtest::io::ClosingDisk;

QvVhdxInfo InfoRecord(uint32_t level, char* path = nullptr, uint64_t capacity = 0) {
    QvVhdxInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.level = level;
    info.path = path;
    info.path_capacity = capacity;
    return info;
}

bool IsZero(const uint8_t (&guid)[16]) {
    for (uint8_t b : guid)
        if (b) return false;
    return true;
}

struct KindCase {
    const char* name;
    uint32_t type;
    uint64_t size;
    uint32_t block;
    uint32_t sector;
    uint32_t blocks_written;  // blocks of 1 MiB written at the start before the info
    uint64_t allocated;       // what the info then counts
};

const KindCase kKinds[] = {
    // Fixed disks below 32 MiB get 2 MiB blocks whatever was asked.
    {"Fixed512", QVVHDX_DISK_FIXED, 16 * kMiB, static_cast<uint32_t>(2 * kMiB), 512, 0, 8},
    {"Fixed512Large", QVVHDX_DISK_FIXED, 40 * kMiB, static_cast<uint32_t>(kMiB), 512, 0, 40},
    {"Dynamic512", QVVHDX_DISK_DYNAMIC, 64 * kMiB, static_cast<uint32_t>(4 * kMiB), 512, 5, 2},
    {"Dynamic4096", QVVHDX_DISK_DYNAMIC, 48 * kMiB, static_cast<uint32_t>(kMiB), 4096, 3, 3},
    {"Fixed4096", QVVHDX_DISK_FIXED, 8 * kMiB, static_cast<uint32_t>(2 * kMiB), 4096, 1, 4},
};

class DiskInfoKinds : public ChainTest, public testing::WithParamInterface<KindCase> {};

TEST_P(DiskInfoKinds, TellsWhatWasCreated) {
    const KindCase& c = GetParam();
    const std::string path = Create("disk.vhdx", c.type, c.size, c.block, c.sector);
    if (c.blocks_written) WritePattern(path, 0, c.blocks_written * kMiB, 4);
    ClosingDisk disk = Open(path, true);
    ASSERT_TRUE(disk);
    char text[4096];
    QvVhdxInfo info = InfoRecord(0, text, sizeof text);
    ASSERT_EQ(QvVhdxGetInfo(disk.get(), &info).code, 0);
    EXPECT_EQ(info.disk_type, c.type);
    EXPECT_EQ(info.virtual_disk_size, c.size);
    EXPECT_EQ(info.block_size, c.block);
    EXPECT_EQ(info.logical_sector_size, c.sector);
    EXPECT_EQ(info.physical_sector_size, 4096u);
    EXPECT_EQ(info.chain_depth, 0u);
    EXPECT_EQ(info.file_size, std::filesystem::file_size(path));
    EXPECT_EQ(info.block_count, c.size / c.block);
    EXPECT_EQ(info.allocated_blocks, c.allocated);
    EXPECT_EQ(info.leave_blocks_allocated, c.type == QVVHDX_DISK_FIXED ? 1 : 0);
    EXPECT_FALSE(IsZero(info.data_write_guid));
    EXPECT_FALSE(IsZero(info.file_write_guid));
    EXPECT_TRUE(IsZero(info.parent_linkage));
    EXPECT_EQ(std::string(text), path);
    EXPECT_EQ(info.path_length, path.size() + 1);
    // The regions lie inside the file, after the header area.
    for (auto [offset, length] : {std::pair<uint64_t, uint64_t>{info.log_offset, info.log_length},
                                  {info.metadata_offset, info.metadata_length},
                                  {info.bat_offset, info.bat_length}}) {
        EXPECT_GE(offset, kMiB);
        EXPECT_GT(length, 0u);
        EXPECT_LE(offset + length, info.file_size);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiskInfoKinds, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<KindCase>& info) { return info.param.name; });

TEST_F(ChainTest, InfoOfAPluginDiskIsAFixedDisk) {
    std::vector<uint8_t> item(248);
    for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint32_t stated = 248;
    std::memcpy(item.data() + 172, &stated, 4);
    const std::string path = File("plugin.vhdx");
    QvVhdxCreateParams params = Params(QVVHDX_DISK_FIXED, 8 * kMiB, static_cast<uint32_t>(kMiB), 512);
    QvVhdxDisk* raw = nullptr;
    ASSERT_EQ(QvVhdxCreateEx(path.c_str(), &params, item.data(), &raw).code, 0);
    ClosingDisk disk(raw);
    // The handle is for filling: its blocks come with the writes.
    std::vector<uint8_t> bytes = qvtest::io::Pattern(4096, 1);
    ASSERT_EQ(QvVhdxWrite(disk.get(), bytes.data(), 0, bytes.size()).code, 0);
    QvVhdxInfo info = InfoRecord(0);
    ASSERT_EQ(QvVhdxGetInfo(disk.get(), &info).code, 0);
    EXPECT_EQ(info.disk_type, QVVHDX_DISK_FIXED);
    EXPECT_EQ(info.virtual_disk_size, 8 * kMiB);
    EXPECT_EQ(info.allocated_blocks, 1u);
    EXPECT_EQ(info.path_length, path.size() + 1) << "the handle CreateEx returns knows its path";
    EXPECT_FALSE(IsZero(info.data_write_guid));
    disk.reset();
    disk = Open(path, true);
    ASSERT_TRUE(disk);
    QvVhdxInfo again = InfoRecord(0);
    ASSERT_EQ(QvVhdxGetInfo(disk.get(), &again).code, 0);
    EXPECT_EQ(again.file_size, std::filesystem::file_size(path));
    EXPECT_EQ(again.allocated_blocks, 1u);
    EXPECT_EQ(again.disk_type, QVVHDX_DISK_FIXED);
    EXPECT_EQ(std::memcmp(again.data_write_guid, info.data_write_guid, 16), 0);
}

// Each level names the one below by that level's identity, tells the path
// it was opened from, and how deep the chain below it goes.
TEST_F(ChainTest, InfoDescribesEveryLevelOfAChain) {
    const std::string base = Create("base.vhdx", QVVHDX_DISK_DYNAMIC, 32 * kMiB, static_cast<uint32_t>(8 * kMiB), 4096);
    const std::string mid = CreateChild("mid.vhdx", base);
    WritePattern(mid, 0, 4096, 1);
    const std::string top = CreateChild("top.vhdx", mid);  // after its parent's write
    WritePattern(top, 4 * kMiB, 4 * kMiB, 2);
    ClosingDisk disk = Open(top, true);
    ASSERT_TRUE(disk);
    std::vector<QvVhdxInfo> levels;
    std::vector<std::string> paths;
    for (uint32_t level = 0; level < 3; ++level) {
        QvVhdxInfo info = InfoRecord(level);
        ASSERT_EQ(QvVhdxGetInfo(disk.get(), &info).code, 0) << "the length query, level " << level;
        std::string text(info.path_length, '?');
        info.path = text.data();
        info.path_capacity = text.size();
        ASSERT_EQ(QvVhdxGetInfo(disk.get(), &info).code, 0) << level;
        text.resize(info.path_length - 1);
        paths.push_back(text);
        levels.push_back(info);
    }
    // Level 0 is the path given; the parents' are the paths the library
    // resolved (on Windows in its long form), which name the same files.
    EXPECT_EQ(paths[0], top);
    auto name = [](const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); };
    EXPECT_EQ(name(paths[1]), "mid.vhdx");
    EXPECT_EQ(name(paths[2]), "base.vhdx");
    disk.reset();
    for (const std::string& path : paths) EXPECT_TRUE(Open(path, true)) << path;
    const uint32_t types[] = {QVVHDX_DISK_DIFFERENCING, QVVHDX_DISK_DIFFERENCING, QVVHDX_DISK_DYNAMIC};
    const uint64_t allocated[] = {2, 1, 0};
    for (uint32_t level = 0; level < 3; ++level) {
        EXPECT_EQ(levels[level].disk_type, types[level]) << level;
        EXPECT_EQ(levels[level].chain_depth, 2 - level) << level;
        EXPECT_EQ(levels[level].allocated_blocks, allocated[level]) << level;
        EXPECT_EQ(levels[level].logical_sector_size, 4096u) << level;
        EXPECT_EQ(levels[level].virtual_disk_size, 32 * kMiB) << level;
        if (level < 2) {
            EXPECT_EQ(std::memcmp(levels[level].parent_linkage, levels[level + 1].data_write_guid, 16), 0)
                << level;
        }
    }
    EXPECT_EQ(levels[0].block_size, 2 * kMiB);
    EXPECT_EQ(levels[2].block_size, 8 * kMiB);
    EXPECT_TRUE(IsZero(levels[2].parent_linkage));
}

// Lets the system drop the file's clean cached pages. Some file systems
// report reserved space whose zeros were read into the cache as data; a
// reader that comes after a writer (whose open reads the whole table) should
// see the table as the device holds it.
void ForgetCachedPages(const std::string& path) {
#if !defined(_WIN32)
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(fd);
#else
    (void)path;
#endif
}

// 1 TiB of 1 MiB blocks with 512-byte sectors: 4096 blocks to a chunk, a
// table of 2049 pages of 512 entries, which the count reads in pieces of 256
// pages.
constexpr uint64_t kLargeDisk = uint64_t{1} << 40;

// What the count says must not depend on how the handle knows its table: a
// writer knows which pages hold only zeros, a reader asks the file system,
// either may hold some pages already, and a writer may hold changes it has
// not flushed. The blocks sit where a piece-wise count could go wrong: both
// ends of the first page and of the first piece, around the first sector
// bitmap entry, alone in the middle of the table, and last.
TEST_F(ChainTest, InfoCountsBlocksAnywhereInALargeTable) {
    const std::string path =
        Create("large.vhdx", QVVHDX_DISK_DYNAMIC, kLargeDisk, static_cast<uint32_t>(kMiB), 512);
    const uint64_t blocks[] = {0, 511, 512, 4095, 4096, 131040, 131041, 600000, 1048575};
    const uint64_t trimmed = 700000;  // written and discarded again: not counted
    {
        ClosingDisk disk = Open(path);
        ASSERT_TRUE(disk);
        const std::vector<uint8_t> bytes = qvtest::io::Pattern(4096, 3);
        for (uint64_t block : blocks)
            ASSERT_EQ(QvVhdxWrite(disk.get(), const_cast<uint8_t*>(bytes.data()), block * kMiB + 8192,
                                  bytes.size()).code, 0) << block;
        ASSERT_EQ(QvVhdxWrite(disk.get(), const_cast<uint8_t*>(bytes.data()), trimmed * kMiB,
                              bytes.size()).code, 0);
        ASSERT_EQ(QvVhdxTrim(disk.get(), trimmed * kMiB, kMiB).code, 0);
    }
    ForgetCachedPages(path);
    struct Case {
        const char* name;
        bool read_only;
        bool hold_pages;  // read blocks first, so that the handle holds their pages
        bool unflushed;   // write one more block and count before any flush
    };
    const Case cases[] = {{"reader", true, false, false},
                          {"reader holding pages", true, true, false},
                          {"writer", false, false, false},
                          {"writer holding pages", false, true, false},
                          {"writer with a change not flushed", false, false, true}};
    const uint64_t unflushed_block = 900000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClosingDisk disk = Open(path, c.read_only);
        ASSERT_TRUE(disk);
        std::vector<uint8_t> bytes(4096);
        if (c.hold_pages) {
            for (uint64_t block : {uint64_t{511}, uint64_t{131041}, uint64_t{600001}})
                ASSERT_EQ(QvVhdxRead(disk.get(), bytes.data(), block * kMiB, bytes.size()).code, 0);
        }
        if (c.unflushed) {
            ASSERT_EQ(QvVhdxWrite(disk.get(), bytes.data(), unflushed_block * kMiB, bytes.size()).code, 0);
        }
        QvVhdxInfo info = InfoRecord(0);
        ASSERT_EQ(QvVhdxGetInfo(disk.get(), &info).code, 0);
        EXPECT_EQ(info.block_count, kLargeDisk / kMiB);
        EXPECT_EQ(info.allocated_blocks, std::size(blocks) + (c.unflushed ? 1 : 0));
    }
}

// A table reserved and never written is not read at all by the count where
// the file system tells where data lies, and one written in one place is
// read only around it. Skipped where the file system reports reserved space
// as data. (Reserved space that was read into the cache may count as data,
// which costs reads but never a wrong count.)
TEST_F(ChainTest, InfoReadsOnlyThePartsOfATableThatHoldData) {
    const std::string path =
        Create("reserved.vhdx", QVVHDX_DISK_DYNAMIC, kLargeDisk, static_cast<uint32_t>(kMiB), 512);
    const uint64_t bat_offset = 3 * kMiB;
    const uint64_t bat_end = bat_offset + 9 * kMiB;
    {
        qv::OsPath native;
        ASSERT_TRUE(native.Assign(path.c_str()));
        const qv::OsHandle probe = qv::OsOpenFile(native, qv::OsOpenMode::kReadShared);
        ASSERT_NE(probe, qv::kInvalidHandle);
        uint64_t begin = 0;
        uint64_t end = 0;
        const bool told = qv::OsFindData(probe, bat_offset, &begin, &end);
        qv::OsCloseFile(probe);
        if (!told || begin < bat_end) GTEST_SKIP() << "the file system does not tell reserved space";
    }
    struct Step {
        const char* name;
        uint64_t written_block;  // UINT64_MAX: none
        uint64_t allocated;
        uint64_t most_reads;
    };
    const Step steps[] = {{"new", UINT64_MAX, 0, 0}, {"one block written", 600000, 1, 2}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.written_block != UINT64_MAX) {
            WritePattern(path, step.written_block * kMiB, 4096, 5);
            ForgetCachedPages(path);
        }
        // Unbuffered: the open's own reads bring no read-ahead of the table
        // into the cache.
        QvVhdxOpenParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.read_only = 1;
        params.unbuffered = 1;
        params.log_sink = log.sink();
        QvVhdxDisk* raw = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &raw).code, 0);
        ClosingDisk disk(raw);
        QvVhdxInfo info = InfoRecord(0);
        qv::OsFaultArm(qv::OsFaultPlan{});
        const QvVhdxStatus status = QvVhdxGetInfo(disk.get(), &info);
        const uint64_t reads = qv::OsFaultCalls(qv::OsCallKind::kRead);
        qv::OsFaultDisarm();
        ASSERT_EQ(status.code, 0);
        EXPECT_EQ(info.allocated_blocks, step.allocated);
        EXPECT_LE(reads, step.most_reads);
    }
}

TEST_F(ChainTest, InfoRefusesBadRecordsLevelsAndShortPathBuffers) {
    const std::string base = Create("base.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB, 0, 512);
    const std::string child = CreateChild("child.vhdx", base);
    ClosingDisk disk = Open(child, true);
    ASSERT_TRUE(disk);

    struct Bad {
        const char* name;
        uint64_t size;
        uint32_t level;
        uint64_t capacity;  // of a buffer that is there; 0 with `no_buffer`
        bool no_buffer;
        const char* message;
    };
    const Bad cases[] = {
        {"ShortRecord", sizeof(QvVhdxInfo) - 8, 0, 0, true, "Invalid info parameter : error 0"},
        {"LevelPastTheChain", sizeof(QvVhdxInfo), 2, 0, true,
         "The info level lies past the end of the chain : error 0"},
        {"PathBufferOneByteShort", sizeof(QvVhdxInfo), 0, child.size(), false,
         "The path buffer is too small : error 0"},
        {"CapacityWithoutBuffer", sizeof(QvVhdxInfo), 0, 64, true,
         "The path buffer is not supplied : error 0"},
    };
    for (const Bad& c : cases) {
        log.Clear();
        std::string text(4096, '#');
        QvVhdxInfo info = InfoRecord(c.level, c.no_buffer ? nullptr : text.data(), c.capacity);
        info.size = c.size;
        info.virtual_disk_size = 12345;
        EXPECT_EQ(QvVhdxGetInfo(disk.get(), &info).code, -87) << c.name;
        EXPECT_EQ(qvtest::io::ErrorHeads(log), std::vector<std::string>{c.message}) << c.name;
        EXPECT_EQ(info.virtual_disk_size, 12345u) << c.name << ": nothing else is written";
        EXPECT_EQ(text, std::string(4096, '#')) << c.name << ": the buffer is untouched";
        if (std::string(c.name) == "PathBufferOneByteShort") {
            EXPECT_EQ(info.path_length, child.size() + 1) << "the length needed is told";
        }
    }
    EXPECT_EQ(QvVhdxGetInfo(disk.get(), nullptr).code, -87);
    log.Clear();
    QvVhdxInfo info = InfoRecord(0);
    EXPECT_EQ(QvVhdxGetInfo(nullptr, &info).code, -87);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
