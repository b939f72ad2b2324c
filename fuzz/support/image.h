// Decoding of a whole-open input (the format of templates.h) into the bytes
// of a disk file and the reads and writes to make once it is open.
#pragma once

#include <cstdint>
#include <vector>

#include "support/templates.h"

namespace qvfuzz {

struct DiskIo {
    bool write;
    uint8_t mode;
    uint32_t where;
    uint8_t sectors;
};

// A byte range [begin, end) of an image.
struct ByteRange {
    uint64_t begin;
    uint64_t end;
};

// Kept from one input to the next: the decoder changes only what the
// previous input changed back to the template, and StoreOpenImage rewrites
// only those places of the file.
struct OpenInput {
    const DiskTemplate* disk_template = nullptr;
    uint8_t flags = 0;
    // The image is image_size bytes long; `image` holds its first bytes and
    // the rest read as zeros, so that a growth costs nothing until patched.
    std::vector<uint8_t> image;
    uint64_t image_size = 0;
    std::vector<DiskIo> io;  // at most kMaxIo
    // Where `image` may differ from its template, and where the previous
    // input's image may have.
    std::vector<ByteRange> changed;
    std::vector<ByteRange> previous_changed;
    const DiskTemplate* previous_template = nullptr;
    // Whether the memory file holds the previous input's image but for the
    // ranges in `changed`; cleared when any byte may have changed.
    bool stored = false;
};

// Largest file an input may make; a resize beyond it is cut to it.
inline constexpr uint64_t kMaxImageSize = uint64_t{32} << 20;

// The template's bytes.
std::vector<uint8_t> TemplateImage(const DiskTemplate& disk);

// Applies the input to its template; with kFlagFixChecksums the log entries
// (in the template's log area), the headers and the region tables get their
// checksums recomputed.
void DecodeOpenInput(const uint8_t* data, size_t size, OpenInput* input);

// Recomputes the checksums of the two headers, the two region tables and the
// entries in the first two slots of the log area at `log_offset`.
void FixChecksums(std::vector<uint8_t>* image, uint64_t log_offset);
// Only the log entries' checksums.
void FixLogChecksums(std::vector<uint8_t>* image, uint64_t log_offset);

// Makes the memory file `path` hold the decoded input's image. When the file
// holds the previous input's image (input->stored), only the ranges either
// input changed are copied.
void StoreOpenImage(const char* path, OpenInput* input);

// The virtual byte range of an I/O: sector_size from the disk, disk_size its
// virtual size, block_size its payload block size. Offsets may fall outside
// the disk; the library must refuse those.
struct IoRange {
    uint64_t offset;
    uint64_t length;
};
IoRange IoRangeOf(const DiskIo& io, uint64_t sector_size, uint64_t disk_size, uint64_t block_size);

}  // namespace qvfuzz
