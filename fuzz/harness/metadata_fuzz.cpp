// The metadata stage with its item handlers, on the metadata region of a
// template disk: the table, the standard items, the parent locator and the
// plugin item, and for a differencing template the parent's open.
//
// Input: byte 0 the template (dynamic, log-4k, plugin, differencing), byte 1
// flags (bit 0: dump), then operations to the end:
//   op & 3 == 0  patch the table:      u16 offset (modulo 64 KiB), u8 n, n bytes
//   op & 3 == 1  patch the item area:  u32 offset (modulo its length), u8 n, n bytes
//   op & 3 == 2  the region's length:  u32 v, 64 KiB + v modulo (1 MiB - 64 KiB + 1)
//   op & 3 == 3  no effect
// Checks: the status record; on success a geometry the block arithmetic can
// use (block size a power of two from 1 MiB to 256 MiB, a power-of-two
// sector size, a chunk ratio above 0).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "format/open.h"
#include "format/open_context.h"
#include "frame/disk.h"
#include "metadata/metadata.h"
#include "metadata/metadata_structures.h"
#include "qvos_win/os.h"
#include "support/fuzz_support.h"
#include "support/image.h"
#include "support/templates.h"

namespace {

using namespace qvfuzz;

constexpr uint32_t kTable = qv::kMetadataTableSize;
// A file that stands for the disk in the chain of a parent open (its
// identity); the stage reads the region from memory.
constexpr const char* kStagePath = "/qvfuzz/stage.vhdx";

struct Region {
    std::vector<uint8_t> bytes;
};

// The metadata regions of the templates with distinct item sets.
const std::vector<Region>& Regions() {
    static const std::vector<Region> regions = [] {
        std::vector<Region> out;
        for (const char* name : {"dynamic", "log-4k", "plugin", "differencing"}) {
            for (const DiskTemplate& disk : Templates()) {
                if (disk.name != name) continue;
                const std::vector<uint8_t> image = TemplateImage(disk);
                const AreaPlace table = disk.areas[kMetadataTable];
                const AreaPlace items = disk.areas[kMetadataItems];
                Region region;
                region.bytes.assign(image.begin() + static_cast<std::ptrdiff_t>(table.offset),
                                    image.begin() +
                                        static_cast<std::ptrdiff_t>(items.offset + items.length));
                out.push_back(std::move(region));
            }
        }
        return out;
    }();
    return regions;
}

bool PowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseMemoryFiles();
    StoreMemoryFile(kParentPath, TemplateImage(ParentTemplate()));
    StoreMemoryFile(kStagePath, {});
    Regions();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const std::vector<Region>& regions = Regions();
    static std::vector<uint8_t> file;
    file = regions[in.U8() % regions.size()].bytes;
    const uint8_t flags = in.U8();
    uint32_t region_length = static_cast<uint32_t>(file.size());
    while (!in.Empty()) {
        uint8_t op = in.U8() & 3;
        if (op == 1 && region_length == kTable) op = 0;
        if (op == 0 || op == 1) {
            const uint32_t offset = op == 0 ? in.U16() % kTable
                                            : kTable + in.U32() % (region_length - kTable);
            size_t n = 0;
            const uint8_t* bytes = in.Take(in.U8(), &n);
            n = std::min<size_t>(n, region_length - offset);
            std::memcpy(file.data() + offset, bytes, n);
        } else if (op == 2) {
            region_length = kTable + in.U32() % (static_cast<uint32_t>(file.size()) - kTable + 1);
        }
    }
    file.resize(region_length);
    SetCurrentMemoryFile(&file);

    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = 1;
    params.dump = flags & 1;
    params.log_sink = CheckingSink();

    qv::DiskOwner disk(qv::AllocateDisk());
    if (!disk) FuzzFail("no handle record");
    qv::OsPath stage;
    if (!stage.Assign(kStagePath)) FuzzFail("stage path");
    disk->file = qv::OsOpenFile(stage, qv::OsOpenMode::kReadShared);
    if (disk->file == qv::kInvalidHandle) FuzzFail("stage file cannot be opened");
    disk->read_only = 1;
    disk->log_sink = params.log_sink;
    disk->read_fn = MemoryReadAt;
    disk->write_fn = MemoryWriteForbidden;
    disk->metadata_offset = 0;
    disk->metadata_length = region_length;

    qv::OpenContext context;
    context.disk = disk.get();
    context.open_parent = qv::OpenDiskInChain;
    context.file_size = region_length;
    context.params = &params;

    // Heap memory of the exact size, so that a read past the table shows.
    std::vector<uint8_t> table(kTable);
    QvVhdxStatus status;
    {
        qv::MetadataReadCacheOwner cache;
        status = qv::LoadMetadata(&context, table.data(), cache.get());
    }
    CheckStatusRecord(status, "metadata stage");
    SetCurrentMemoryFile(nullptr);
    if (status.code != 0) return 0;

    const QvVhdxDisk& d = *disk;
    if (!PowerOfTwo(d.block_size) || d.block_size < (1u << 20) || d.block_size > (1u << 28))
        FuzzFail("accepted block size %u", d.block_size);
    if (!PowerOfTwo(d.logical_sector_size))
        FuzzFail("accepted logical sector size %u", d.logical_sector_size);
    if (d.chunk_ratio == 0) FuzzFail("accepted chunk ratio 0");
    if (context.has_parent && d.parent == nullptr) FuzzFail("differencing disk without parent");
    return 0;
}
