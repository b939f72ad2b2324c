// Test ground for the metadata stage: a metadata region composed byte by byte,
// an in-memory file behind a disk handle's read_fn, and a sink that keeps the
// lines it receives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "format/open.h"
#include "format/open_context.h"
#include "frame/disk.h"
#include "metadata/metadata.h"
#include "qvos_win/text.h"
#include "support/log_recorder.h"
#include "support/recording_backend.h"
#include "support/vhdx_builder.h"

namespace qv::test {

inline constexpr uint64_t kMiBytes = uint64_t{1} << 20;
// The region the tests build: 2 MiB at 1 MiB in a file of 3 MiB, ending with it.
inline constexpr uint64_t kRegionOffset = kMiBytes;
inline constexpr uint32_t kRegionLength = 2 * kMiBytes;
inline constexpr uint64_t kFileSize = 3 * kMiBytes;
// Where the items start: right behind the 64 KiB table.
inline constexpr uint32_t kItemsOffset = 0x10000;

inline constexpr uint32_t kIsUser = 1, kIsVirtualDisk = 2, kIsRequired = 4;

using qvtest::GuidOf;

// The item kinds, written out here rather than taken from the library's table.
inline const Guid kFileParametersId = GuidOf("caa16737-fa36-4d43-b3b6-33f0aa44e76b");
inline const Guid kVirtualDiskSizeId = GuidOf("2fa54224-cd1b-4876-b211-5dbed83bf4b8");
inline const Guid kVirtualDiskIdId = GuidOf("beca12ab-b2e6-4523-93ef-c309e000c746");
inline const Guid kLogicalSectorSizeId = GuidOf("8141bf1d-a96f-4709-ba47-f233a8faab5f");
inline const Guid kPhysicalSectorSizeId = GuidOf("cda348c7-445d-4471-9cc9-e9885251c556");
inline const Guid kParentLocatorId = GuidOf("a8d35f2d-b30b-454d-abf7-d3d84834ab0c");
inline const Guid kPluginId = GuidOf("e5f25862-2333-4bfd-99e7-4be0541eaf16");
inline const Guid kUnknownId = GuidOf("01234567-89ab-cdef-0123-456789abcdef");

template <typename T>
std::vector<uint8_t> BytesOf(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

inline std::vector<uint8_t> FileParametersBytes(uint32_t block_size, uint32_t flags) {
    std::vector<uint8_t> bytes = BytesOf(block_size);
    std::vector<uint8_t> more = BytesOf(flags);
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

// A metadata region: the table header with the "metadata" signature, entries
// appended in order, item bytes wherever a test puts them, zeros elsewhere.
class MetadataRegion {
public:
    explicit MetadataRegion(uint32_t length = kRegionLength) : bytes_(length, 0) {
        std::memcpy(bytes_.data(), "metadata", 8);
    }

    std::vector<uint8_t>& bytes() { return bytes_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    void SetEntryCount(uint16_t count) { std::memcpy(&bytes_[10], &count, 2); }
    uint16_t entry_count() const {
        uint16_t count;
        std::memcpy(&count, &bytes_[10], 2);
        return count;
    }

    // Writes entry `index` without changing the count.
    void PutEntry(uint32_t index, const Guid& id, uint32_t offset, uint32_t length,
                  uint32_t flags) {
        size_t at = 32 + 32 * size_t{index};
        std::memcpy(&bytes_[at], id.bytes, 16);
        std::memcpy(&bytes_[at + 16], &offset, 4);
        std::memcpy(&bytes_[at + 20], &length, 4);
        std::memcpy(&bytes_[at + 24], &flags, 4);
    }

    // Appends an entry (the count grows by one).
    void AddEntry(const Guid& id, uint32_t offset, uint32_t length, uint32_t flags = 0) {
        uint16_t index = entry_count();
        PutEntry(index, id, offset, length, flags);
        SetEntryCount(static_cast<uint16_t>(index + 1));
    }

    // Appends an entry for `item` and places its bytes at `offset`.
    void AddItem(const Guid& id, uint32_t offset, const std::vector<uint8_t>& item,
                 uint32_t flags = 0) {
        Put(offset, item);
        AddEntry(id, offset, static_cast<uint32_t>(item.size()), flags);
    }

    void Put(uint32_t offset, const std::vector<uint8_t>& data) {
        std::memcpy(&bytes_[offset], data.data(), data.size());
    }

private:
    std::vector<uint8_t> bytes_;
};

// The geometry of the standard items.
struct Geometry {
    uint32_t block_size = 32 * kMiBytes;
    uint32_t file_flags = 0;
    uint64_t virtual_disk_size = 10ull << 30;
    uint32_t logical_sector_size = 512;
    uint32_t physical_sector_size = 4096;
};

// The standard items side by side from kItemsOffset: file parameters (8),
// virtual disk size (8), logical (4) and physical (4) sector size, and the
// disk's identifier (16), so all of them lie in one 512-byte sector.
inline void AddStandardItems(MetadataRegion& region, const Geometry& geometry = {},
                             bool with_disk_id = true) {
    region.AddItem(kFileParametersId, kItemsOffset,
                   FileParametersBytes(geometry.block_size, geometry.file_flags),
                   kIsRequired);
    region.AddItem(kVirtualDiskSizeId, kItemsOffset + 8, BytesOf(geometry.virtual_disk_size),
                   kIsRequired | kIsVirtualDisk);
    region.AddItem(kLogicalSectorSizeId, kItemsOffset + 16, BytesOf(geometry.logical_sector_size),
                   kIsRequired | kIsVirtualDisk);
    region.AddItem(kPhysicalSectorSizeId, kItemsOffset + 20,
                   BytesOf(geometry.physical_sector_size), kIsRequired | kIsVirtualDisk);
    if (with_disk_id)
        region.AddItem(kVirtualDiskIdId, kItemsOffset + 24,
                       std::vector<uint8_t>(16, 0x5A), kIsRequired | kIsVirtualDisk);
}

using qvtest::LogLine;
using qvtest::LogRecorder;

// A disk handle whose read_fn serves an in-memory file. The handle comes
// first, so the back-end finds its file from the handle it is given.
struct HandleOverFile {
    QvVhdxDisk disk;
    RecordingBackend* file;

    static QvVhdxStatus Read(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length) {
        return reinterpret_cast<HandleOverFile*>(disk)->file->Read(buffer, offset, length);
    }
};
static_assert(std::is_standard_layout_v<HandleOverFile>);

// One open's worth of metadata state: the file, the handle being built with
// its region placed at kRegionOffset, the open's parameter copy and context.
class MetadataHarness {
public:
    explicit MetadataHarness(bool dump = false, uint32_t region_length = kRegionLength)
        : file_(kFileSize) {
        std::memset(&handle_, 0, sizeof handle_);
        handle_.file = &file_;
        QvVhdxDisk& disk = handle_.disk;
        disk.file = kInvalidHandle;
        disk.metadata_offset = kRegionOffset;
        disk.metadata_length = region_length;
        disk.log_sink = log_.sink();
        disk.read_fn = &HandleOverFile::Read;
        std::memset(&params_, 0, sizeof params_);
        params_.size = sizeof params_;
        params_.dump = dump ? 1 : 0;
        params_.log_sink = log_.sink();
        context_.disk = &disk;
        context_.open_parent = OpenDiskInChain;
        context_.file_size = kFileSize;
        context_.params = &params_;
    }
    MetadataHarness(const MetadataHarness&) = delete;
    MetadataHarness& operator=(const MetadataHarness&) = delete;

    // Copies the region's bytes into the file at the disk's metadata_offset.
    void Install(const MetadataRegion& region) {
        const std::vector<uint8_t>& bytes = region.bytes();
        std::memcpy(file_.image().data() + disk().metadata_offset, bytes.data(), bytes.size());
    }

    // LoadMetadata with a fresh table buffer and an empty cache, which it
    // frees afterwards.
    QvVhdxStatus Load() {
        std::vector<uint8_t> table(0x10000);
        MetadataReadCacheOwner cache;
        return LoadMetadata(&context_, table.data(), cache.get());
    }
    QvVhdxStatus Run() { return RunMetadataStage(&context_); }

    QvVhdxDisk& disk() { return handle_.disk; }
    OpenContext& context() { return context_; }
    QvVhdxOpenParams& params() { return params_; }
    RecordingBackend& file() { return file_; }
    LogRecorder& log() { return log_; }

private:
    LogRecorder log_;
    RecordingBackend file_;
    HandleOverFile handle_;
    QvVhdxOpenParams params_;
    OpenContext context_;
};

}  // namespace qv::test
