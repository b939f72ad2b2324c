/*
 * Turns a fuzz input into the bytes of a disk file plus a list of reads and writes, then brings a
 * memory file to that state. DecodeOpenInput starts from a template's image, applies patches and
 * resizes in order and records the ranges that may differ from the template; StoreOpenImage uses
 * those ranges to copy little. Both rely on one OpenInput being carried from input to input, with
 * one store after each decode. IoRangeOf turns a recorded DiskIo into a byte range.
 */
#include "support/image.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format/structures.h"
#include "qvos_win/os_fault.h"
#include "support/fuzz_support.h"

namespace qvfuzz {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint32_t kLogSlot = 4096;
constexpr uint32_t kLogEntrySignature = 0x65676F6Cu;  // "loge"

// The bytes 6C 6F 67 65 give 0x65676F6C. Nothing is checked here; the caller must make sure that
// offset + 4 lies within the image.
uint32_t Le32At(const std::vector<uint8_t>& image, uint64_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | image[offset + static_cast<uint64_t>(i)];
    return value;
}

}  // namespace

// Keyed by address, so the templates must stay where they are. The returned reference holds only
// until a call adds another template, because growing the vector can move its elements.
const std::vector<uint8_t>& CachedTemplateImage(const DiskTemplate& disk) {
    static std::vector<std::pair<const DiskTemplate*, std::vector<uint8_t>>> cache;
    for (const auto& entry : cache)
        if (entry.first == &disk) return entry.second;
    cache.emplace_back(&disk, TemplateImage(disk));
    return cache.back().second;
}

std::vector<uint8_t> TemplateImage(const DiskTemplate& disk) {
    std::vector<uint8_t> image(disk.size, 0);
    for (const Run& run : disk.runs) {
        if (run.offset >= image.size()) continue;
        const size_t n = std::min<size_t>(run.bytes.size(), image.size() - run.offset);
        std::memcpy(image.data() + run.offset, run.bytes.data(), n);
    }
    return image;
}

void FixLogChecksums(std::vector<uint8_t>* image, uint64_t log_offset) {
    std::vector<uint8_t>& bytes = *image;
    // Slot 1 first: an entry of slot 0 long enough to cover slot 1 then
    // covers its final bytes.
    for (int slot = 1; slot >= 0; --slot) {
        const uint64_t at = log_offset + static_cast<uint64_t>(slot) * kLogSlot;
        // 64 bytes is also the smallest length accepted below, and it puts the signature and the
        // length field within bounds before they are read.
        if (at + 64 > bytes.size()) continue;
        if (Le32At(bytes, at) != kLogEntrySignature) continue;
        const uint32_t length = Le32At(bytes, at + 8);
        if (length < 64 || length > bytes.size() - at) continue;
        qv::WriteChecksum(bytes.data() + at, length);
    }
}

void FixChecksums(std::vector<uint8_t>* image, uint64_t log_offset) {
    FixLogChecksums(image, log_offset);
    std::vector<uint8_t>& bytes = *image;
    for (uint64_t at : {uint64_t{qv::kHeader1Offset}, uint64_t{qv::kHeader2Offset}})
        if (at + qv::kHeaderSize <= bytes.size()) qv::WriteHeaderChecksum(bytes.data() + at);
    for (uint64_t at : {uint64_t{qv::kRegionTable1Offset}, uint64_t{qv::kRegionTable2Offset}})
        if (at + qv::kRegionTableSize <= bytes.size())
            qv::WriteRegionTableChecksum(bytes.data() + at);
}

void DecodeOpenInput(const uint8_t* data, size_t size, OpenInput* input) {
    FuzzInput in(data, size);
    const std::vector<DiskTemplate>& templates = Templates();
    const DiskTemplate* disk_template = &templates[in.U8() % templates.size()];
    const std::vector<uint8_t>& original = CachedTemplateImage(*disk_template);
    input->previous_template = input->disk_template;
    std::swap(input->previous_changed, input->changed);
    input->changed.clear();
    std::vector<uint8_t>& image = input->image;
    if (input->previous_template == disk_template) {
        // Back to the template where the previous input changed it.
        image.resize(original.size(), 0);
        for (const ByteRange& range : input->previous_changed) {
            const uint64_t end = std::min<uint64_t>(range.end, original.size());
            if (range.begin < end)
                std::memcpy(image.data() + range.begin, original.data() + range.begin, end - range.begin);
        }
    } else {
        image.assign(original.begin(), original.end());
    }
    // From here on image.size() never exceeds image_size: patches and hold stop there, and a cut
    // shortens both. StoreOpenImage relies on this.
    uint64_t& image_size = input->image_size;
    image_size = original.size();
    input->disk_template = disk_template;
    input->flags = in.U8();
    input->io.clear();
    while (!in.Empty()) {
        const uint8_t op = in.U8();
        const uint8_t kind = op & 7;
        if (kind <= 4) {
            const Area area = static_cast<Area>((op >> 3) % kAreaCount);
            // The offset, count and bytes are consumed before the tests that skip a patch, so that
            // the next operation starts at the right byte.
            const uint32_t offset = in.U32();
            size_t n = 0;
            const uint8_t* bytes = in.Take(in.U8(), &n);
            AreaPlace place = disk_template->areas[area];
            if (area == kWholeFile) place = {0, image_size};
            // An empty area, like the blank template's payload, would make the modulo below divide
            // by zero.
            if (place.length == 0) continue;
            // Only the start is kept inside the area: with a length of 4096, offset 5000 becomes
            // 904, but bytes that run past the area's end land in what follows.
            const uint64_t at = place.offset + offset % place.length;
            if (at >= image_size) continue;
            n = std::min<size_t>(n, image_size - at);
            if (at + n > image.size()) image.resize(at + n, 0);
            std::memcpy(image.data() + at, bytes, n);
            input->changed.push_back({at, at + n});
        } else if (kind == kOpRead || kind == kOpWrite) {
            // Braces evaluate their members from left to right, which fixes the read order as
            // mode, where, sectors.
            DiskIo io{kind == kOpWrite, in.U8(), in.U32(), in.U8()};
            if (input->io.size() < kMaxIo) input->io.push_back(io);
        } else {
            const uint8_t v = in.U8();
            uint64_t new_size;
            if (v < 128) {
                new_size = uint64_t{v} * kMiB;
            } else {
                // v = 128 takes off 512 bytes and v = 200 takes off 73 * 512 = 37376. A file
                // smaller than that becomes empty instead of wrapping to a huge size.
                const uint64_t less = uint64_t{v - 127u} * 512;
                new_size = image_size > less ? image_size - less : 0;
            }
            new_size = std::min(new_size, kMaxImageSize);
            // A cut loses template bytes, a growth adds zeros: both differ,
            // but past the template's end a growth only adds what the
            // template has there too (nothing), and StoreOpenImage cuts the
            // file to the template's size before it grows it.
            if (new_size < image_size)
                input->changed.push_back({new_size, image_size});
            else
                input->changed.push_back({image_size, std::max<uint64_t>(image_size,
                                                                         std::min(new_size, original.size()))});
            // Only a cut touches the vector, and it must drop the bytes at once: after a cut to 1
            // MiB and a growth to 4 MiB, the upper 3 MiB have to read as zeros, not as the old
            // content.
            if (new_size < image.size()) image.resize(new_size);
            image_size = new_size;
        }
    }
    if (input->flags & kFlagFixChecksums) {
        const uint64_t log = disk_template->areas[kLogArea].offset;
        // The checksums cover the headers, the region tables and the log
        // entries of the first two slots as far as they reach: those bytes
        // are held, so that they are checked as in the whole image.
        const auto hold = [&](uint64_t end) {
            end = std::min(end, image_size);
            if (image.size() < end) image.resize(end, 0);
        };
        hold(std::max<uint64_t>(qv::kRegionTable2Offset + qv::kRegionTableSize, log + 2 * kLogSlot));
        // An entry may be longer than its slot; unless its whole length is held, FixLogChecksums
        // takes it for one that passes the end and skips it.
        for (uint64_t at : {log, log + kLogSlot})
            if (at + 12 <= image.size()) hold(at + Le32At(image, at + 8));
        FixChecksums(&image, log);
        for (uint64_t at : {uint64_t{qv::kHeader1Offset}, uint64_t{qv::kHeader2Offset},
                            uint64_t{qv::kRegionTable1Offset}, uint64_t{qv::kRegionTable2Offset},
                            log, log + kLogSlot})
            input->changed.push_back({at + qv::kChecksumOffset, at + qv::kChecksumOffset + 4});
    }
}

// Sets `stored` but never clears it: a caller that lets the file change by other means must clear
// it before the next call, or those bytes could stay.
void StoreOpenImage(const char* path, OpenInput* input) {
    const std::vector<uint8_t>& image = input->image;
    const uint64_t image_size = input->image_size;
    if (!input->stored || input->previous_template != input->disk_template) {
        StoreMemoryFile(path, image);
        if (!qv::OsMemoryFileResize(path, image_size))
            FuzzFail("memory file %s cannot hold %llu bytes", path, static_cast<unsigned long long>(image_size));
        input->stored = true;
        return;
    }
    // Past the template's end the image holds zeros but for this input's
    // patches: cutting the file there and growing it again makes those
    // zeros at no cost (the memory file keeps a grown tail unwritten), so
    // only ranges inside the template and this input's own need copying.
    const uint64_t template_size = input->disk_template->size;
    uint64_t size = 0;
    if (!qv::OsMemoryFileSize(path, &size)) FuzzFail("memory file %s is gone", path);
    if (!qv::OsMemoryFileResize(path, std::min(size, template_size)) ||
        !qv::OsMemoryFileResize(path, image_size))
        FuzzFail("memory file %s cannot hold %llu bytes", path, static_cast<unsigned long long>(image_size));
    static const std::vector<uint8_t> zeros(1 << 16, 0);
    const uint64_t held = image.size();
    // If the previous input cut a 4 MiB template to 1 MiB, growing the file back leaves zeros in
    // the upper 3 MiB; its range [1 MiB, 4 MiB) then brings the template's bytes back from the
    // image.
    for (const std::vector<ByteRange>* ranges : {&input->previous_changed, &input->changed}) {
        const uint64_t limit = ranges == &input->changed ? image_size : std::min(image_size, template_size);
        for (const ByteRange& range : *ranges) {
            const uint64_t end = std::min<uint64_t>(range.end, limit);
            // The held bytes from the image; behind them zeros, which the
            // file already has past the template's end.
            const uint64_t copied = std::min(end, held);
            if (range.begin < copied &&
                !qv::OsMemoryFileWrite(path, range.begin, image.data() + range.begin, copied - range.begin))
                FuzzFail("memory file %s cannot be written", path);
            // Inside the template the file may still hold old bytes. When one input cuts a 4 MiB
            // template to 1 MiB and grows it again, the vector holds 1 MiB while the file keeps
            // the upper 3 MiB, which this loop overwrites with zeros.
            for (uint64_t at = std::max(range.begin, held); at < std::min(end, template_size);) {
                const uint64_t n = std::min<uint64_t>(zeros.size(), std::min(end, template_size) - at);
                if (!qv::OsMemoryFileWrite(path, at, zeros.data(), n))
                    FuzzFail("memory file %s cannot be written", path);
                at += n;
            }
        }
    }
    // QV_FUZZ_CHECK_STORE=1: compare the whole file (a check of this
    // function, too slow for fuzzing).
    static const bool check = std::getenv("QV_FUZZ_CHECK_STORE") != nullptr;
    if (check) {
        // One byte more than expected, so that a file that is too long shows up in `done`.
        std::vector<uint8_t> file(image_size + 1);
        uint64_t done = 0;
        std::vector<uint8_t> whole = image;
        whole.resize(image_size, 0);
        if (!qv::OsMemoryFileRead(path, 0, file.data(), file.size(), &done) || done != image_size ||
            (image_size != 0 && std::memcmp(file.data(), whole.data(), image_size) != 0))
            FuzzFail("the stored file differs from the image");
    }
}

// On a 4 MiB disk with 512-byte sectors, mode 1 with 8 sectors and where = 0 gives offset 4190208
// and length 4096, ending at the disk's end; mode 0x81 gives 4190209 and 4095. The arithmetic is
// unsigned, so a transfer larger than the disk wraps to a huge offset.
IoRange IoRangeOf(const DiskIo& io, uint64_t sector_size, uint64_t disk_size, uint64_t block_size) {
    uint64_t length = (io.sectors == 0 ? 256 : io.sectors) * sector_size;
    if (io.mode & 0x80) length -= 1;
    uint64_t offset = 0;
    switch (io.mode & 3) {
        case 0: offset = uint64_t{io.where} * sector_size; break;
        case 1: offset = disk_size - length - uint64_t{io.where} * sector_size; break;
        case 2: offset = io.where; break;
        default:
            // where = 1 with the middle bits zero starts one sector before block 1, so two sectors
            // cross the boundary; where = 0 wraps to just below 2^64.
            offset = uint64_t{io.where} * block_size + ((io.mode >> 2) & 31) * sector_size -
                     sector_size;
            break;
    }
    return {offset, length};
}

}  // namespace qvfuzz
