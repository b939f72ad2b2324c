// The whole open of a damaged disk, with the structure dump on, followed by
// reads and writes of the virtual disk, a flush and the close.
//
// The input patches one of the template disks (support/templates.h). Checks:
// every status record is well formed; a failed open returns no handle; every
// message is a proper text; a write that succeeded reads back as written,
// right after it, again once every I/O of the input is done (the read must
// succeed then), and, when the flush succeeded, after a reopen of the file.
// AddressSanitizer and UndefinedBehaviorSanitizer catch the rest (the page
// memory of the library is tracked, see support/page_memory.cpp).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "frame/status.h"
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

// A write of the input: where, its bytes, and whether it succeeded.
struct WriteRecord {
    uint64_t offset;
    std::vector<uint8_t> bytes;
    bool succeeded;
    bool passed_over;  // touches a block in state 4 or 5
};

// What the successful write `i` must read as now: its bytes, with those of
// the later successful writes over it. False when a later failed write
// overlaps it (nothing is rolled back, so those bytes are not known) or it
// touches a passed-over block.
bool ExpectedBytes(const std::vector<WriteRecord>& writes, size_t i, std::vector<uint8_t>* expected) {
    const WriteRecord& mine = writes[i];
    if (!mine.succeeded || mine.passed_over) return false;
    *expected = mine.bytes;
    const uint64_t begin = mine.offset;
    const uint64_t end = begin + mine.bytes.size();
    for (size_t j = i + 1; j < writes.size(); ++j) {
        const WriteRecord& later = writes[j];
        const uint64_t later_end = later.offset + later.bytes.size();
        if (later_end <= begin || later.offset >= end) continue;
        if (!later.succeeded || later.passed_over) return false;
        const uint64_t from = later.offset > begin ? later.offset : begin;
        const uint64_t to = later_end < end ? later_end : end;
        std::memcpy(expected->data() + (from - begin), later.bytes.data() + (from - later.offset),
                    to - from);
    }
    return true;
}

// Reads back every successful write; each read must succeed.
void CheckWritesReadBack(QvVhdxDisk* disk, const std::vector<WriteRecord>& writes, const char* when) {
    std::vector<uint8_t> expected;
    std::vector<uint8_t> back;
    for (size_t i = 0; i < writes.size(); ++i) {
        if (!ExpectedBytes(writes, i, &expected)) continue;
        back.assign(expected.size(), 0);
        QvVhdxStatus status = QvVhdxRead(disk, back.data(), writes[i].offset, back.size());
        CheckStatusRecord(status, "read back");
        if (status.code != 0)
            FuzzFail("%s: the read of %zu bytes written at %llu failed with %d", when, back.size(),
                     static_cast<unsigned long long>(writes[i].offset), status.code);
        if (back != expected)
            FuzzFail("%s: %zu bytes written at %llu read back differently", when, back.size(),
                     static_cast<unsigned long long>(writes[i].offset));
    }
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
    std::vector<WriteRecord> writes;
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
            // A write refused by the range checks touches nothing.
            if (range.offset <= disk_size && range.length <= disk_size - range.offset &&
                range.length % sector == 0 && range.offset % sector == 0 && range.length != 0)
                writes.push_back({range.offset, written, status.code == 0,
                                  TouchesPassedOverBlock(disk, range.offset, range.length)});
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
    CheckWritesReadBack(disk, writes, "after the last I/O");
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
    CheckWritesReadBack(disk, writes, "after a compaction");
    status = QvVhdxFlush(disk);
    CheckStatusRecord(status, "flush");
    QvVhdxClose(disk);
    bool any_written = false;
    for (const WriteRecord& write : writes) any_written = any_written || write.succeeded;
    if (status.code != 0 || !any_written) return 0;

    // What a flush made durable is there for the next opener.
    params.read_only = 1;
    params.dump = 0;
    status = QvVhdxOpen(path, &params, &disk);
    CheckStatusRecord(status, "reopen");
    if (status.code != 0) FuzzFail("a disk written and flushed no longer opens (%d)", status.code);
    CheckWritesReadBack(disk, writes, "after a reopen");
    QvVhdxClose(disk);
    return 0;
}
