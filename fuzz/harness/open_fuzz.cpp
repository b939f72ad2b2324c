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
        } else {
            status = QvVhdxRead(disk, buffer.data(), range.offset, range.length);
            CheckStatusRecord(status, "read");
        }
    }
    status = QvVhdxFlush(disk);
    CheckStatusRecord(status, "flush");
    QvVhdxClose(disk);
    return 0;
}
