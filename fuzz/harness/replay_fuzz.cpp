// The replay of a log that a writer left: log entries composed from the
// input into the log region of a small disk (two blocks allocated, a log
// named), opened read-only or read-write, then the whole virtual disk read.
//
// Input: byte 0 flags (bit 0 read-write, bit 1 unbuffered, bit 2 the headers
// name another log than the entries carry); then up to 8 entries, each
//   u8 ring slot, u8 sequence step (0 repeats the number), u8 tail slot,
//   u8 entry flags (bit 0 damaged checksum, bit 1 another LogGuid, bits 2-3
//   LastFileOffset: the file, +1 MiB, +2^40, 0; bits 4-5 FlushedFileOffset:
//   the file, 0, +1 MiB, 2^62), u8 update count (at most 16), and per update
//   u8 kind (bit 0 zero, bits 1-3 target: BAT, metadata, block 0, block 1,
//   region tables, headers, the log, past the file), u16 offset in 4 KiB
//   units, u8 zero length in 4 KiB units (0: 2^63), u8 fill;
// then u8 n and n patches (u16 offset in the log, u8 byte) laid over the
// composed log, checksums and all.
// Checks: every status record; a failed open returns no handle; a read-only
// open leaves the file byte for byte as it was; a read-write open leaves the
// identifier and the log region as they were, a file no larger than the log
// allows, and a file that opens read-only again and reads as the read-write
// handle did.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "frame/status.h"
#include "qvos_win/os_fault.h"
#include "support/fuzz_support.h"
#include "support/image.h"
#include "support/log_builder.h"
#include "support/vhdx_builder.h"
#include "qvvhdx.h"

namespace {

using namespace qvfuzz;

constexpr const char* kReplayPath = "/qvfuzz/replay.vhdx";
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint32_t kLogLength = 1 << 20;
constexpr uint64_t kLogOffset = kMiB;
constexpr size_t kMaxEntries = 8;
constexpr size_t kMaxUpdates = 16;
// The most a replay may grow a file by.
constexpr uint64_t kLargestGrowth = uint64_t{1} << 36;

constexpr qv::Guid kOtherLog = qvtest::GuidOf("0badf00d-1234-4567-89ab-cdef01234567");

std::string g_path;
uint64_t g_stored_size = 0;

qvtest::VhdxBuilder BaseBuilder(const qv::Guid& log_guid) {
    qvtest::VhdxBuilder builder;
    builder.AllocateBlock(0, 0x11);
    builder.AllocateBlock(1, 0x22);
    builder.SetLogGuid(log_guid);
    return builder;
}

uint64_t Target(uint8_t kind, uint16_t units) {
    const uint64_t in = uint64_t{units} * 4096;
    switch ((kind >> 1) & 7) {
        case 0: return 3 * kMiB + in % kMiB;        // the BAT
        case 1: return 2 * kMiB + in % kMiB;        // the metadata region
        case 2: return 4 * kMiB + in % kMiB;        // block 0
        case 3: return 5 * kMiB + in % kMiB;        // block 1
        case 4: return 0x30000 + in % 0x20000;      // the region tables
        case 5: return 0x10000 + in % 0x20000;      // the headers
        case 6: return kLogOffset + in % kLogLength;  // the log itself
        default: return 6 * kMiB + in;              // past the stored file
    }
}

void Fatal(const char* what) { FuzzFail("%s", what); }

uint64_t FileSize() {
    uint64_t size = 0;
    if (!qv::OsMemoryFileSize(kReplayPath, &size)) Fatal("the memory file is gone");
    return size;
}

// The file's bytes; a file grown past 64 MiB only by its size (its tail is
// not compared). The buffers of this harness are kept from one input to the
// next: fresh memory of megabytes for each would cost more than the replay.
const std::vector<uint8_t>& ReadFileBytes(std::vector<uint8_t>* bytes) {
    const uint64_t size = FileSize();
    bytes->resize(size < (64u << 20) ? size : (64u << 20));
    uint64_t done = 0;
    if (!qv::OsMemoryFileRead(kReplayPath, 0, bytes->data(), bytes->size(), &done) || done != bytes->size())
        Fatal("cannot read the memory file back");
    return *bytes;
}

QvVhdxStatus Open(bool read_only, bool unbuffered, QvVhdxDisk** disk) {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = read_only;
    params.unbuffered = unbuffered;
    params.dump = 1;
    params.log_sink = CheckingSink();
    *disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(g_path.c_str(), &params, disk);
    CheckStatusRecord(status, "open");
    if (status.code != 0 && *disk) Fatal("a failed open returned a handle");
    if (status.code == 0 && !*disk) Fatal("a successful open returned no handle");
    return status;
}

// The whole virtual disk, or empty when a read fails (cleanly).
const std::vector<uint8_t>& ReadAll(QvVhdxDisk* disk, std::vector<uint8_t>* bytes) {
    QvVhdxSizes sizes{};
    CheckStatusRecord(QvVhdxGetSize(disk, &sizes), "size");
    bytes->resize(sizes.sector_count * sizes.sector_size);
    if (bytes->empty() || bytes->size() > (64u << 20)) {
        bytes->clear();
        return *bytes;
    }
    QvVhdxStatus status = QvVhdxRead(disk, bytes->data(), 0, bytes->size());
    CheckStatusRecord(status, "read");
    if (status.code != 0) bytes->clear();
    return *bytes;
}

// What builder.Build() gives, from the base builder's image made once: the
// builder composes the structures, then lays its patches (the log entries
// among them) over them in order.
void BuildImage(qvtest::VhdxBuilder& builder, bool other_log, std::vector<uint8_t>* image) {
    static const std::vector<uint8_t> bases[2] = {BaseBuilder(qvtest::kSampleLogGuid).Build(),
                                                  BaseBuilder(kOtherLog).Build()};
    image->assign(bases[other_log].begin(), bases[other_log].end());
    for (const qvtest::Patch& patch : builder.patches()) {
        if (patch.bytes.empty()) continue;
        if (patch.offset + patch.bytes.size() > image->size()) image->resize(patch.offset + patch.bytes.size(), 0);
        std::memcpy(image->data() + patch.offset, patch.bytes.data(), patch.bytes.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseMemoryFiles();
    g_path = kReplayPath;
    g_stored_size = BaseBuilder(qvtest::kSampleLogGuid).Build().size();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t flags = in.U8();
    const bool read_write = flags & 1;
    const bool unbuffered = flags & 2;

    // Only the patches of this builder are taken (BuildImage): it lays the
    // entries where the base builder's log lies, the default layout's.
    static qvtest::VhdxBuilder builder;
    builder.patches().clear();
    const uint64_t stored_size = g_stored_size;

    uint64_t sequence = 1;
    for (size_t e = 0; e < kMaxEntries && !in.Empty(); ++e) {
        const uint8_t slot = in.U8();
        const uint8_t step = in.U8();
        const uint8_t tail = in.U8();
        const uint8_t entry_flags = in.U8();
        const uint8_t count = in.U8() % (kMaxUpdates + 1);
        qvtest::LogEntryBytes entry;
        sequence += step;
        entry.sequence = sequence;
        entry.tail = uint32_t{tail} * 4096;
        entry.damage_checksum = entry_flags & 1;
        entry.log_guid = (entry_flags & 2) ? kOtherLog : qvtest::kSampleLogGuid;
        const uint64_t lasts[] = {stored_size, stored_size + kMiB, uint64_t{1} << 40, 0};
        const uint64_t flusheds[] = {stored_size, 0, stored_size + kMiB, uint64_t{1} << 62};
        entry.last_file_offset = lasts[(entry_flags >> 2) & 3];
        entry.flushed_file_offset = flusheds[(entry_flags >> 4) & 3];
        for (uint8_t u = 0; u < count; ++u) {
            const uint8_t kind = in.U8();
            const uint16_t units = in.U16();
            const uint8_t zero_units = in.U8();
            const uint8_t fill = in.U8();
            const uint64_t target = Target(kind, units);
            if (kind & 1) {
                entry.updates.push_back(qvtest::LogUpdate::Zero(
                    target, zero_units == 0 ? uint64_t{1} << 63 : uint64_t{zero_units} * 4096));
            } else {
                entry.updates.push_back(
                    qvtest::LogUpdate::Data(target, std::vector<uint8_t>(4096, fill)));
            }
        }
        qvtest::PlaceLogEntry(&builder, uint32_t{slot} * 4096, qvtest::ComposeLogEntry(entry));
    }
    const uint8_t patches = in.U8();
    for (uint8_t p = 0; p < patches && !in.Empty(); ++p) {
        const uint32_t at = in.U16() * 16u;
        builder.patches().push_back({kLogOffset + at % kLogLength, {in.U8()}});
    }
    static std::vector<uint8_t> image, file, seen, again;
    BuildImage(builder, (flags & 4) != 0, &image);
    StoreMemoryFile(kReplayPath, image);

    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = Open(!read_write, unbuffered, &disk);
    if (status.code != 0) {
        // A read-write open may fail after its replay began (a growth the
        // file system refuses); the file must then still open and replay.
        if (ReadFileBytes(&file) == image) return 0;
        if (!read_write) Fatal("a failed read-only open changed the file");
        if (Open(true, false, &disk).code != 0) Fatal("a half-replayed file does not open");
        ReadAll(disk, &seen);
        QvVhdxClose(disk);
        return 0;
    }
    ReadAll(disk, &seen);
    CheckStatusRecord(QvVhdxFlush(disk), "flush");
    QvVhdxClose(disk);

    const std::vector<uint8_t>& after = ReadFileBytes(&file);
    if (!read_write) {
        if (after != image) Fatal("a read-only open changed the file");
        return 0;
    }
    if (FileSize() < image.size() || FileSize() > image.size() + kLargestGrowth)
        Fatal("the replayed file has a size no log allows");
    if (std::memcmp(after.data(), image.data(), 0x10000) != 0)
        Fatal("the replay wrote into the file identifier");
    if (std::memcmp(after.data() + kLogOffset, image.data() + kLogOffset, kLogLength) != 0)
        Fatal("the replay wrote into the log");

    status = Open(true, false, &disk);
    if (status.code != 0) Fatal("a replayed file does not open again");
    if (disk->log_overlay) Fatal("a replayed file still has updates to apply");
    ReadAll(disk, &again);
    QvVhdxClose(disk);
    if (!seen.empty() && again != seen) Fatal("the replayed file reads otherwise than its replay");
    return 0;
}
