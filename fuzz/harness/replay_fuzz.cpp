// The replay of a log that a writer left: log entries composed from the
// input into the log region of a small disk (4 MiB, two blocks allocated, a
// log named), opened read-only or read-write, then the whole virtual disk
// read.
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
    // Four blocks, the least that leaves the log two to give a place: each
    // input reads the whole virtual disk, up to twice.
    builder.geometry().virtual_disk_size = 4 * kMiB;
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

// The whole virtual disk, or empty when a read fails (cleanly). The buffer
// starts as zeros: a read leaves the bytes of blocks in the undefined states
// as they were, which must not be the previous input's.
const std::vector<uint8_t>& ReadAll(QvVhdxDisk* disk, std::vector<uint8_t>* bytes) {
    QvVhdxSizes sizes{};
    CheckStatusRecord(QvVhdxGetSize(disk, &sizes), "size");
    bytes->assign(sizes.sector_count * sizes.sector_size, 0);
    if (bytes->empty() || bytes->size() > (64u << 20)) {
        bytes->clear();
        return *bytes;
    }
    QvVhdxStatus status = QvVhdxRead(disk, bytes->data(), 0, bytes->size());
    CheckStatusRecord(status, "read");
    if (status.code != 0) bytes->clear();
    return *bytes;
}

// The base builder's image, for the headers' two log names.
const std::vector<uint8_t>& Base(bool other_log) {
    static const std::vector<uint8_t> bases[2] = {BaseBuilder(qvtest::kSampleLogGuid).Build(),
                                                  BaseBuilder(kOtherLog).Build()};
    return bases[other_log];
}

// What builder.Build() gives, from the base image made once: the builder
// composes the structures, then lays its patches (the log entries among
// them) over them in order.
void BuildImage(qvtest::VhdxBuilder& builder, bool other_log, std::vector<uint8_t>* image) {
    image->assign(Base(other_log).begin(), Base(other_log).end());
    for (const qvtest::Patch& patch : builder.patches()) {
        if (patch.bytes.empty()) continue;
        if (patch.offset + patch.bytes.size() > image->size()) image->resize(patch.offset + patch.bytes.size(), 0);
        std::memcpy(image->data() + patch.offset, patch.bytes.data(), patch.bytes.size());
    }
}

// The memory file holds the base image of g_base but for the ranges in
// g_dirty: the previous input's patches and what the library wrote. An
// input puts those back and lays its own patches, so that it costs a copy
// of what changed rather than of the whole file.
struct Range {
    uint64_t begin;
    uint64_t end;
};
std::vector<Range> g_dirty;
bool g_base_other = false;
bool g_whole = true;  // the file may differ anywhere: store the base whole

// Where the two base images differ (their headers).
const std::vector<Range>& BaseDifference() {
    static const std::vector<Range> ranges = [] {
        std::vector<Range> out;
        const std::vector<uint8_t>& a = Base(false);
        const std::vector<uint8_t>& b = Base(true);
        for (uint64_t at = 0; at < a.size(); at += 4096)
            if (std::memcmp(a.data() + at, b.data() + at, std::min<uint64_t>(4096, a.size() - at)) != 0)
                out.push_back({at, at + 4096});
        return out;
    }();
    return ranges;
}

// Makes the file hold the input's image; returns its size.
uint64_t StoreInput(qvtest::VhdxBuilder& builder, bool other_log) {
    const std::vector<uint8_t>& base = Base(other_log);
    if (g_whole) {
        StoreMemoryFile(kReplayPath, base);
        g_whole = false;
        g_dirty.clear();
    } else {
        if (other_log != g_base_other)
            g_dirty.insert(g_dirty.end(), BaseDifference().begin(), BaseDifference().end());
        uint64_t size = 0;
        if (!qv::OsMemoryFileSize(kReplayPath, &size) ||
            !qv::OsMemoryFileResize(kReplayPath, std::min<uint64_t>(size, base.size())) ||
            !qv::OsMemoryFileResize(kReplayPath, base.size()))
            Fatal("the memory file cannot be put back");
        for (const Range& range : g_dirty) {
            const uint64_t end = std::min<uint64_t>(range.end, base.size());
            if (range.begin < end &&
                !qv::OsMemoryFileWrite(kReplayPath, range.begin, base.data() + range.begin, end - range.begin))
                Fatal("the memory file cannot be put back");
        }
        g_dirty.clear();
    }
    g_base_other = other_log;
    uint64_t image_size = base.size();
    for (const qvtest::Patch& patch : builder.patches()) {
        if (patch.bytes.empty()) continue;
        if (!qv::OsMemoryFileWrite(kReplayPath, patch.offset, patch.bytes.data(), patch.bytes.size()))
            Fatal("the memory file cannot take a patch");
        g_dirty.push_back({patch.offset, patch.offset + patch.bytes.size()});
        image_size = std::max<uint64_t>(image_size, patch.offset + patch.bytes.size());
    }
    return image_size;
}

// The ranges the library changed in the file since the last call, added to
// *written and to what the next input puts back. False when they were too
// many to list (any byte may have changed).
bool TakeWritten(std::vector<Range>* written) {
    qv::OsMemoryRange ranges[qv::kOsMemoryWrittenRanges];
    int count = 0;
    if (!qv::OsMemoryFileTakeWritten(kReplayPath, ranges, &count)) {
        g_whole = true;
        return false;
    }
    for (int i = 0; i < count; ++i) {
        written->push_back({ranges[i].begin, ranges[i].end});
        g_dirty.push_back({ranges[i].begin, ranges[i].end});
    }
    return true;
}

bool Touches(const std::vector<Range>& written, uint64_t begin, uint64_t end) {
    for (const Range& range : written)
        if (range.begin < end && begin < range.end) return true;
    return false;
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
    const bool other_log = (flags & 4) != 0;
    const uint64_t image_size = StoreInput(builder, other_log);
    // The whole image is made only where a check must compare bytes: where
    // the library wrote into a place it must leave as it was (perhaps with
    // the same bytes), or wrote too much to list.
    bool built = false;
    const auto whole_image = [&]() -> const std::vector<uint8_t>& {
        if (!built) BuildImage(builder, other_log, &image);
        built = true;
        return image;
    };
    std::vector<Range> written;

    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = Open(!read_write, unbuffered, &disk);
    bool listed = TakeWritten(&written);
    if (status.code != 0) {
        // A read-write open may fail after its replay began (a growth the
        // file system refuses); the file must then still open and replay.
        if (listed && written.empty()) return 0;
        if (ReadFileBytes(&file) == whole_image()) return 0;
        if (!read_write) Fatal("a failed read-only open changed the file");
        if (Open(true, false, &disk).code != 0) Fatal("a half-replayed file does not open");
        ReadAll(disk, &seen);
        QvVhdxClose(disk);
        return 0;
    }
    ReadAll(disk, &seen);
    CheckStatusRecord(QvVhdxFlush(disk), "flush");
    QvVhdxClose(disk);
    listed = TakeWritten(&written) && listed;

    if (!read_write) {
        if ((!listed || !written.empty()) && ReadFileBytes(&file) != whole_image())
            Fatal("a read-only open changed the file");
        return 0;
    }
    if (FileSize() < image_size || FileSize() > image_size + kLargestGrowth)
        Fatal("the replayed file has a size no log allows");
    if (!listed || Touches(written, 0, 0x10000) || Touches(written, kLogOffset, kLogOffset + kLogLength)) {
        const std::vector<uint8_t>& after = ReadFileBytes(&file);
        if (std::memcmp(after.data(), whole_image().data(), 0x10000) != 0)
            Fatal("the replay wrote into the file identifier");
        if (std::memcmp(after.data() + kLogOffset, whole_image().data() + kLogOffset, kLogLength) != 0)
            Fatal("the replay wrote into the log");
    }

    status = Open(true, false, &disk);
    if (status.code != 0) Fatal("a replayed file does not open again");
    if (disk->log_overlay) Fatal("a replayed file still has updates to apply");
    ReadAll(disk, &again);
    QvVhdxClose(disk);
    TakeWritten(&written);
    if (!seen.empty() && again != seen) Fatal("the replayed file reads otherwise than its replay");
    return 0;
}
