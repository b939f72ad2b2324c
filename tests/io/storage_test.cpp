// Disks held in storage the caller supplies (QvVhdxOpenStorage,
// QvVhdxCreateStorage): the same bytes read and written as through the
// file, chains whose parent the storage opens, the alignment a storage asks
// for, and storages that fail (errors, short and overlong reads, a size
// that shrinks under the disk) giving a clear error and never wrong data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/status.h"
#include "io/io_support.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/memory_storage.h"
#include "support/temp_dir.h"

namespace {

using qvtest::LogRecorder;
using qvtest::MemoryStorage;

constexpr uint64_t kMiB = 1u << 20;
// With the 1 MiB blocks CreateParams asks for, this is 16 blocks, numbered 0 to 15. The offsets in
// WritePatterns and in the write to block 10 depend on that layout, so a smaller disk would put
// them out of range.
constexpr uint64_t kDiskSize = 16 * kMiB;

// unique_ptr skips its deleter for a null pointer, so a Disk filled from a failed open does not
// call QvVhdxClose.
struct Closer {
    void operator()(QvVhdxDisk* disk) const { QvVhdxClose(disk); }
};
using Disk = std::unique_ptr<QvVhdxDisk, Closer>;

// The record is zeroed first, so fields not set here reach the library as 0. The sink sends
// messages to the recorder that LastError reads.
QvVhdxOpenParams OpenParams(LogRecorder* log, bool read_only, bool unbuffered = false) {
    QvVhdxOpenParams params;
    std::memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.read_only = read_only;
    params.unbuffered = unbuffered;
    params.log_sink = log->sink();
    return params;
}

// The log sink stays zero here; a test that wants to read the create's errors sets it afterwards.
// The parent pointer is stored without a copy, so the caller's string must live until the create
// call has returned.
QvVhdxCreateParams CreateParams(uint32_t type, uint32_t sector, const char* parent = nullptr) {
    QvVhdxCreateParams params;
    std::memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.disk_type = type;
    params.block_size = static_cast<uint32_t>(kMiB);
    params.virtual_disk_size = kDiskSize;
    params.logical_sector_size = sector;
    params.physical_sector_size = 4096;
    params.parent_path = parent;
    return params;
}

// Writes a few runs of pattern (new blocks, a block's middle, odd sectors).
void WritePatterns(QvVhdxDisk* disk, uint32_t sector, uint64_t seed) {
    // Offsets and lengths are multiples of 4096, so one table serves both sector sizes. The second
    // run starts 28 KiB into block 3, the third ends exactly at the end of the disk, and the last
    // covers the final 4 KiB of block 4 and the first 4 KiB of block 5.
    const uint64_t runs[][2] = {{0, 64 * 1024}, {3 * kMiB + 7 * 4096, 9 * 4096},
                                {kDiskSize - 2 * 4096, 2 * 4096}, {5 * kMiB - 4096, 8192}};
    for (const auto& run : runs) {
        std::vector<uint8_t> bytes = qvtest::io::Pattern(run[1], seed + run[0]);
        // The seed includes the offset, so runs get different seeds and data that lands in the
        // wrong run can be noticed. A failed ASSERT leaves just this helper; the calling test goes
        // on.
        ASSERT_EQ(QvVhdxWrite(disk, bytes.data(), run[0] / sector * sector, run[1]).code, 0);
    }
    // An odd sector of a 512-byte disk.
    if (sector == 512) {
        std::vector<uint8_t> bytes = qvtest::io::Pattern(512, seed);
        // The offset 7 MiB + 1536 is a multiple of 512 but not of 4096. On a storage aligned to
        // 4096 this write cannot be passed on as it stands, which is what the later check for zero
        // misaligned calls relies on.
        ASSERT_EQ(QvVhdxWrite(disk, bytes.data(), 7 * kMiB + 3 * 512, 512).code, 0);
    }
}

// Check the status before using the result. If the size query fails the vector is empty, but if
// the read fails it still has the full size of the disk, with contents that mean nothing.
std::vector<uint8_t> ReadAll(QvVhdxDisk* disk, QvVhdxStatus* status) {
    QvVhdxSizes sizes{};
    *status = QvVhdxGetSize(disk, &sizes);
    if (status->code != 0) return {};
    // For the 16 MiB disk this is 32768 sectors of 512 bytes or 4096 sectors of 4096 bytes, the
    // same buffer size either way.
    std::vector<uint8_t> bytes(sizes.sector_count * sizes.sector_size);
    *status = QvVhdxRead(disk, bytes.data(), 0, bytes.size());
    return bytes;
}

// Converting char to uint8_t works modulo 256, so bytes above 0x7F keep their bit pattern even
// where char is signed.
std::vector<uint8_t> Bytes(const std::string& path) {
    const std::string text = qvtest::ReadWholeFile(path);
    return {text.begin(), text.end()};
}

// The file back-end supplies the reference here: MakeFile builds a disk through it and
// FileContents reads what that disk should hold. Tests copy the file's bytes into a MemoryStorage
// and compare what OpenStorage gives with that reference.
class StorageTest : public qvtest::TempDirTest {
protected:
    // A disk file with patterns written through the file back-end.
    std::string MakeFile(const std::string& name, uint32_t type, uint32_t sector,
                         const std::string& parent = "", uint64_t seed = 1) {
        const std::string path = File(name);
        // No parent is passed as a null pointer, not as an empty string.
        QvVhdxCreateParams params = CreateParams(type, sector, parent.empty() ? nullptr : parent.c_str());
        // ASSERT macros need a function that returns void, so these helpers use EXPECT and carry
        // on after a failure; the null check before WritePatterns is needed for that reason.
        EXPECT_EQ(QvVhdxCreate(path.c_str(), &params).code, 0);
        QvVhdxOpenParams open = OpenParams(&log, false);
        QvVhdxDisk* raw = nullptr;
        EXPECT_EQ(QvVhdxOpen(path.c_str(), &open, &raw).code, 0);
        // The disk is closed when this function returns, so the caller can load the file's bytes
        // or open it again without a writer still holding it.
        Disk disk(raw);
        if (disk) WritePatterns(disk.get(), sector, seed);
        return path;
    }

    // The virtual disk as the file back-end reads it.
    std::vector<uint8_t> FileContents(const std::string& path) {
        QvVhdxOpenParams open = OpenParams(&log, true);
        QvVhdxDisk* raw = nullptr;
        EXPECT_EQ(QvVhdxOpen(path.c_str(), &open, &raw).code, 0);
        Disk disk(raw);
        QvVhdxStatus status{};
        // The status starts as zero, so when the open fails the test reports that one failure and
        // gets an empty vector, without a second complaint about a read that did not happen.
        std::vector<uint8_t> bytes = disk ? ReadAll(disk.get(), &status) : std::vector<uint8_t>();
        EXPECT_EQ(status.code, 0);
        return bytes;
    }

    // The table is a local that is gone on return while the disk lives on, so an open disk must
    // not depend on the table's address. The storage itself must outlive the disk, because closing
    // the disk calls back into it; declare the storage first.
    QvVhdxStatus OpenStorage(MemoryStorage* storage, const char* name, const QvVhdxOpenParams& params,
                             Disk* disk) {
        QvVhdxStorage table = storage->Table();
        QvVhdxDisk* raw = nullptr;
        QvVhdxStatus status = QvVhdxOpenStorage(&table, name, &params, &raw);
        // A failed open leaves raw null, so the caller's Disk ends up empty. A disk it held before
        // is closed here, after the new open has run.
        disk->reset(raw);
        return status;
    }

    // Errors pile up until log.Clear(), so the text can come from an earlier step of the same
    // test. With no errors the result is empty, and a search for a message in it fails as it
    // should.
    std::string LastError() const {
        std::vector<std::string> errors = log.Errors();
        return errors.empty() ? std::string() : errors.back();
    }

    // As a fixture member the recorder outlives the disks that are locals of a test body, so
    // messages logged while those close still have somewhere to go.
    LogRecorder log;
};

struct Layout {
    const char* name;
    uint32_t type;
    uint32_t sector;
    uint32_t alignment;  // the storage's
    bool unbuffered;
};

// CreatesDisksThatOpenAsFiles picks rows by index (0, 1, 2 and 4). Inserting or reordering rows
// changes what that test covers without a compile error, so add new rows at the end.
const Layout kLayouts[] = {
    {"dynamic", QVVHDX_DISK_DYNAMIC, 512, 0, false},
    {"fixed", QVVHDX_DISK_FIXED, 512, 0, false},
    {"4 KiB sectors", QVVHDX_DISK_DYNAMIC, 4096, 0, false},
    {"512-byte sectors on storage aligned to 4096", QVVHDX_DISK_DYNAMIC, 512, 4096, false},
    {"4 KiB sectors on storage aligned to 4096", QVVHDX_DISK_DYNAMIC, 4096, 4096, false},
    {"unbuffered open of storage with any alignment", QVVHDX_DISK_DYNAMIC, 512, 0, true},
};

TEST_F(StorageTest, ReadsAndWritesTheBytesTheFileHolds) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        // The name is the same for each layout, so from the second pass on the create has to
        // replace an existing file.
        const std::string path = MakeFile("disk.vhdx", layout.type, layout.sector);
        const std::vector<uint8_t> expected = FileContents(path);

        // A fresh storage per layout starts the call counters anew. It gets its own copy of the
        // file, so from here on the two change independently.
        MemoryStorage storage;
        *storage.bytes = Bytes(path);
        storage.alignment = layout.alignment;
        {
            // The inner scope closes the disk before the counters are checked; without it the
            // count of closes would still be 0.
            Disk disk;
            ASSERT_EQ(OpenStorage(&storage, "disk.vhdx", OpenParams(&log, true, layout.unbuffered), &disk).code, 0)
                << LastError();
            QvVhdxStatus status{};
            const std::vector<uint8_t> read = ReadAll(disk.get(), &status);
            ASSERT_EQ(status.code, 0) << LastError();
            ASSERT_EQ(qvtest::io::FirstDifference(read.data(), expected.data(), expected.size()), -1);
        }
        EXPECT_EQ(storage.counts.closes, 1);
        // A read-only open takes one shared lock and no exclusive one, so other readers need not
        // be shut out.
        EXPECT_EQ(storage.counts.locks_shared, 1);
        EXPECT_EQ(storage.counts.locks_exclusive, 0);

        // The same writes through the storage and through the file leave
        // the same virtual disk, and the storage's bytes open as a file.
        {
            Disk disk;
            ASSERT_EQ(OpenStorage(&storage, "disk.vhdx", OpenParams(&log, false, layout.unbuffered), &disk).code, 0)
                << LastError();
            // Seed 99 writes new bytes over the same runs MakeFile filled with seed 1. A write
            // that got lost would leave the old pattern and show up in the comparison below.
            WritePatterns(disk.get(), layout.sector, 99);
            EXPECT_EQ(QvVhdxFlush(disk.get()).code, 0);
        }
        // The counters run on from the read-only open of the same storage: two closes in total,
        // and the first exclusive lock. The misaligned count below therefore covers both opens.
        EXPECT_EQ(storage.counts.closes, 2);
        EXPECT_EQ(storage.counts.locks_exclusive, 1);
        EXPECT_GT(storage.counts.flushes, 0u);
        EXPECT_EQ(storage.counts.misaligned, 0u);
        {
            QvVhdxOpenParams open = OpenParams(&log, false);
            QvVhdxDisk* raw = nullptr;
            ASSERT_EQ(QvVhdxOpen(path.c_str(), &open, &raw).code, 0);
            Disk disk(raw);
            WritePatterns(disk.get(), layout.sector, 99);
        }
        const std::string copy = File("copy.vhdx");
        qvtest::WriteWholeFile(copy, std::string(storage.bytes->begin(), storage.bytes->end()));
        // The comparison is between virtual disks, not between the two files, because VHDX headers
        // carry identifiers and sequence data that can differ between files with the same
        // contents.
        const std::vector<uint8_t> after = FileContents(copy);
        const std::vector<uint8_t> wanted = FileContents(path);
        ASSERT_EQ(after.size(), wanted.size());
        EXPECT_EQ(qvtest::io::FirstDifference(after.data(), wanted.data(), wanted.size()), -1);
    }
}

TEST_F(StorageTest, CreatesDisksThatOpenAsFiles) {
    // The unbuffered flag belongs to the open parameters and has no part in a create, so the last
    // row would only repeat the first one here.
    const Layout* layouts[] = {&kLayouts[0], &kLayouts[1], &kLayouts[2], &kLayouts[4]};
    for (const Layout* layout : layouts) {
        SCOPED_TRACE(layout->name);
        MemoryStorage storage;
        // Old bytes in the storage must not show through the new disk.
        storage.bytes->assign(40 * kMiB, 0xA5);
        storage.alignment = layout->alignment;
        QvVhdxCreateParams params = CreateParams(layout->type, layout->sector);
        params.log_sink = log.sink();
        QvVhdxStorage table = storage.Table();
        ASSERT_EQ(QvVhdxCreateStorage(&table, "new.vhdx", &params).code, 0) << LastError();
        // The create returns no disk handle, so it has to close the storage itself before it
        // returns.
        EXPECT_EQ(storage.counts.closes, 1);
        EXPECT_EQ(storage.counts.misaligned, 0u);

        const std::string path = File("new.vhdx");
        qvtest::WriteWholeFile(path, std::string(storage.bytes->begin(), storage.bytes->end()));
        const std::vector<uint8_t> contents = FileContents(path);
        ASSERT_EQ(contents.size(), kDiskSize);
        // A new disk must read as 16 MiB of zeros. If one of the 0xA5 bytes showed through, the
        // result would be its position instead of -1. The temporary vector lives until the end of
        // the full expression, so its pointer is valid during the call.
        EXPECT_EQ(qvtest::io::FirstDifference(contents.data(), std::vector<uint8_t>(kDiskSize).data(), kDiskSize), -1);
        QvVhdxInfo info{};
        info.size = sizeof info;
        QvVhdxOpenParams open = OpenParams(&log, true);
        QvVhdxDisk* raw = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &open, &raw).code, 0);
        Disk disk(raw);
        ASSERT_EQ(QvVhdxGetInfo(disk.get(), &info).code, 0);
        EXPECT_EQ(info.disk_type, layout->type);
        EXPECT_EQ(info.logical_sector_size, layout->sector);
    }
}

TEST_F(StorageTest, CreateRefusesWhatAStorageCannotHold) {
    MemoryStorage storage;
    QvVhdxCreateParams params = CreateParams(QVVHDX_DISK_DIFFERENCING, 512, "parent.vhdx");
    params.log_sink = log.sink();
    QvVhdxStorage table = storage.Table();
    EXPECT_EQ(QvVhdxCreateStorage(&table, "child.vhdx", &params).code, -50);
    // The storage passes to the call even when the call refuses it, so it is closed once and the
    // caller must not close it again.
    EXPECT_EQ(storage.counts.closes, 1);
    EXPECT_NE(LastError().find("differencing disk cannot be created"), std::string::npos);

    MemoryStorage fixed;
    // A storage that cannot grow has no room for a new disk, so the create fails with -112, the
    // same code a write gets when it needs a new block in such a storage.
    fixed.fixed_size = true;
    params = CreateParams(QVVHDX_DISK_DYNAMIC, 512);
    params.log_sink = log.sink();
    table = fixed.Table();
    EXPECT_EQ(QvVhdxCreateStorage(&table, "new.vhdx", &params).code, -112);
    EXPECT_EQ(fixed.counts.closes, 1);
}

TEST_F(StorageTest, AChildFindsItsParentThroughTheStorage) {
    const std::string parent = MakeFile("parent.vhdx", QVVHDX_DISK_DYNAMIC, 512);
    // The child writes the same runs as its parent, with seed 7 over seed 1. A read that took the
    // parent's sectors where the child has its own would therefore return different bytes.
    const std::string child = MakeFile("child.vhdx", QVVHDX_DISK_DIFFERENCING, 512, parent, 7);
    const std::vector<uint8_t> expected = FileContents(child);

    auto volume = std::make_shared<qvtest::StorageVolume>();
    auto parent_storage = std::make_unique<MemoryStorage>();
    *parent_storage->bytes = Bytes(parent);
    // The volume takes ownership on the next line, so this pointer is the test's way to reach the
    // parent's counters. It dangles once the volume's map is cleared, which is why those counters
    // are checked before that.
    MemoryStorage* parent_seen = parent_storage.get();
    volume->storages["parent.vhdx"] = std::move(parent_storage);
    MemoryStorage storage;
    *storage.bytes = Bytes(child);
    // The test and the storage share one volume, so clearing its map further down also takes the
    // parent away from the storage.
    storage.volume = volume;
    {
        Disk disk;
        ASSERT_EQ(OpenStorage(&storage, "backups/child.vhdx", OpenParams(&log, true), &disk).code, 0)
            << LastError();
        QvVhdxStatus status{};
        const std::vector<uint8_t> read = ReadAll(disk.get(), &status);
        ASSERT_EQ(status.code, 0) << LastError();
        EXPECT_EQ(qvtest::io::FirstDifference(read.data(), expected.data(), expected.size()), -1);
        QvVhdxInfo info{};
        info.size = sizeof info;
        // Level 1 asks about the parent instead of the opened child. The parent is the end of the
        // chain, so its depth is 0.
        info.level = 1;
        ASSERT_EQ(QvVhdxGetInfo(disk.get(), &info).code, 0);
        EXPECT_EQ(info.chain_depth, 0u);
    }
    // The relative path is asked first, beside the child's name.
    ASSERT_FALSE(storage.counts.parents_asked.empty());
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test.
    EXPECT_EQ(storage.counts.parents_asked[0].rfind("backups/", 0), 0u)
        << storage.counts.parents_asked[0];
    EXPECT_EQ(parent_seen->counts.locks_shared, 1);
    EXPECT_EQ(parent_seen->counts.closes, 1);
    EXPECT_EQ(storage.counts.closes, 1);

    // A storage without the parent, and one that cannot open parents.
    volume->storages.clear();
    Disk disk;
    EXPECT_EQ(OpenStorage(&storage, "backups/child.vhdx", OpenParams(&log, true), &disk).code, -2);
    EXPECT_EQ(disk, nullptr);
    // The whole log is searched, because the message about the paths need not be the last one the
    // failed open writes.
    const std::vector<std::string> errors = log.Errors();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
        return line.rfind("Cannot find the parent disk; the paths tried: 'backups/./parent.vhdx'", 0) == 0;
    })) << ::testing::PrintToString(errors);
    storage.volume.reset();
    EXPECT_NE(OpenStorage(&storage, "backups/child.vhdx", OpenParams(&log, true), &disk).code, 0);
    EXPECT_EQ(disk, nullptr);
    // One close from the successful open and one from each of the two refused opens.
    EXPECT_EQ(storage.counts.closes, 3);
}

TEST_F(StorageTest, ARecordThatIsNoStorageIsRefused) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain function pointer. They get both objects
        // because most cases spoil the table, while the lock case sets a fault in the storage
        // behind it.
        void (*change)(QvVhdxStorage*, MemoryStorage*);
        bool read_only;
        int32_t code;
    };
    // Each alignment case breaks one rule: 1000 is under 64 KiB but no power of two, while 1 << 17
    // is a power of two but equals 128 KiB. The case without a write call opens read-write, since
    // a read-only open has no need of that call.
    const Case cases[] = {
        {"version 0", [](QvVhdxStorage* t, MemoryStorage*) { t->version = 0; }, true, -87},
        {"no read call", [](QvVhdxStorage* t, MemoryStorage*) { t->read = nullptr; }, true, -87},
        {"alignment not a power of two", [](QvVhdxStorage* t, MemoryStorage*) { t->alignment = 1000; }, true, -87},
        {"alignment above 64 KiB", [](QvVhdxStorage* t, MemoryStorage*) { t->alignment = 1 << 17; }, true, -87},
        {"read-write open of a storage without writes",
         [](QvVhdxStorage* t, MemoryStorage*) { t->write = nullptr; }, false, -5},
        {"held by another opener", [](QvVhdxStorage*, MemoryStorage* s) { s->faults.lock_error = 32; }, false, -32},
    };
    const std::string path = MakeFile("disk.vhdx", QVVHDX_DISK_DYNAMIC, 512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStorage storage;
        *storage.bytes = Bytes(path);
        QvVhdxStorage table = storage.Table();
        // The change comes after Table() has filled the local record, so edits to the record stay
        // in this pass and the storage keeps its own settings.
        c.change(&table, &storage);
        QvVhdxOpenParams params = OpenParams(&log, c.read_only);
        QvVhdxDisk* disk = reinterpret_cast<QvVhdxDisk*>(&storage);
        EXPECT_EQ(QvVhdxOpenStorage(&table, "disk.vhdx", &params, &disk).code, c.code);
        EXPECT_EQ(storage.counts.closes, 1);
        EXPECT_NE(LastError().find("Cannot open disk's file"), std::string::npos) << LastError();
    }
    // A parameter record that is too short still hands the storage back.
    MemoryStorage storage;
    QvVhdxStorage table = storage.Table();
    QvVhdxOpenParams params = OpenParams(&log, true);
    params.size = 14;
    QvVhdxDisk* disk = nullptr;
    EXPECT_EQ(QvVhdxOpenStorage(&table, "disk.vhdx", &params, &disk).code, -87);
    EXPECT_EQ(storage.counts.closes, 1);
}

// A child and its parent, each in its own storage of one volume.
struct ChainStorages {
    ChainStorages(const std::vector<uint8_t>& child_bytes, const std::vector<uint8_t>& parent_bytes) {
        auto volume = std::make_shared<qvtest::StorageVolume>();
        auto parent_storage = std::make_unique<MemoryStorage>();
        *parent_storage->bytes = parent_bytes;
        // The volume owns the parent storage, and the child's reference to the volume keeps it
        // alive after this constructor returns. The pointer is valid as long as the child keeps
        // that volume.
        parent = parent_storage.get();
        volume->storages["parent.vhdx"] = std::move(parent_storage);
        *child.bytes = child_bytes;
        child.volume = volume;
    }
    MemoryStorage child;
    MemoryStorage* parent;
};

// Every read of an open and a whole-disk read, in the child's storage and in
// the parent's, fails, comes up short, claims too much, or finds the storage
// shrunk: each run either gives the disk's bytes or fails with a message,
// and every storage is closed once.
TEST_F(StorageTest, AFailingStorageGivesAClearErrorAndNeverWrongData) {
    const std::string parent = MakeFile("parent.vhdx", QVVHDX_DISK_DYNAMIC, 512);
    const std::string child = MakeFile("child.vhdx", QVVHDX_DISK_DIFFERENCING, 512, parent, 7);
    const std::vector<uint8_t> expected = FileContents(child);
    // The files are loaded once and each run builds new storages from these copies, so faults and
    // counters of one run cannot leak into the next.
    const std::vector<uint8_t> child_bytes = Bytes(child);
    const std::vector<uint8_t> parent_bytes = Bytes(parent);

    // Opens and reads the whole chain; the status of the first failure.
    auto run = [&](ChainStorages* chain, std::vector<uint8_t>* read) {
        // The disk is a local of the lambda, so it is closed on return and the close counts are
        // final when the caller checks them.
        Disk disk;
        QvVhdxStatus status = OpenStorage(&chain->child, "child.vhdx", OpenParams(&log, true), &disk);
        // If the open fails the caller's vector is left untouched, so the caller has to clear it
        // between runs.
        if (status.code == 0) *read = ReadAll(disk.get(), &status);
        return status;
    };
    // The values index the names below and bound the loop over kinds, so both lists must keep the
    // same order, with kError first and kShrink last.
    enum Kind { kError, kShort, kLong, kShrink };
    const char* kinds[] = {"error", "short", "overlong", "shrink"};
    for (int in_parent = 0; in_parent < 2; ++in_parent) {
        ChainStorages clean(child_bytes, parent_bytes);
        std::vector<uint8_t> read;
        ASSERT_EQ(run(&clean, &read).code, 0) << LastError();
        // A run without faults tells how many reads there are to disturb. With 10 reads in the
        // child, for example, the loops below make 10 × 4 = 40 runs for it.
        const uint64_t reads = in_parent ? clean.parent->counts.reads : clean.child.counts.reads;
        ASSERT_GT(reads, 3u);
        for (uint64_t n = 1; n <= reads; ++n) {
            for (int kind = kError; kind <= kShrink; ++kind) {
                SCOPED_TRACE(std::string(kinds[kind]) + " at read " + std::to_string(n) +
                             (in_parent ? " of the parent" : " of the child"));
                ChainStorages chain(child_bytes, parent_bytes);
                MemoryStorage* target = in_parent ? chain.parent : &chain.child;
                qvtest::StorageFaults& f = target->faults;
                if (kind == kError) f.fail_read = n;
                if (kind == kShort) f.short_read = n;
                if (kind == kLong) f.long_read = n;
                if (kind == kShrink) {
                    f.shrink_after = n;
                    f.shrink_to = target->bytes->size() / 2;
                }
                log.Clear();
                read.clear();
                const QvVhdxStatus status = run(&chain, &read);
                // A short read or a shrunken storage may end either way, but a reported success
                // must come with exactly the right bytes.
                if (status.code == 0) {
                    ASSERT_EQ(read.size(), expected.size());
                    ASSERT_EQ(qvtest::io::FirstDifference(read.data(), expected.data(), expected.size()), -1);
                } else {
                    EXPECT_FALSE(log.Errors().empty());
                    if (kind == kError) {
                        EXPECT_EQ(status.has_system_error, 1u);
                        // The storage's own error number has to reach the caller unchanged, not be
                        // replaced by a general failure.
                        EXPECT_EQ(status.system_error, 1117u);
                    }
                }
                // An error and an overlong read are always failures.
                if (kind == kError || kind == kLong) {
                    EXPECT_NE(status.code, 0);
                }
                EXPECT_EQ(chain.child.counts.closes, 1);
                EXPECT_LE(chain.parent->counts.closes, 1);
                // If the child fails early the parent may not be opened at all, and both counts
                // are 0. Once the parent has been locked, it must also be closed.
                EXPECT_EQ(chain.parent->counts.closes, chain.parent->counts.locks_shared);
            }
        }
    }
}

TEST_F(StorageTest, WritesThatNeedSpaceAStorageCannotGiveFail) {
    const std::string path = MakeFile("disk.vhdx", QVVHDX_DISK_DYNAMIC, 512);
    MemoryStorage storage;
    *storage.bytes = Bytes(path);
    // This is set before the open, so the read-write open itself must also manage without making
    // the storage larger.
    storage.fixed_size = true;
    Disk disk;
    ASSERT_EQ(OpenStorage(&storage, "disk.vhdx", OpenParams(&log, false), &disk).code, 0);
    std::vector<uint8_t> bytes = qvtest::io::Pattern(4096, 5);
    // Block 0 is in the file already; block 10 is not.
    EXPECT_EQ(QvVhdxWrite(disk.get(), bytes.data(), 4096, 4096).code, 0);
    // WritePatterns touches blocks 0, 3, 4, 5, 7 and 15, so block 10 has no place in the file yet
    // and this write has to extend it.
    const QvVhdxStatus status = QvVhdxWrite(disk.get(), bytes.data(), 10 * kMiB, 4096);
    EXPECT_EQ(status.code, -112);
    EXPECT_EQ(status.system_error, 112u);
    EXPECT_NE(LastError().find("Failed to extend disk's file"), std::string::npos) << LastError();

    // A flush the storage fails is the flush's failure.
    storage.faults.fail_flush = 1117;
    // The write still succeeds with the flush fault set; the failure must appear at the flush,
    // with the storage's number in system_error.
    EXPECT_EQ(QvVhdxWrite(disk.get(), bytes.data(), 8192, 4096).code, 0);
    const QvVhdxStatus flushed = QvVhdxFlush(disk.get());
    EXPECT_NE(flushed.code, 0);
    EXPECT_EQ(flushed.system_error, 1117u);
    // The disk closes at the end of this scope, so the fault is removed first to let the close run
    // against a working storage.
    storage.faults.fail_flush = 0;
}

}  // namespace
