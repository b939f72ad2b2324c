// The OS layer's contract, the same on every platform.
#include "qvos_win/os.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvos_win/os_fault.h"
#include "support/memory_volume.h"
#include "support/temp_dir.h"

namespace {

using qv::kInvalidHandle;
using qv::OsHandle;
using qv::OsOpenMode;

// Owns one OsHandle for a scope, so a test that leaves early through an ASSERT does not keep its
// file locked. It may hold kInvalidHandle, because closing that does nothing. Copying is deleted
// since two owners would close the same handle twice.
class Handle {
public:
    explicit Handle(OsHandle handle) : handle_(handle) {}
    ~Handle() { qv::OsCloseFile(handle_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    OsHandle get() const { return handle_; }
    bool valid() const { return handle_ != kInvalidHandle; }
    // Closes now: Windows keeps other readers out while an exclusive handle is open.
    void Close() {
        qv::OsCloseFile(handle_);
        // Without this the destructor would close the same handle a second time.
        handle_ = kInvalidHandle;
    }

private:
    OsHandle handle_;
};

// A refused path and a failed open both give kInvalidHandle, and only the last error tells them
// apart. Tests must read that error before they make another OS call.
OsHandle Open(const std::string& path, OsOpenMode mode) {
    qv::OsPath native;
    if (!native.Assign(path.c_str())) return kInvalidHandle;
    return qv::OsOpenFile(native, mode);
}

// Leaves the access argument at its default, which gives a handle that can write but not read, as
// ReadOnAWriteOnlyHandleIsAccessDenied checks.
OsHandle Create(const std::string& path) {
    qv::OsPath native;
    if (!native.Assign(path.c_str())) return kInvalidHandle;
    return qv::OsCreateFile(native);
}

class OsFileTest : public qvtest::TempDirTest {
protected:
    // Keeps an armed fault from leaking into the next test.
    void TearDown() override { qv::OsFaultDisarm(); }
};

TEST_F(OsFileTest, SharingFollowsTheOpenModes) {
    std::string path = File("disk.vhdx");
    qvtest::WriteWholeFile(path, std::string(4096, 'x'));
    struct Case {
        OsOpenMode first;
        OsOpenMode second;
        bool second_opens;
    };
    // Readers get along with each other, buffered or not. A writer shuts out whoever comes second,
    // and is itself shut out by a reader who came first, so that pair is tried in both orders.
    const Case cases[] = {
        {OsOpenMode::kReadShared, OsOpenMode::kReadShared, true},
        {OsOpenMode::kReadShared, OsOpenMode::kReadSharedUnbuffered, true},
        {OsOpenMode::kReadShared, OsOpenMode::kReadWriteExclusive, false},
        {OsOpenMode::kReadWriteExclusive, OsOpenMode::kReadShared, false},
        {OsOpenMode::kReadWriteExclusive, OsOpenMode::kReadWriteExclusive, false},
        {OsOpenMode::kReadWriteUnbuffered, OsOpenMode::kReadWriteExclusive, false},
    };
    for (const Case& c : cases) {
        Handle first(Open(path, c.first));
        ASSERT_TRUE(first.valid());
        // Both handles live until the end of the iteration, so they overlap here, and each row
        // starts with the file closed again.
        Handle second(Open(path, c.second));
        EXPECT_EQ(second.valid(), c.second_opens)
            << static_cast<int>(c.first) << " then " << static_cast<int>(c.second);
        if (!c.second_opens) {
            EXPECT_EQ(qv::OsGetLastError(), qv::kErrorSharingViolation);
        }
    }
}

TEST_F(OsFileTest, CreatingAFileThatIsHeldFailsAndKeepsItsBytes) {
    std::string path = File("held.vhdx");
    qvtest::WriteWholeFile(path, "precious bytes");
    Handle holder(Open(path, OsOpenMode::kReadShared));
    ASSERT_TRUE(holder.valid());
    // A create normally empties the file, so the sharing check has to come before anything is cut
    // off. The holder shares reading, which lets the read-back below work while it is still open.
    Handle created(Create(path));
    EXPECT_FALSE(created.valid());
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorSharingViolation);
    EXPECT_EQ(qvtest::ReadWholeFile(path), "precious bytes");
}

TEST_F(OsFileTest, CreateReplacesAnExistingFileAndHoldsItExclusively) {
    std::string path = File("new.vhdx");
    qvtest::WriteWholeFile(path, "old content");
    Handle created(Create(path));
    ASSERT_TRUE(created.valid());
    // Starts at a value the file cannot have, so a call that succeeded without storing the size
    // would be noticed.
    uint64_t size = 99;
    ASSERT_TRUE(qv::OsGetFileSize(created.get(), &size));
    EXPECT_EQ(size, 0u);
    Handle other(Open(path, OsOpenMode::kReadShared));
    EXPECT_FALSE(other.valid());
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorSharingViolation);
}

TEST_F(OsFileTest, MissingFileAndMissingDirectoryAreToldApart) {
    Handle missing_file(Open(File("absent.vhdx"), OsOpenMode::kReadShared));
    EXPECT_FALSE(missing_file.valid());
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorFileNotFound);
    // Here the directory itself is absent, which has its own error. Open and create must agree on
    // it, while an absent name in an existing directory is kErrorFileNotFound.
    Handle missing_dir(Open(File("no-such-dir/absent.vhdx"), OsOpenMode::kReadWriteExclusive));
    EXPECT_FALSE(missing_dir.valid());
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorPathNotFound);
    Handle create_missing_dir(Create(File("no-such-dir/new.vhdx")));
    EXPECT_FALSE(create_missing_dir.valid());
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorPathNotFound);
}

TEST_F(OsFileTest, DirectoryIsRefusedWithAccessDenied) {
    Handle directory(Open(qvtest::PathToUtf8(dir()), OsOpenMode::kReadShared));
    EXPECT_FALSE(directory.valid());
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorAccessDenied);
}

TEST_F(OsFileTest, MalformedUtf8PathIsRefused) {
    qv::OsPath native;
    // C0 80 is an overlong form of the zero byte, which strict UTF-8 forbids. Refusing it in
    // Assign means no file call sees the path.
    EXPECT_FALSE(native.Assign("bad\xC0\x80name"));
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorNoUnicodeTranslation);
}

TEST_F(OsFileTest, NonAsciiPathsWork) {
    // The name mixes UTF-8 sequences of two, three and four bytes. The four-byte one needs a
    // surrogate pair wherever paths are UTF-16.
    std::string path = File("d\xC3\xA9j\xC3\xA0-\xE2\x82\xAC-\xF0\x9F\x98\x80.vhdx");
    Handle created(Create(path));
    ASSERT_TRUE(created.valid());
    uint32_t done = 0;
    ASSERT_TRUE(qv::OsWrite(created.get(), "abc", 3, &done));
    EXPECT_EQ(done, 3u);
    created.Close();
    EXPECT_EQ(qvtest::ReadWholeFile(path), "abc");
}

TEST_F(OsFileTest, PositionedTransfersAndTheEndOfTheFile) {
    std::string path = File("io.bin");
    qvtest::WriteWholeFile(path, std::string(8192, '\0'));
    Handle file(Open(path, OsOpenMode::kReadWriteExclusive));
    ASSERT_TRUE(file.valid());
    uint32_t done = 0;
    // The five bytes end at 4101, well inside the 8192, so the file does not grow and the reads
    // below can count on its end.
    ASSERT_TRUE(qv::OsWriteAt(file.get(), "hello", 5, 4096, &done));
    EXPECT_EQ(done, 5u);
    char buffer[16] = {};
    ASSERT_TRUE(qv::OsReadAt(file.get(), buffer, 5, 4096, &done));
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // Across the end: what is there; past the end: nothing, and no failure.
    ASSERT_TRUE(qv::OsReadAt(file.get(), buffer, 16, 8192 - 4, &done));
    // The read starts at 8188, so of the 16 bytes asked for only 4 exist.
    EXPECT_EQ(done, 4u);
    ASSERT_TRUE(qv::OsReadAt(file.get(), buffer, 16, 1 << 20, &done));
    EXPECT_EQ(done, 0u);
}

TEST_F(OsFileTest, WriteOnAReadOnlyHandleIsAccessDenied) {
    std::string path = File("ro.bin");
    qvtest::WriteWholeFile(path, std::string(512, 'r'));
    Handle file(Open(path, OsOpenMode::kReadShared));
    ASSERT_TRUE(file.valid());
    // Starts at 7 to show that a refused write resets the count to zero instead of leaving the old
    // value.
    uint32_t done = 7;
    EXPECT_FALSE(qv::OsWriteAt(file.get(), "x", 1, 0, &done));
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorAccessDenied);
    EXPECT_EQ(done, 0u);
}

TEST_F(OsFileTest, ReadOnAWriteOnlyHandleIsAccessDenied) {
    Handle file(Create(File("wo.bin")));
    ASSERT_TRUE(file.valid());
    uint32_t done = 0;
    ASSERT_TRUE(qv::OsWrite(file.get(), "data", 4, &done));
    char buffer[4];
    // The four bytes are there to be read, so the refusal comes from the handle's access and not
    // from the end of the file.
    EXPECT_FALSE(qv::OsReadAt(file.get(), buffer, 4, 0, &done));
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorAccessDenied);
}

TEST_F(OsFileTest, SetSizeGrowsWithZerosShrinksAndLeavesThePositionAtTheEnd) {
    std::string path = File("size.bin");
    Handle file(Create(path));
    ASSERT_TRUE(file.valid());
    uint32_t done = 0;
    ASSERT_TRUE(qv::OsWrite(file.get(), "head", 4, &done));
    // Moves the position from 4 to 3145728, the new end. The next plain write therefore makes the
    // size 3145732 instead of filling in after the first four bytes.
    ASSERT_TRUE(qv::OsSetFileSize(file.get(), 3 << 20));
    uint64_t size = 0;
    ASSERT_TRUE(qv::OsGetFileSize(file.get(), &size));
    EXPECT_EQ(size, 3u << 20);
    ASSERT_TRUE(qv::OsWrite(file.get(), "tail", 4, &done));  // at the new end
    ASSERT_TRUE(qv::OsGetFileSize(file.get(), &size));
    EXPECT_EQ(size, (3u << 20) + 4);
    // Cuts off the second text. What stays is the first four bytes and four zeros from the part
    // that was grown but never written.
    ASSERT_TRUE(qv::OsSetFileSize(file.get(), 8));
    ASSERT_TRUE(qv::OsGetFileSize(file.get(), &size));
    EXPECT_EQ(size, 8u);
    qv::OsCloseFile(kInvalidHandle);  // does nothing
    file.Close();
    std::string bytes = qvtest::ReadWholeFile(path);
    EXPECT_EQ(bytes, std::string("head") + std::string(4, '\0'));
}

// Where the file system says a reserved file holds data: never a hole over a
// written byte, whatever the offset asked from, and the position stays where
// the last write left it. A system that cannot tell says so.
TEST_F(OsFileTest, FindDataNeverPutsAWrittenByteInAHole) {
    // Half-open: end is the first offset after the written bytes.
    struct Range {
        uint64_t begin;
        uint64_t end;
    };
    // Must stay in ascending order, because the search below stops at the first range that is not
    // wholly behind the offset. Each range is 4096 bytes long, the size of the buffer written.
    const Range written[] = {{8 << 10, 12 << 10}, {2 << 20, (2 << 20) + 4096}};
    std::string path = File("holes.bin");
    Handle file(Create(path));
    ASSERT_TRUE(file.valid());
    ASSERT_TRUE(qv::OsSetFileSize(file.get(), 4 << 20));
    const std::vector<uint8_t> bytes(4096, 0x5A);
    uint32_t done = 0;
    for (const Range& range : written)
        ASSERT_TRUE(qv::OsWriteAt(file.get(), bytes.data(), static_cast<uint32_t>(range.end - range.begin),
                                  range.begin, &done));
    // The position to keep: the end (a positioned write may move it on Windows).
    ASSERT_TRUE(qv::OsSetFileSize(file.get(), 4 << 20));
    // Covers a start in a hole, at the first byte of a range, in its middle, exactly at its end,
    // and after the last written byte.
    const uint64_t offsets[] = {0, 4 << 10, 12 << 10, 1 << 20, 2 << 20, (2 << 20) + 2048,
                                (2 << 20) + 4096, 3 << 20};
    bool told_any = false;
    for (uint64_t offset : offsets) {
        SCOPED_TRACE(testing::Message() << "from " << offset);
        uint64_t begin = 0;
        uint64_t end = 0;
        // A false return means the system cannot tell, which is allowed and leaves nothing to
        // check for this offset.
        if (!qv::OsFindData(file.get(), offset, &begin, &end)) continue;
        told_any = true;
        EXPECT_GE(begin, offset);
        // UINT64_MAX as begin stands for no more data, so end has no meaning then. If a written
        // byte still lay ahead, the comparison with first below would fail on it.
        if (begin != UINT64_MAX) {
            EXPECT_GT(end, begin);
        }
        // The first written byte at or after the offset is not in the hole.
        for (const Range& range : written) {
            if (range.end <= offset) continue;
            // From 4096 the first written byte is 8192, and from 2 MiB + 2048 it is the offset
            // itself. The layer may report data earlier than that, since a file system can count
            // in larger units, but not later.
            const uint64_t first = range.begin > offset ? range.begin : offset;
            EXPECT_LE(begin, first);
            break;
        }
    }
    // Told or not, the file's position is still the end.
    ASSERT_TRUE(qv::OsWrite(file.get(), "tail", 4, &done));
    uint64_t size = 0;
    ASSERT_TRUE(qv::OsGetFileSize(file.get(), &size));
    // The four bytes extend the file only if the position was still at 4 MiB. Had a query moved it
    // to an earlier offset, the size would have stayed the same.
    EXPECT_EQ(size, (4u << 20) + 4);
    if (!told_any) GTEST_LOG_(INFO) << "this file system does not tell where data lies";

    // A file in memory: the layer does not say.
    qvtest::MemoryVolume volume;
    ASSERT_TRUE(volume.ok());
    // Declared after the volume, so it is closed before the volume goes away.
    Handle memory(Create(volume.File("holes.bin")));
    ASSERT_TRUE(memory.valid());
    ASSERT_TRUE(qv::OsSetFileSize(memory.get(), 1 << 20));
    uint64_t begin = 0;
    uint64_t end = 0;
    EXPECT_FALSE(qv::OsFindData(memory.get(), 0, &begin, &end));
}

TEST_F(OsFileTest, SeamFailsTheNthCallOfAKind) {
    std::string path = File("seam.bin");
    qvtest::WriteWholeFile(path, std::string(4096, 's'));
    // Only the second open fails. The third succeeds because a plan fires once, yet it is still
    // counted, which makes the total 3.
    qv::OsFaultArm({qv::OsCallKind::kOpen, 2, qv::kErrorAccessDenied, false});
    Handle first(Open(path, OsOpenMode::kReadShared));
    EXPECT_TRUE(first.valid());
    Handle second(Open(path, OsOpenMode::kReadShared));
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorAccessDenied);
    EXPECT_TRUE(qv::OsFaultFired());
    Handle third(Open(path, OsOpenMode::kReadShared));
    EXPECT_TRUE(third.valid());
    EXPECT_EQ(qv::OsFaultCalls(qv::OsCallKind::kOpen), 3u);

    // With the last field set the call succeeds but moves half of what was asked, here 2048 of
    // 4096 bytes.
    qv::OsFaultArm({qv::OsCallKind::kRead, 1, 0, true});
    char buffer[4096];
    uint32_t done = 0;
    ASSERT_TRUE(qv::OsReadAt(first.get(), buffer, 4096, 0, &done));
    EXPECT_EQ(done, 2048u);

    qv::OsFaultArm({qv::OsCallKind::kFlush, 1, qv::kErrorDiskFull, false});
    EXPECT_FALSE(qv::OsFlushFile(first.get()));
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorDiskFull);

    // An allocation shows its failure as a null pointer, so no error number is needed. The next
    // request goes through again.
    qv::OsFaultArm({qv::OsCallKind::kAllocate, 1, 0, false});
    EXPECT_EQ(qv::OsHeapAlloc(16), nullptr);
    void* memory = qv::OsHeapAlloc(16);
    EXPECT_NE(memory, nullptr);
    std::free(memory);
    // Disarming also clears the fired flag, so a test has to ask OsFaultFired before it disarms.
    qv::OsFaultDisarm();
    EXPECT_FALSE(qv::OsFaultFired());
}

TEST(OsMemory, PageAndAlignedAllocations) {
    const size_t size = 1 << 20;
    auto* page = static_cast<uint8_t*>(qv::OsPageAlloc(size));
    ASSERT_NE(page, nullptr);
    // Page memory must start on a 4096 boundary and be zeroed. The first and last bytes are
    // sampled, and the last is then written to show the block is usable up to its end.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    EXPECT_EQ(page[0], 0);
    EXPECT_EQ(page[size - 1], 0);
    page[size - 1] = 1;
    // The release takes the size again, so an owner has to keep it next to the pointer. Null is
    // accepted, as it is by OsAlignedFree below.
    qv::OsPageFree(page, size);
    qv::OsPageFree(nullptr, 0);
    for (size_t alignment : {512u, 4096u, 65536u}) {
        void* unit = qv::OsAlignedAlloc(alignment, alignment);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(unit) % alignment, 0u);
        // Aligned blocks have a release call of their own, unlike OsHeapAlloc memory, which goes
        // to std::free.
        qv::OsAlignedFree(unit);
    }
    qv::OsAlignedFree(nullptr);
}

TEST(OsServices, NewGuidsAreVersionFourAndDiffer) {
    uint8_t a[16], b[16];
    ASSERT_TRUE(qv::OsNewGuid(a));
    ASSERT_TRUE(qv::OsNewGuid(b));
    EXPECT_NE(std::memcmp(a, b, 16), 0);
    // The third field is stored with its low byte first, so the version sits in byte 7 and not in
    // byte 6 as in the written form.
    EXPECT_EQ(a[7] >> 4, 4);          // version, high nibble of the third field
    // The top two bits must be 10, so this byte lies between 0x80 and 0xBF.
    EXPECT_EQ(a[8] & 0xC0, 0x80);     // variant
}

TEST(OsServices, EnvironmentAndLastError) {
    // The text belongs to the caller, who releases it with std::free. A variable that is not set
    // gives null, so null has to be checked before use.
    char* path = qv::OsGetEnvironment("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_GT(std::strlen(path), 0u);
    std::free(path);
    EXPECT_EQ(qv::OsGetEnvironment("QV_SURELY_NOT_SET_ANYWHERE_1234"), nullptr);
    qv::OsSetLastError(1113);
    EXPECT_EQ(qv::OsGetLastError(), 1113u);
    // Leaves no stale error behind for whatever runs next.
    qv::OsSetLastError(0);
}

TEST(OsServices, SystemTextsExistForCommonErrors) {
    // Zero is in the list because success must have a text as well.
    for (uint32_t error : {0u, 2u, 3u, 5u, 32u, 87u, 112u}) {
        char* text = qv::OsSystemErrorText(error);
        ASSERT_NE(text, nullptr) << error;
        EXPECT_GT(std::strlen(text), 0u);
        std::free(text);
    }
    // A number the system has no text for gives null and not an empty string, so callers need a
    // fallback of their own.
    EXPECT_EQ(qv::OsSystemErrorText(0x0FFFFFFF), nullptr);
}

}  // namespace
