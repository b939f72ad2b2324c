// The whole open of a damaged disk, with the structure dump on, followed by
// reads and writes of the virtual disk, a flush and the close.
//
// The input patches one of the template disks (support/templates.h). Checks:
// every status record is well formed; a failed open returns no handle; every
// message is a proper text; a write that succeeded reads back as written.
// AddressSanitizer and UndefinedBehaviorSanitizer catch the rest (the page
// memory of the library is tracked, see support/page_memory.cpp).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "qvos_win/os_fault.h"
#include "support/fuzz_support.h"
#include "support/image.h"
#include "support/templates.h"
#include "qvvhdx.h"

namespace {

using namespace qvfuzz;

constexpr uint64_t kLargestTransfer = 64u << 20;

// Each template has its own memory file and decoding state, so that an input
// costs a copy of only what it and the previous input of the same template
// changed, whatever template the input before it took.
struct TemplateSlot {
    std::string path;
    OpenInput input;
};

std::vector<TemplateSlot>& Slots() {
    static std::vector<TemplateSlot> slots = [] {
        std::vector<TemplateSlot> made(Templates().size());
        for (size_t i = 0; i < made.size(); ++i)
            made[i].path = std::string(kMemoryPrefix) + "disk-" + std::to_string(i) + ".vhdx";
        return made;
    }();
    return slots;
}

void Setup() {
    UseMemoryFiles();
    StoreMemoryFile(kParentPath, TemplateImage(ParentTemplate()));
    Slots();
}

// What the library changed in the file becomes part of what the next input
// of the template restores.
void TakeWritten(TemplateSlot* slot) {
    qv::OsMemoryRange ranges[qv::kOsMemoryWrittenRanges];
    int count = 0;
    if (!qv::OsMemoryFileTakeWritten(slot->path.c_str(), ranges, &count)) {
        slot->input.stored = false;
        return;
    }
    for (int i = 0; i < count; ++i) slot->input.changed.push_back({ranges[i].begin, ranges[i].end});
}

// Blocks in the undefined states 4 and 5 are passed over by reads and writes
// alike, so bytes written there do not read back.
bool TouchesPassedOverBlock(QvVhdxDisk* disk, uint64_t offset, uint64_t length) {
    const uint64_t first = offset / disk->block_size;
    const uint64_t last = (offset + length - 1) / disk->block_size;
    for (uint64_t block = first; block <= last; ++block) {
        const uint64_t index = qv::BatIndex(block, disk->chunk_ratio);
        uint64_t entry = 0;
        if (index >= disk->bat.entry_limit || qv::Failed(qv::GetBatEntry(disk, index, &entry)))
            return true;
        const uint32_t state = qv::BatEntryState(entry);
        if (state == 4 || state == 5) return true;
    }
    return false;
}


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TemplateSlot& slot = Slots()[(size == 0 ? 0 : data[0]) % Slots().size()];
    OpenInput& input = slot.input;
    const char* path = slot.path.c_str();
    DecodeOpenInput(data, size, &input);
    StoreOpenImage(path, &input);
    struct Taker {
        TemplateSlot* slot;
        ~Taker() { TakeWritten(slot); }
    } taker{&slot};

    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = (input.flags & kFlagReadOnly) != 0;
    params.unbuffered = (input.flags & kFlagUnbuffered) != 0;
    params.dump = 1;
    params.log_sink = CheckingSink();

    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(path, &params, &disk);
    CheckStatusRecord(status, "open");
    if (status.code != 0) {
        if (disk != nullptr) FuzzFail("a failed open returned a handle");
        return 0;
    }
    if (disk == nullptr) FuzzFail("a successful open returned no handle");

    QvVhdxSizes sizes{};
    status = QvVhdxGetSize(disk, &sizes);
    CheckStatusRecord(status, "size");
    if (status.code != 0) FuzzFail("size query of an open disk failed");
    const uint64_t sector = sizes.sector_size;
    const uint64_t disk_size = sizes.sector_count * sector;
    if (sector == 0 || (sector & (sector - 1)) != 0)
        FuzzFail("sector size %llu", static_cast<unsigned long long>(sector));

    std::vector<uint8_t> buffer;
    std::vector<uint8_t> check;
    uint32_t seed = 0;
    // The range of the last write: what it reads before a compaction, it
    // reads after it.
    IoRange kept_range{};
    bool wrote = false;
    for (const DiskIo& io : input.io) {
        const IoRange range = IoRangeOf(io, sector, disk_size, disk->block_size);
        // A file may declare sectors of up to 2 GiB; transfers stay within
        // what a caller would hand over in one call.
        if (range.length > kLargestTransfer) continue;
        buffer.assign(range.length, 0);
        if (io.write) {
            FillPattern(buffer.data(), buffer.size(), ++seed);
            std::vector<uint8_t> written = buffer;
            status = QvVhdxWrite(disk, buffer.data(), range.offset, range.length);
            CheckStatusRecord(status, "write");
            if (status.code != 0) continue;
            if (params.read_only) FuzzFail("a write to a read-only disk succeeded");
            if (buffer != written) FuzzFail("a write changed the caller's buffer");
            check.assign(range.length, 0);
            status = QvVhdxRead(disk, check.data(), range.offset, range.length);
            CheckStatusRecord(status, "read back");
            if (status.code == 0 && check != written &&
                !TouchesPassedOverBlock(disk, range.offset, range.length))
                FuzzFail("%llu bytes written at %llu read back differently",
                         static_cast<unsigned long long>(range.length),
                         static_cast<unsigned long long>(range.offset));
            kept_range = range;
            wrote = true;
        } else {
            status = QvVhdxRead(disk, buffer.data(), range.offset, range.length);
            CheckStatusRecord(status, "read");
        }
    }
    // A compaction in a step or two (a dry run on a read-only handle): a
    // clear status whatever the file holds, and the disk reads as before.
    std::vector<uint8_t> kept;
    if (wrote) {
        kept.assign(kept_range.length, 0);
        status = QvVhdxRead(disk, kept.data(), kept_range.offset, kept_range.length);
        if (status.code != 0) kept.clear();
    }
    QvVhdxCompactParams compact{};
    compact.size = sizeof compact;
    compact.flags = QVVHDX_COMPACT_ZEROS | (params.read_only ? QVVHDX_COMPACT_DRY_RUN : 0u);
    compact.budget = 8u << 20;
    for (int step = 0; step < 2; ++step) {
        status = QvVhdxCompact(disk, &compact);
        CheckStatusRecord(status, "compact");
        if (status.code != 0) break;
        if (compact.file_size_after > compact.file_size_before) FuzzFail("a compaction grew the file");
    }
    if (!kept.empty()) {
        check.assign(kept_range.length, 0);
        status = QvVhdxRead(disk, check.data(), kept_range.offset, kept_range.length);
        CheckStatusRecord(status, "read after compaction");
        if (status.code == 0 && check != kept) FuzzFail("a compaction changed what the disk reads");
    }
    status = QvVhdxFlush(disk);
    CheckStatusRecord(status, "flush");
    QvVhdxClose(disk);
    return 0;
}
