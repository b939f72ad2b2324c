// A child's writes over a parent that may be damaged: its file cut short, or
// a block entry sent past its end. Whatever the parent can give, every write
// that succeeded must read back as written: during the run, once all of it
// is done, and after the disk is closed and opened again; the child's own
// file is sound, so a flush must succeed.
//
// Input:
// byte 0       the parent's file cut to byte0 * 128 KiB (0: not cut)
// byte 1       flags: 1 unbuffered; 2 send the parent's entry of block
//              byte2 % 8 to byte3 MiB (state FULLY_PRESENT)
// byte 2, 3    that entry's block and offset
// then up to kMaxSteps steps of 4 bytes: op, u16 where, u8 sectors; op & 3
// is 0 or 1 write, 2 read, 3 flush ((op >> 2) & 1: close and open again);
// a transfer is (sectors or 256) * 512 << ((op >> 3) & 3) bytes at where *
// 4 KiB, cut at the end of the disk.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/fuzz_support.h"
#include "support/image.h"
#include "support/templates.h"
#include "qvvhdx.h"

namespace {

using namespace qvfuzz;

constexpr size_t kMaxSteps = 24;
constexpr uint64_t kSector = 512;
constexpr const char* kChildPath = "/qvfuzz/child.vhdx";

const DiskTemplate& ChildTemplate() {
    for (const DiskTemplate& disk : Templates())
        if (disk.name == "differencing") return disk;
    FuzzFail("no differencing template");
}

// What the disk must read as, sector by sector, where a write decided it.
struct Model {
    std::vector<uint8_t> bytes;
    std::vector<bool> known;

    void Set(uint64_t offset, const uint8_t* data, uint64_t length) {
        std::memcpy(&bytes[offset], data, length);
        for (uint64_t s = offset / kSector; s < (offset + length) / kSector; ++s) known[s] = true;
    }
    void Forget(uint64_t offset, uint64_t length) {
        for (uint64_t s = offset / kSector; s < (offset + length) / kSector; ++s) known[s] = false;
    }
};

QvVhdxStatus Open(bool unbuffered, bool read_only, QvVhdxDisk** disk) {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = read_only;
    params.unbuffered = unbuffered;
    params.log_sink = CheckingSink();
    *disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(kChildPath, &params, disk);
    CheckStatusRecord(status, "open");
    if (status.code != 0 && *disk != nullptr) FuzzFail("a failed open returned a handle");
    return status;
}

void MustFlush(QvVhdxDisk* disk) {
    QvVhdxStatus status = QvVhdxFlush(disk);
    CheckStatusRecord(status, "flush");
    if (status.code != 0) FuzzFail("a flush of the child failed with %d", status.code);
}

// Every run of known sectors reads back as the model says.
void CheckKnown(QvVhdxDisk* disk, const Model& model, const char* when) {
    const uint64_t sectors = model.known.size();
    std::vector<uint8_t> back;
    for (uint64_t s = 0; s < sectors;) {
        if (!model.known[s]) {
            ++s;
            continue;
        }
        uint64_t end = s + 1;
        while (end < sectors && model.known[end]) ++end;
        back.assign((end - s) * kSector, 0);
        QvVhdxStatus status = QvVhdxRead(disk, back.data(), s * kSector, back.size());
        CheckStatusRecord(status, "read back");
        if (status.code != 0)
            FuzzFail("%s: the read of %zu written bytes at %llu failed with %d", when, back.size(),
                     static_cast<unsigned long long>(s * kSector), status.code);
        if (std::memcmp(back.data(), &model.bytes[s * kSector], back.size()) != 0)
            FuzzFail("%s: %zu written bytes at %llu read back differently", when, back.size(),
                     static_cast<unsigned long long>(s * kSector));
        s = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseMemoryFiles();
    ChildTemplate();
    ParentTemplate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t cut = input.U8();
    const uint8_t flags = input.U8();
    const uint8_t patched_block = input.U8();
    const uint8_t patched_mib = input.U8();
    const bool unbuffered = (flags & 1) != 0;

    const DiskTemplate& parent_template = ParentTemplate();
    std::vector<uint8_t> parent = TemplateImage(parent_template);
    if (flags & 2) {
        // Entries of an 8 MiB disk with 1 MiB blocks: one per block.
        const uint64_t entry = (uint64_t{patched_mib} << 20) | 6;
        const uint64_t at = parent_template.areas[kBatArea].offset + (patched_block % 8) * 8;
        std::memcpy(&parent[at], &entry, sizeof entry);
    }
    if (cut != 0 && uint64_t{cut} * 128 * 1024 < parent.size()) parent.resize(uint64_t{cut} * 128 * 1024);
    StoreMemoryFile(kParentPath, parent);
    StoreMemoryFile(kChildPath, TemplateImage(ChildTemplate()));

    QvVhdxDisk* disk = nullptr;
    if (Open(unbuffered, false, &disk).code != 0) return 0;
    QvVhdxSizes sizes{};
    if (QvVhdxGetSize(disk, &sizes).code != 0) FuzzFail("size query of an open disk failed");
    const uint64_t disk_size = sizes.sector_count * sizes.sector_size;
    if (sizes.sector_size != kSector) FuzzFail("the template's sectors are not 512 bytes");

    Model model;
    model.bytes.assign(disk_size, 0);
    model.known.assign(disk_size / kSector, false);
    std::vector<uint8_t> buffer;
    uint32_t seed = 0;
    for (size_t step = 0; step < kMaxSteps && !input.Empty(); ++step) {
        const uint8_t op = input.U8();
        const uint64_t where = input.U16();
        const uint8_t sectors = input.U8();
        const uint64_t offset = where * 4096 % disk_size;
        uint64_t length = (sectors == 0 ? 256 : sectors) * kSector << ((op >> 3) & 3);
        if (length > disk_size - offset) length = disk_size - offset;
        buffer.assign(length, 0);
        QvVhdxStatus status;
        switch (op & 3) {
            case 0:
            case 1: {
                FillPattern(buffer.data(), length, ++seed);
                const std::vector<uint8_t> written = buffer;
                status = QvVhdxWrite(disk, buffer.data(), offset, length);
                CheckStatusRecord(status, "write");
                // Nothing is rolled back: a failed write leaves its range
                // unknown.
                if (status.code == 0)
                    model.Set(offset, written.data(), length);
                else
                    model.Forget(offset, length);
                break;
            }
            case 2:
                status = QvVhdxRead(disk, buffer.data(), offset, length);
                CheckStatusRecord(status, "read");
                if (status.code == 0) {
                    for (uint64_t s = 0; s < length / kSector; ++s)
                        if (model.known[offset / kSector + s] &&
                            std::memcmp(&buffer[s * kSector], &model.bytes[offset + s * kSector], kSector) != 0)
                            FuzzFail("a read at %llu gave other bytes than written at %llu",
                                     static_cast<unsigned long long>(offset),
                                     static_cast<unsigned long long>(offset + s * kSector));
                }
                break;
            default:
                MustFlush(disk);
                if (op & 4) {
                    QvVhdxClose(disk);
                    if (Open(unbuffered, false, &disk).code != 0)
                        FuzzFail("the child opened before no longer opens");
                }
                break;
        }
    }
    CheckKnown(disk, model, "after the last step");
    MustFlush(disk);
    QvVhdxClose(disk);
    if (Open(unbuffered, true, &disk).code != 0) FuzzFail("the child opened before no longer opens");
    CheckKnown(disk, model, "after a reopen");
    QvVhdxClose(disk);
    return 0;
}
