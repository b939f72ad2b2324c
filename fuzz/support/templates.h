// The template disks of the whole-open harness and how its input names
// changes to them.
//
// A template is a small valid disk made by the test image builder, kept as
// its size and the runs of non-zero bytes in it (the rest reads as zeros).
// An input picks one, patches bytes inside the areas that matter (headers,
// region tables, log slots, metadata table and items, BAT, payload), may
// resize the file, and names reads and writes of the virtual disk to make
// after the open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvfuzz {

// Areas of a template by their place in the template's own layout; a patch
// names an area and an offset inside it. kWholeFile is the file as it is at
// that moment of the input (its size may have changed).
enum Area : uint8_t {
    kIdentifier,
    kHeader1,
    kHeader2,
    kRegionTable1,
    kRegionTable2,
    kLogArea,
    kMetadataTable,
    kMetadataItems,
    kBatArea,
    kPayload,
    kWholeFile,
    kAreaCount
};

struct Run {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

struct AreaPlace {
    uint64_t offset;
    uint64_t length;
};

struct DiskTemplate {
    std::string name;
    uint64_t size = 0;
    std::vector<Run> runs;
    AreaPlace areas[kAreaCount] = {};
};

// The non-zero runs of an image; zero gaps shorter than 16 bytes are kept
// inside a run.
std::vector<Run> NonZeroRuns(const std::vector<uint8_t>& image);

// The harnesses' files live in memory (the OS layer's seam serves every path
// under this prefix), so no input ever reaches a file system.
inline constexpr const char* kMemoryPrefix = "/qvfuzz/";
// The parent file that the differencing template's locator names (its
// absolute path).
inline constexpr const char* kParentPath = "/qvfuzz/parent.vhdx";

// The templates, in the order of their number in an input. The last one is
// blank: a 4 MiB file of zeros, for inputs that carry a whole file as
// patches (seeds made from other writers' files).
const std::vector<DiskTemplate>& Templates();
// The parent disk of the differencing template.
const DiskTemplate& ParentTemplate();

// ---- the input format ------------------------------------------------------
// byte 0       template number (modulo the count)
// byte 1       flags: kFlagReadOnly, kFlagUnbuffered, kFlagFixChecksums
// then operations to the end of the input, each a byte `op` and its fields:
//   op & 7 in 0..4  patch: u32 offset (modulo the area's length), u8 n, n bytes,
//                   in area (op >> 3) % kAreaCount; cut at the end of the file
//   op & 7 == 5     read after the open:  u8 mode, u32 where, u8 sectors
//   op & 7 == 6     write after the open: u8 mode, u32 where, u8 sectors
//   op & 7 == 7     resize: u8 v; v < 128: v MiB (at most 32 MiB); else the current size less
//                   (v - 127) * 512 bytes
// Integers are little-endian. Patches and resizes apply in input order; the
// checksums of the log entries, headers and region tables are recomputed
// after all of them when kFlagFixChecksums is set. Reads and writes run in
// input order on the opened disk, at most kMaxIo of them:
//   length = sectors * sector size (sectors 0 means 256), one byte less when
//   mode bit 7 is set; offset by mode & 3:
//     0  where sectors from the start
//     1  where sectors before the end of the disk, less the length
//     2  where, as a raw byte offset
//     3  where blocks plus ((mode >> 2) & 31) sectors less one sector, so that
//        transfers straddle block boundaries
inline constexpr uint8_t kFlagReadOnly = 1;
inline constexpr uint8_t kFlagUnbuffered = 2;
inline constexpr uint8_t kFlagFixChecksums = 4;
inline constexpr size_t kMaxIo = 16;

inline constexpr uint8_t kOpPatch = 0;
inline constexpr uint8_t kOpRead = 5;
inline constexpr uint8_t kOpWrite = 6;
inline constexpr uint8_t kOpResize = 7;

// Writes inputs of that format (for the seed corpus).
class OpenInputWriter {
public:
    OpenInputWriter(uint8_t template_number, uint8_t flags) : bytes_{template_number, flags} {}

    // Patches of at most 255 bytes each.
    OpenInputWriter& Patch(Area area, uint32_t offset, const std::vector<uint8_t>& data);
    OpenInputWriter& Read(uint8_t mode, uint32_t where, uint8_t sectors);
    OpenInputWriter& Write(uint8_t mode, uint32_t where, uint8_t sectors);
    OpenInputWriter& ResizeMiB(uint8_t mib);
    // A whole file as a resize and kWholeFile patches of its non-zero runs.
    OpenInputWriter& WholeFile(uint64_t size, const std::vector<Run>& runs);

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void Put32(uint32_t value);
    std::vector<uint8_t> bytes_;
};

}  // namespace qvfuzz
