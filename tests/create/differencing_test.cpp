// Differencing disks made by QvVhdxCreate: the bytes of the new file and its
// parent locator, data read and written through chains of children against
// an in-memory model, finding the parent from other directories, a parent
// that changed, vhdiinfo's view, and every way the creation fails with the
// parent left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "create/create_fixture.h"
#include "create/new_file_checks.h"
#include "frame/disk.h"
#include "io/bat.h"
#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "qvos_win/paths.h"
#include "qvos_win/text.h"
#include "qvvhdx.h"
#include "support/peers.h"
#include "support/vhdx_builder.h"

namespace {

using qvtest::AllZero;
using qvtest::DiskPtr;
using qvtest::FileExists;
using qvtest::FileSizeOf;
using qvtest::kCreateGiB;
using qvtest::kCreateMiB;
using qvtest::Load;
using qvtest::ReadRange;
using qvtest::StartsWith;

constexpr uint32_t kDynamic = QVVHDX_DISK_DYNAMIC;
constexpr uint32_t kDifferencing = QVVHDX_DISK_DIFFERENCING;
constexpr int32_t kMismatch = static_cast<int32_t>(0xFF000007u);
constexpr uint64_t kChildBlock = 2 * kCreateMiB;

using Bytes = std::vector<uint8_t>;

std::string ReadFileBytes(const std::string& path) { return qvtest::ReadWholeFile(path); }

// Distinct bytes for every layer and offset.
Bytes Pattern(uint64_t length, uint32_t seed) {
    Bytes bytes(length);
    std::mt19937 random(seed);
    for (uint64_t i = 0; i < length; i += 4) {
        uint32_t value = random();
        for (uint64_t k = 0; k < 4 && i + k < length; ++k)
            bytes[i + k] = static_cast<uint8_t>(value >> (8 * k));
    }
    return bytes;
}

std::string Narrow(const std::u16string& text) {
    char* utf8 = qv::Utf16ToUtf8Alloc(text.data(), text.size());
    std::string result = utf8 ? utf8 : "<not convertible>";
    std::free(utf8);
    return result;
}

std::string Normalized(const std::string& path) {
    char* result = nullptr;
    QvVhdxStatus status = qv::NormalizePath(path.c_str(), &result);
    std::string text = status.code == 0 && result ? result : "<NormalizePath failed>";
    std::free(result);
    return text;
}

// The key/value pairs of a parent locator item, in entry order.
struct LocatorView {
    qv::Guid type{};
    uint16_t count = 0;
    std::vector<std::pair<std::string, std::u16string>> pairs;
    bool packed = true;  // each key directly behind the previous value, from 68
};

LocatorView ReadLocator(const std::string& item) {
    LocatorView view;
    if (item.size() < 20) return view;
    std::memcpy(view.type.bytes, item.data(), 16);
    view.count = Load<uint16_t>(item, 18);
    uint32_t expected_key_offset = 20 + 12u * view.count;
    for (uint16_t k = 0; k < view.count; ++k) {
        const size_t at = 20 + 12 * size_t{k};
        uint32_t key_offset = Load<uint32_t>(item, at);
        uint32_t value_offset = Load<uint32_t>(item, at + 4);
        uint16_t key_length = Load<uint16_t>(item, at + 8);
        uint16_t value_length = Load<uint16_t>(item, at + 10);
        if (key_offset != expected_key_offset || value_offset != key_offset + key_length)
            view.packed = false;
        expected_key_offset = value_offset + value_length;
        std::u16string key(key_length / 2, u'\0'), value(value_length / 2, u'\0');
        for (size_t i = 0; i < key.size(); ++i) key[i] = Load<uint16_t>(item, key_offset + 2 * i);
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = Load<uint16_t>(item, value_offset + 2 * i);
        view.pairs.emplace_back(Narrow(key), value);
    }
    if (expected_key_offset != item.size()) view.packed = false;
    return view;
}

// Braced lower-case text of a GUID, and the bare form vhdiinfo prints.
std::string LowerBraced(const qv::Guid& guid) {
    char text[39];
    qv::GuidToText(guid, text);
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Changes the process's current directory for a scope.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::filesystem::path& path)
        : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~CurrentDirectory() { std::filesystem::current_path(saved_); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::filesystem::path saved_;
};

class DifferencingTest : public qvtest::CreateTest {
protected:
    QvVhdxStatus CreateChild(const std::string& child, const std::string& parent) {
        QvVhdxCreateParams params = Params(kDifferencing, 0, 1);
        params.parent_path = parent.c_str();
        return QvVhdxCreate(child.c_str(), &params);
    }

    void MakeChild(const std::string& child, const std::string& parent) {
        QvVhdxStatus status = CreateChild(child, parent);
        ASSERT_EQ(status.code, 0) << LastError();
    }

    void MakeDynamic(const std::string& path, uint64_t size, uint32_t block = kCreateMiB,
                     uint32_t logical = 512, uint32_t physical = 512) {
        QvVhdxCreateParams params = Params(kDynamic, block, size, logical, physical);
        QvVhdxStatus status = QvVhdxCreate(path.c_str(), &params);
        ASSERT_EQ(status.code, 0) << LastError();
    }

    // Writes through a read-write open, then closes (which flushes).
    void WriteDisk(const std::string& path, uint64_t offset, const Bytes& bytes) {
        DiskPtr disk;
        ASSERT_EQ(Open(path, false, &disk).code, 0) << LastError();
        Bytes copy = bytes;
        QvVhdxStatus status = QvVhdxWrite(disk.get(), copy.data(), offset, copy.size());
        ASSERT_EQ(status.code, 0) << LastError();
        QvVhdxClose(disk.release());
    }

    // The whole virtual disk, read through a read-only open.
    Bytes ReadDisk(const std::string& path) {
        DiskPtr disk;
        QvVhdxStatus status = Open(path, true, &disk);
        EXPECT_EQ(status.code, 0) << LastError();
        if (status.code != 0) return {};
        return ReadOpen(disk.get());
    }

    Bytes ReadOpen(QvVhdxDisk* disk) {
        Bytes bytes(disk->virtual_disk_size);
        for (uint64_t at = 0; at < bytes.size(); at += kCreateMiB) {
            uint64_t length = std::min<uint64_t>(kCreateMiB, bytes.size() - at);
            QvVhdxStatus status = QvVhdxRead(disk, bytes.data() + at, at, length);
            EXPECT_EQ(status.code, 0) << "at " << at << ": " << LastError();
            if (status.code != 0) return {};
        }
        return bytes;
    }

    // The child's parent locator item, from its sixth metadata row.
    std::string LocatorItem(const std::string& path) {
        std::string region = ReadRange(path, 2 * kCreateMiB, kCreateMiB);
        uint32_t offset = Load<uint32_t>(region, 32 + 5 * 32 + 16);
        uint32_t length = Load<uint32_t>(region, 32 + 5 * 32 + 20);
        if (offset == 0 || uint64_t{offset} + length > region.size()) return {};
        return region.substr(offset, length);
    }
};

// ---- the new file ------------------------------------------------------------

TEST_F(DifferencingTest, ChildOfTenGiBParentTakesItsGeometryAndNamesIt) {
    const std::string parent = File("Base Disk.vhdx");
    // The parent's block size differs from the child's 2 MiB on purpose.
    MakeDynamic(parent, 10 * kCreateGiB, 32 * kCreateMiB, 512, 4096);
    const std::string parent_before = ReadFileBytes(parent);

    // The record's geometry does not matter; QV_VHDX_FIXED is not looked at.
    qvtest::FixedVariable fixed(std::string("yes"));
    const std::string child = File("child.vhdx");
    MakeChild(child, parent);
    EXPECT_EQ(FileSizeOf(child), 4 * kCreateMiB);
    EXPECT_EQ(ReadFileBytes(parent), parent_before);

    const qvtest::FrontGuids guids = qvtest::ExpectHeaderArea(
        ReadRange(child, 0, kCreateMiB), {"vhdxfile", 3 * kCreateMiB, 0x100000, 0x100000});
    EXPECT_TRUE(AllZero(ReadRange(child, kCreateMiB, kCreateMiB)));
    EXPECT_TRUE(AllZero(ReadRange(child, 3 * kCreateMiB, kCreateMiB)));  // 3 x 2049 entries, 0

    const std::string item = LocatorItem(child);
    const std::string region = ReadRange(child, 2 * kCreateMiB, kCreateMiB);
    qvtest::ExpectMetadataRegion(region, {0x200000, 2, 10 * kCreateGiB, 512, 4096, 6}, guids,
                                 0x10028 + item.size());
    qvtest::ExpectRow(region, 5,
                      {qvtest::kParentLocatorGuid, 0x10028, static_cast<uint32_t>(item.size()), 4});

    // The locator: four entries in their order, packed from offset 68.
    DiskPtr base;
    ASSERT_EQ(Open(parent, true, &base).code, 0) << LastError();
    const LocatorView view = ReadLocator(item);
    EXPECT_TRUE(view.type == qvtest::kParentLocatorTypeGuid);
    EXPECT_EQ(Load<uint16_t>(item, 16), 0u);
    ASSERT_EQ(view.count, 4u);
    EXPECT_TRUE(view.packed);
    ASSERT_EQ(view.pairs.size(), 4u);
    EXPECT_EQ(view.pairs[0].first, "parent_linkage");
    EXPECT_EQ(view.pairs[1].first, "absolute_win32_path");
    EXPECT_EQ(view.pairs[2].first, "relative_path");
    EXPECT_EQ(view.pairs[3].first, "volume_path");
    EXPECT_EQ(Narrow(view.pairs[0].second), LowerBraced(base->header.DataWriteGuid));
    const std::string absolute = Normalized(parent);
    EXPECT_EQ(Narrow(view.pairs[1].second), absolute);
    EXPECT_EQ(Narrow(view.pairs[2].second), ".\\Base Disk.vhdx");
#ifdef _WIN32
    const std::string volume = Narrow(view.pairs[3].second);
    EXPECT_TRUE(StartsWith(volume, "\\\\?\\Volume{")) << volume;
    EXPECT_EQ(volume.substr(volume.size() - 15), "\\Base Disk.vhdx") << volume;
#else
    EXPECT_EQ(absolute, std::filesystem::canonical(parent).string());
    // A POSIX volume is named by its mount point, a prefix of the path.
    EXPECT_EQ(Narrow(view.pairs[3].second), absolute);
#endif
    EXPECT_EQ(item.size(), 68u + 28 + 76 + 38 + 26 + 22 + 2 * (view.pairs[1].second.size() +
                                                                view.pairs[2].second.size() +
                                                                view.pairs[3].second.size()));

    // The child opens as a 10 GiB differencing disk over a read-only parent,
    // also when it is opened for writing.
    DiskPtr opened;
    ASSERT_EQ(Open(child, false, &opened).code, 0) << LastError();
    EXPECT_EQ(opened->virtual_disk_size, 10 * kCreateGiB);
    EXPECT_EQ(opened->block_size, 0x200000u);
    EXPECT_EQ(opened->physical_sector_size, 4096u);
    ASSERT_NE(opened->parent, nullptr);
    EXPECT_EQ(opened->parent->read_only, 1u);
    EXPECT_EQ(opened->parent->parent, nullptr);
    EXPECT_EQ(opened->parent->block_size, 32 * kCreateMiB);
}

TEST_F(DifferencingTest, RecordGeometryMakesNoDifference) {
    const std::string parent = File("base.vhdx");
    MakeDynamic(parent, 64 * kCreateMiB, kCreateMiB, 512, 512);
    const std::string a = File("a.vhdx"), b = File("b.vhdx");
    MakeChild(a, parent);
    QvVhdxCreateParams params = Params(kDifferencing, 0x200000, 64 * kCreateMiB, 512, 512);
    params.parent_path = parent.c_str();
    ASSERT_EQ(QvVhdxCreate(b.c_str(), &params).code, 0) << LastError();

    EXPECT_EQ(FileSizeOf(a), FileSizeOf(b));
    std::string region_a = ReadRange(a, 2 * kCreateMiB, kCreateMiB);
    std::string region_b = ReadRange(b, 2 * kCreateMiB, kCreateMiB);
    // All but the new disk's own identifier.
    region_a.replace(0x10018, 16, 16, '\0');
    region_b.replace(0x10018, 16, 16, '\0');
    EXPECT_EQ(region_a, region_b);
    EXPECT_EQ(ReadRange(a, 3 * kCreateMiB, kCreateMiB), ReadRange(b, 3 * kCreateMiB, kCreateMiB));
}

// ---- data through the child --------------------------------------------------

// A base whose virtual size ends inside a child's 2 MiB block, written in
// full with a pattern, and a child of it.
class ChildDataTest : public DifferencingTest {
protected:
    static constexpr uint64_t kSize = 21 * kCreateMiB + 5 * 512;

    void SetUp() override {
        base_ = File("base.vhdx");
        child_ = File("child.vhdx");
        MakeDynamic(base_, kSize);
        model_ = Pattern(kSize, 1);
        WriteDisk(base_, 0, model_);
        MakeChild(child_, base_);
        base_bytes_ = ReadFileBytes(base_);
    }

    void ExpectBaseUnchanged() { EXPECT_TRUE(ReadFileBytes(base_) == base_bytes_); }

    // The child's table as the file holds it.
    std::vector<uint64_t> ChildBat() {
        std::string bat = ReadRange(child_, 3 * kCreateMiB, kCreateMiB);
        std::vector<uint64_t> entries(bat.size() / 8);
        for (size_t i = 0; i < entries.size(); ++i) entries[i] = Load<uint64_t>(bat, 8 * i);
        return entries;
    }

    std::string base_, child_;
    Bytes model_;
    std::string base_bytes_;
};

TEST_F(ChildDataTest, UnwrittenChildReadsItsBase) {
    EXPECT_TRUE(ReadDisk(child_) == model_);
    EXPECT_EQ(FileSizeOf(child_), 4 * kCreateMiB);
    ExpectBaseUnchanged();
}

TEST_F(ChildDataTest, OneSectorWriteMakesABlockOfParentDataWithThatSector) {
    const uint64_t sector_at = kChildBlock + 7 * 512;  // in the child's block 1
    const Bytes sector = Pattern(512, 99);
    WriteDisk(child_, sector_at, sector);
    std::copy(sector.begin(), sector.end(), model_.begin() + sector_at);

    EXPECT_EQ(FileSizeOf(child_), 4 * kCreateMiB + kChildBlock);
    const std::vector<uint64_t> bat = ChildBat();
    EXPECT_EQ(bat[0], 0u);
    EXPECT_EQ(bat[1], 4 * kCreateMiB + qv::kPayloadBlockFullyPresent);
    EXPECT_TRUE(std::all_of(bat.begin() + 2, bat.end(), [](uint64_t e) { return e == 0; }));
    // The new block in the file: the base's block with the sector replaced.
    const std::string stored = ReadRange(child_, 4 * kCreateMiB, kChildBlock);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(),
                           reinterpret_cast<const char*>(model_.data()) + kChildBlock));
    EXPECT_TRUE(ReadDisk(child_) == model_);
    ExpectBaseUnchanged();
}

TEST_F(ChildDataTest, WriteIntoThePartialLastBlockStaysInsideTheDisk) {
    // The child's last 2 MiB block holds only 1 MiB + 5 sectors of the disk.
    const uint64_t last = kSize - 512;
    const Bytes sector = Pattern(512, 7);
    WriteDisk(child_, last, sector);
    std::copy(sector.begin(), sector.end(), model_.begin() + last);
    EXPECT_EQ(FileSizeOf(child_), 4 * kCreateMiB + kChildBlock);
    EXPECT_TRUE(ReadDisk(child_) == model_);
    ExpectBaseUnchanged();
}

TEST_F(ChildDataTest, WritingTheParentsOwnBytesAllocatesNothing) {
    // A whole block, a single sector, and a range across three blocks.
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {3 * kChildBlock, kChildBlock}, {512 * 9, 512}, {kChildBlock - 4096, 2 * kChildBlock + 8192}};
    for (const auto& [offset, length] : ranges) {
        Bytes same(model_.begin() + offset, model_.begin() + offset + length);
        WriteDisk(child_, offset, same);
    }
    EXPECT_EQ(FileSizeOf(child_), 4 * kCreateMiB);
    const std::vector<uint64_t> bat = ChildBat();
    EXPECT_TRUE(std::all_of(bat.begin(), bat.end(), [](uint64_t e) { return e == 0; }));

    // Across two blocks where only the second differs: one block is made.
    Bytes mixed(model_.begin() + 4 * kChildBlock, model_.begin() + 6 * kChildBlock);
    mixed[kChildBlock + 100] ^= 0xFF;
    WriteDisk(child_, 4 * kChildBlock, mixed);
    model_[5 * kChildBlock + 100] ^= 0xFF;
    EXPECT_EQ(FileSizeOf(child_), 4 * kCreateMiB + kChildBlock);
    EXPECT_EQ(ChildBat()[5], 4 * kCreateMiB + qv::kPayloadBlockFullyPresent);
    EXPECT_EQ(ChildBat()[4], 0u);
    EXPECT_TRUE(ReadDisk(child_) == model_);
    ExpectBaseUnchanged();
}

// Three levels, each written in its own places and over the others', read at
// every byte against the model of each level, again after reopening.
TEST_F(DifferencingTest, ThreeDeepChainReadsTheRightLayerEverywhere) {
    constexpr uint64_t kSize = 40 * kCreateMiB;
    const std::string base = File("base.vhdx"), mid = File("mid.vhdx"), top = File("top.vhdx");
    MakeDynamic(base, kSize, kCreateMiB);
    Bytes model(kSize, 0);
    std::mt19937_64 random(2026);

    // Random sector-aligned writes of up to 3 MiB, some across blocks.
    auto scribble = [&](const std::string& path, uint32_t seed, int count) {
        DiskPtr disk;
        ASSERT_EQ(Open(path, false, &disk).code, 0) << LastError();
        for (int i = 0; i < count; ++i) {
            uint64_t sectors = kSize / 512;
            uint64_t first = random() % sectors;
            uint64_t length = std::min<uint64_t>(1 + random() % 6144, sectors - first) * 512;
            Bytes data = Pattern(length, seed * 1000 + i);
            ASSERT_EQ(QvVhdxWrite(disk.get(), data.data(), first * 512, length).code, 0)
                << LastError();
            std::copy(data.begin(), data.end(), model.begin() + first * 512);
        }
        QvVhdxClose(disk.release());
    };

    scribble(base, 1, 12);
    const Bytes base_model = model;
    MakeChild(mid, base);
    scribble(mid, 2, 12);
    const Bytes mid_model = model;
    const std::string base_bytes = ReadFileBytes(base);
    MakeChild(top, mid);
    const std::string mid_bytes = ReadFileBytes(mid);
    scribble(top, 3, 12);

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first open" : "reopened");
        EXPECT_TRUE(ReadDisk(top) == model);
        EXPECT_TRUE(ReadDisk(mid) == mid_model);
        EXPECT_TRUE(ReadDisk(base) == base_model);
    }
    // Writes through the top changed neither of the lower files.
    EXPECT_TRUE(ReadFileBytes(base) == base_bytes);
    EXPECT_TRUE(ReadFileBytes(mid) == mid_bytes);

    // Reads inside one open, at offsets that cross blocks and layers.
    DiskPtr disk;
    ASSERT_EQ(Open(top, true, &disk).code, 0) << LastError();
    for (int i = 0; i < 200; ++i) {
        uint64_t first = random() % (kSize / 512);
        uint64_t length = std::min<uint64_t>(1 + random() % 9000, kSize / 512 - first) * 512;
        Bytes got(length);
        ASSERT_EQ(QvVhdxRead(disk.get(), got.data(), first * 512, length).code, 0);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + first * 512))
            << "at sector " << first;
    }
}

// ---- finding the parent again ------------------------------------------------

class ParentPlaceTest : public DifferencingTest {
protected:
    void SetUp() override {
        for (const char* name : {"disks", "children", "elsewhere", "impostor"})
            std::filesystem::create_directory(dir() / name);
        base_ = File("disks/base.vhdx");
        child_ = File("children/child.vhdx");
        MakeDynamic(base_, 8 * kCreateMiB);
        model_ = Pattern(8 * kCreateMiB, 5);
        WriteDisk(base_, 0, model_);
        MakeChild(child_, base_);
    }

    std::string base_, child_;
    Bytes model_;
};

TEST_F(ParentPlaceTest, FromAnotherDirectoryTheAbsolutePathFindsTheParent) {
    CurrentDirectory here(dir() / "elsewhere");
    EXPECT_TRUE(ReadDisk(child_) == model_);
    // Also by a relative path to the child.
    EXPECT_TRUE(ReadDisk(std::string("..") + static_cast<char>(qv::kPathSeparator) + "children" +
                         static_cast<char>(qv::kPathSeparator) + "child.vhdx") == model_);
}

// The relative path is read from the child's folder: a disk of the same
// name in the current directory is never looked at.
TEST_F(ParentPlaceTest, SameNamedDiskInTheCurrentDirectoryDoesNotMatter) {
    MakeDynamic(File("impostor/base.vhdx"), 8 * kCreateMiB);
    std::filesystem::create_directory(dir() / "impostor" / "disks");
    MakeDynamic(File("impostor/disks/base.vhdx"), 8 * kCreateMiB);
    CurrentDirectory here(dir() / "impostor");
    EXPECT_TRUE(ReadDisk(child_) == model_);
    EXPECT_TRUE(log.At(2).empty()) << log.At(2).front();
}

// The locator holds the parent's path from the child's folder, with "\"
// separators: "..\disks\base.vhdx" here, ".\name" beside it, and deeper
// or higher places as they lie.
TEST_F(ParentPlaceTest, RelativePathIsThePathFromTheChildsFolder) {
    std::filesystem::create_directories(dir() / "children" / "deep" / "er");
    std::filesystem::create_directories(dir() / "disks" / "sub");
    MakeDynamic(File("disks/sub/low.vhdx"), 8 * kCreateMiB);
    struct Case {
        std::string child, parent, relative;
    };
    const Case cases[] = {
        {"children/child.vhdx", "disks/base.vhdx", "..\\disks\\base.vhdx"},
        {"disks/beside.vhdx", "disks/base.vhdx", ".\\base.vhdx"},
        {"children/deep/er/c.vhdx", "disks/base.vhdx", "..\\..\\..\\disks\\base.vhdx"},
        {"c.vhdx", "disks/sub/low.vhdx", ".\\disks\\sub\\low.vhdx"},
        {"disks/sub/up.vhdx", "disks/base.vhdx", "..\\base.vhdx"},
        // Given through "." and ".." and doubled separators: canonical first.
        {"children/./x/../odd.vhdx", "disks//sub/../base.vhdx", "..\\disks\\base.vhdx"},
    };
    std::filesystem::create_directory(dir() / "children" / "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child);
        MakeChild(File(c.child), File(c.parent));
        const LocatorView view = ReadLocator(LocatorItem(File(c.child)));
        ASSERT_EQ(view.pairs.size(), 4u);
        EXPECT_EQ(view.pairs[2].first, "relative_path");
        EXPECT_EQ(Narrow(view.pairs[2].second), c.relative);
        EXPECT_FALSE(ReadDisk(File(c.child)).empty());
    }
}

#ifndef _WIN32
// A "\" is an ordinary byte of a POSIX name. A parent in a folder so named,
// beside which the child's relative path cannot be written, opens through
// its absolute path, which names that folder and not "odd/name".
TEST_F(ParentPlaceTest, ParentInAFolderWhoseNameHoldsABackslash) {
    std::filesystem::create_directories(dir() / "odd\\name");
    std::filesystem::create_directories(dir() / "odd" / "name");
    const std::string parent = File("odd\\name/p.vhdx");
    MakeDynamic(parent, 8 * kCreateMiB);
    const Bytes data = Pattern(8 * kCreateMiB, 9);
    WriteDisk(parent, 0, data);
    // A disk where reading the "\" as a separator would lead.
    MakeDynamic(File("odd/name/p.vhdx"), 8 * kCreateMiB);
    for (const char* child : {"c.vhdx", "odd\\name/beside.vhdx"}) {
        SCOPED_TRACE(child);
        log.Clear();
        MakeChild(File(child), parent);
        EXPECT_TRUE(ReadDisk(File(child)) == data);
        EXPECT_TRUE(log.At(2).empty()) << log.At(2).front();
    }
}
#endif

// A base and its child in different folders, moved together to another
// place: the child's open finds the base through the relative path, from a
// third current directory, by the child's relative and absolute path.
TEST_F(ParentPlaceTest, MovedTogetherTheChildStillFindsItsParent) {
    std::filesystem::create_directories(dir() / "moved" / "here");
    std::filesystem::rename(dir() / "disks", dir() / "moved" / "here" / "disks");
    std::filesystem::rename(dir() / "children", dir() / "moved" / "here" / "children");
    CurrentDirectory here(dir() / "elsewhere");
    const char sep = qv::kPathSeparator;
    const std::string relative_child = std::string("..") + sep + "moved" + sep + "here" + sep +
                                       "children" + sep + "child.vhdx";
    for (const std::string& path : {File("moved/here/children/child.vhdx"), relative_child}) {
        SCOPED_TRACE(path);
        log.Clear();
        EXPECT_TRUE(ReadDisk(path) == model_);
        EXPECT_TRUE(log.At(2).empty()) << log.At(2).front();
    }
    // The child is writable there too, and reads its own data over the base's.
    const std::string moved_child = File("moved/here/children/child.vhdx");
    const Bytes sector = Pattern(512, 77);
    WriteDisk(moved_child, 4096, sector);
    Bytes expected = model_;
    std::copy(sector.begin(), sector.end(), expected.begin() + 4096);
    EXPECT_TRUE(ReadDisk(relative_child) == expected);
}

// No path leads to the parent: the message names each place looked at, the
// relative one as read from the child's folder.
TEST_F(ParentPlaceTest, MissingParentsMessageNamesThePathsTried) {
    std::filesystem::create_directory(dir() / "moved");
    std::filesystem::rename(dir() / "children", dir() / "moved" / "children");
    std::filesystem::remove_all(dir() / "disks");
    CurrentDirectory here(dir() / "elsewhere");
    DiskPtr disk;
    QvVhdxStatus status = Open(File("moved/children/child.vhdx"), true, &disk);
    EXPECT_EQ(status.code, -2);
    std::vector<std::string> errors = log.At(2);
    ASSERT_FALSE(errors.empty());
    const std::string& message = errors.front();
    EXPECT_TRUE(StartsWith(message, "Cannot find the parent disk; the paths tried: ")) << message;
    const std::string sep(1, qv::kPathSeparator);
    const std::string root = Normalized(qvtest::PathToUtf8(dir()));  // ends with a separator
    const std::string beside_child = "'" + root + "moved" + sep + "disks" + sep + "base.vhdx'";
    const std::string where_it_was = "'" + root + "disks" + sep + "base.vhdx'";
    EXPECT_TRUE(StartsWith(message.substr(message.find('\'')), beside_child + ", ")) << message;
    EXPECT_NE(message.find(", " + where_it_was), std::string::npos) << message;
    EXPECT_EQ(message.find(".."), std::string::npos) << message;
}

TEST_F(ParentPlaceTest, ParentRecreatedAtTheSamePathIsRefused) {
    std::filesystem::remove(qvtest::PathFromUtf8(base_));
    MakeDynamic(base_, 8 * kCreateMiB);
    DiskPtr disk;
    QvVhdxStatus status = Open(child_, false, &disk);
    EXPECT_EQ(status.code, kMismatch);
    EXPECT_EQ(disk, nullptr);
    // The child's file is usable again once the parent is right: nothing of
    // the failed open stayed behind (the lock included).
    std::filesystem::remove(qvtest::PathFromUtf8(base_));
    EXPECT_EQ(Open(child_, false, &disk).code, -2);
}

TEST_F(ParentPlaceTest, MissingParentIsNotFound) {
    std::filesystem::remove(qvtest::PathFromUtf8(base_));
    DiskPtr disk;
    QvVhdxStatus status = Open(child_, true, &disk);
    EXPECT_EQ(status.code, -2);
    EXPECT_EQ(status.has_system_error, 1u);
    EXPECT_EQ(disk, nullptr);
}

TEST_F(ParentPlaceTest, VhdiinfoSeesADifferencingDiskWithOurParentIdentity) {
#ifdef _WIN32
    GTEST_SKIP() << "vhdiinfo runs on Linux only";
#else
    QV_REQUIRE_PEER("vhdiinfo");
    DiskPtr base;
    ASSERT_EQ(Open(base_, true, &base).code, 0);
    std::string identifier = LowerBraced(base->header.DataWriteGuid).substr(1, 36);
    base.reset();
    qvtest::CommandResult info = qvtest::RunCommand("vhdiinfo " + qvtest::ShellQuote(child_));
    EXPECT_EQ(info.exit_code, 0) << info.output;
    for (const std::string& line :
         {std::string("Disk type\t\t: Differential"), "Parent identifier\t: " + identifier,
          "Parent filename\t\t: " + Normalized(base_), std::string("Media size\t\t: 8.0 MiB")})
        EXPECT_NE(info.output.find(line), std::string::npos) << line << "\n" << info.output;
#endif
}

// ---- long paths -------------------------------------------------------------

// Paths far beyond 260 bytes, and a file name of 200 characters, are written
// in full and lead back to the parent.
TEST_F(DifferencingTest, LongPathsAreKeptWhole) {
    const std::string long_name(60, 'd');
    std::filesystem::path directory = dir();
    for (int i = 0; i < 8; ++i) directory /= long_name + std::to_string(i);
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) GTEST_SKIP() << "cannot make a long directory here: " << error.message();
    const std::string parent =
        qvtest::PathToUtf8(directory / (std::string(196, 'p') + ".vhdx"));
    ASSERT_GT(parent.size(), 700u);
    MakeDynamic(parent, 4 * kCreateMiB);
    if (HasFatalFailure()) return;
    const Bytes model = Pattern(4 * kCreateMiB, 11);
    WriteDisk(parent, 0, model);
    const std::string child = qvtest::PathToUtf8(directory / "child.vhdx");
    MakeChild(child, parent);

    const LocatorView view = ReadLocator(LocatorItem(child));
    ASSERT_EQ(view.pairs.size(), 4u);
    EXPECT_EQ(Narrow(view.pairs[1].second), Normalized(parent));
    EXPECT_EQ(Narrow(view.pairs[2].second), ".\\" + std::string(196, 'p') + ".vhdx");
    EXPECT_TRUE(ReadDisk(child) == model);
}

// ---- failures ---------------------------------------------------------------

TEST_F(DifferencingTest, ParentThatCannotBeOpenedCreatesNothing) {
    const std::string not_a_disk = File("text.vhdx");
    qvtest::WriteWholeFile(not_a_disk, std::string(2 * kCreateMiB, 'x'));
    std::filesystem::create_directory(dir() / "folder.vhdx");
    const std::string held = File("held.vhdx");
    MakeDynamic(held, 8 * kCreateMiB);
    DiskPtr holder;  // another opener holds it read-write
    ASSERT_EQ(Open(held, false, &holder).code, 0);

    struct Case {
        const char* name;
        std::string parent;
        int32_t code;
    };
    const Case cases[] = {
        {"missing", File("none.vhdx"), -2},
        {"not a disk", not_a_disk, -1392},
        {"directory", File("folder.vhdx"), -5},
        {"held read-write", held, -32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::string child = File("child.vhdx");
        QvVhdxStatus status = CreateChild(child, c.parent);
        EXPECT_EQ(status.code, c.code);
        EXPECT_TRUE(StartsWith(LastError(), "Cannot open the parent disk : ")) << LastError();
        // The open reported first.
        EXPECT_GE(log.At(2).size(), 2u);
        EXPECT_FALSE(FileExists(child));
    }
}

TEST_F(DifferencingTest, ChildAtTheParentsOwnPathIsRefusedAndTheParentKept) {
    const std::string parent = File("base.vhdx");
    MakeDynamic(parent, 8 * kCreateMiB);
    WriteDisk(parent, 0, Pattern(kCreateMiB, 3));
    const std::string before = ReadFileBytes(parent);
    QvVhdxStatus status = CreateChild(parent, parent);
    EXPECT_EQ(status.code, -32);
    EXPECT_TRUE(StartsWith(LastError(), "Cannot create the disk's file : ")) << LastError();
    EXPECT_TRUE(ReadFileBytes(parent) == before);
}

// Every allocation, open, read and write of the creation failing in turn: the
// creation fails, nothing leaks, the parent's file keeps its bytes, and a
// failure before the new file exists leaves no file.
TEST_F(DifferencingTest, EveryFailingCallLeavesTheParentUntouched) {
    const std::string parent = File("base.vhdx");
    MakeDynamic(parent, 8 * kCreateMiB);
    WriteDisk(parent, 0, Pattern(kCreateMiB, 4));
    const std::string before = ReadFileBytes(parent);
    const std::string child = File("child.vhdx");

    struct Kind {
        qv::OsCallKind kind;
        uint32_t error;
    };
    const Kind kinds[] = {{qv::OsCallKind::kAllocate, 0}, {qv::OsCallKind::kOpen, 5},
                          {qv::OsCallKind::kRead, 23}, {qv::OsCallKind::kWrite, 112},
                          {qv::OsCallKind::kSetSize, 112}, {qv::OsCallKind::kFlush, 5}};
    // The steps of the locator that fail only when memory runs out here.
    std::vector<std::string> locator_steps = {
        "Failed to get absolute path to the parent disk file", "Failed to get volume path name",
        "Failed to obtain volume name"};
    std::vector<bool> seen(locator_steps.size(), false);
    for (const Kind& kind : kinds) {
        uint64_t calls = 0;
        {
            qv::OsFaultArm({kind.kind, UINT64_MAX, 0});
            ASSERT_EQ(CreateChild(child, parent).code, 0) << LastError();
            calls = qv::OsFaultCalls(kind.kind);
            qv::OsFaultDisarm();
        }
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind.kind) << " call "
                                            << nth << " of " << calls);
            std::filesystem::remove(qvtest::PathFromUtf8(child));
            log.Clear();
            qv::OsFaultArm({kind.kind, nth, kind.error});
            QvVhdxStatus status = CreateChild(child, parent);
            bool fired = qv::OsFaultFired();
            qv::OsFaultDisarm();
            if (!fired) continue;
            EXPECT_NE(status.code, 0);
            for (size_t i = 0; i < locator_steps.size(); ++i)
                if (StartsWith(LastError(), locator_steps[i] + " : ")) {
                    seen[i] = true;
                    EXPECT_EQ(status.code, -8);
                    // The new file keeps the size reserved for it, and
                    // nothing opens it: its header area was never written.
                    EXPECT_EQ(FileSizeOf(child), 4 * kCreateMiB);
                    DiskPtr half;
                    EXPECT_NE(Open(child, true, &half).code, 0);
                }
            EXPECT_TRUE(ReadFileBytes(parent) == before);
            // The parent is free again: it opens read-write.
            DiskPtr reopened;
            EXPECT_EQ(Open(parent, false, &reopened).code, 0) << LastError();
        }
    }
    for (size_t i = 0; i < locator_steps.size(); ++i)
        EXPECT_TRUE(seen[i]) << "never failed: " << locator_steps[i];
}

}  // namespace
