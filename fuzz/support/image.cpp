#include "support/image.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "format/structures.h"
#include "support/fuzz_support.h"

namespace qvfuzz {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint32_t kLogSlot = 4096;
constexpr uint32_t kLogEntrySignature = 0x65676F6Cu;  // "loge"

uint32_t Le32At(const std::vector<uint8_t>& image, uint64_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | image[offset + static_cast<uint64_t>(i)];
    return value;
}

}  // namespace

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
    input->previous_size = input->image.size();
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
    input->disk_template = disk_template;
    input->flags = in.U8();
    input->io.clear();
    while (!in.Empty()) {
        const uint8_t op = in.U8();
        const uint8_t kind = op & 7;
        if (kind <= 4) {
            const Area area = static_cast<Area>((op >> 3) % kAreaCount);
            const uint32_t offset = in.U32();
            size_t n = 0;
            const uint8_t* bytes = in.Take(in.U8(), &n);
            AreaPlace place = disk_template->areas[area];
            if (area == kWholeFile) place = {0, image.size()};
            if (place.length == 0) continue;
            const uint64_t at = place.offset + offset % place.length;
            if (at >= image.size()) continue;
            n = std::min<size_t>(n, image.size() - at);
            std::memcpy(image.data() + at, bytes, n);
            input->changed.push_back({at, at + n});
        } else if (kind == kOpRead || kind == kOpWrite) {
            DiskIo io{kind == kOpWrite, in.U8(), in.U32(), in.U8()};
            if (input->io.size() < kMaxIo) input->io.push_back(io);
        } else {
            const uint8_t v = in.U8();
            uint64_t new_size;
            if (v < 128) {
                new_size = uint64_t{v} * kMiB;
            } else {
                const uint64_t less = uint64_t{v - 127u} * 512;
                new_size = image.size() > less ? image.size() - less : 0;
            }
            new_size = std::min(new_size, kMaxImageSize);
            // A cut loses template bytes, a growth adds zeros: both differ.
            input->changed.push_back({std::min<uint64_t>(new_size, image.size()),
                                      std::max<uint64_t>(new_size, image.size())});
            image.resize(new_size, 0);
        }
    }
    if (input->flags & kFlagFixChecksums) {
        const uint64_t log = disk_template->areas[kLogArea].offset;
        FixChecksums(&image, log);
        for (uint64_t at : {uint64_t{qv::kHeader1Offset}, uint64_t{qv::kHeader2Offset},
                            uint64_t{qv::kRegionTable1Offset}, uint64_t{qv::kRegionTable2Offset},
                            log, log + kLogSlot})
            input->changed.push_back({at + qv::kChecksumOffset, at + qv::kChecksumOffset + 4});
    }
}

namespace {

// What each descriptor's file holds as far as StoreImage knows: a copy of the
// last image stored, until the file is changed behind its back.
struct StoredFile {
    int fd = -1;
    bool known = false;
    std::vector<uint8_t> bytes;
};

StoredFile& StoredFor(int fd) {
    static StoredFile files[4];
    for (StoredFile& file : files)
        if (file.fd == fd) return file;
    for (StoredFile& file : files)
        if (file.fd == -1) {
            file.fd = fd;
            return file;
        }
    FuzzFail("too many stored files");
}

void WritePage(int fd, const uint8_t* bytes, size_t n, size_t at) {
    if (pwrite(fd, bytes, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
        FuzzFail("pwrite failed: %s", std::strerror(errno));
}

}  // namespace

void StoreImage(int fd, const std::vector<uint8_t>& image) {
    constexpr size_t kPage = 4096;
    static const uint8_t zeros[kPage] = {};
    StoredFile& stored = StoredFor(fd);
    if (!stored.known) {
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(image.size())) != 0)
            FuzzFail("ftruncate failed: %s", std::strerror(errno));
        for (size_t at = 0; at < image.size(); at += kPage) {
            const size_t n = std::min(kPage, image.size() - at);
            if (std::memcmp(image.data() + at, zeros, n) != 0) WritePage(fd, image.data() + at, n, at);
        }
    } else {
        // Only the pages that differ from what the file holds; a shrink
        // drops the tail, a growth reads as zeros until written.
        if (ftruncate(fd, static_cast<off_t>(image.size())) != 0)
            FuzzFail("ftruncate failed: %s", std::strerror(errno));
        const size_t common = std::min(image.size(), stored.bytes.size());
        for (size_t at = 0; at < image.size(); at += kPage) {
            const size_t n = std::min(kPage, image.size() - at);
            const uint8_t* old_bytes = at + n <= common ? stored.bytes.data() + at : nullptr;
            if (old_bytes != nullptr) {
                if (std::memcmp(image.data() + at, old_bytes, n) != 0)
                    WritePage(fd, image.data() + at, n, at);
            } else if (at < common || std::memcmp(image.data() + at, zeros, n) != 0) {
                WritePage(fd, image.data() + at, n, at);
            }
        }
    }
    stored.bytes.assign(image.begin(), image.end());
    stored.known = true;
}

void ForgetStoredImage(int fd) { StoredFor(fd).known = false; }

void StoreOpenImage(int fd, OpenInput* input) {
    constexpr size_t kPage = 4096;
    static const uint8_t zeros[kPage] = {};
    StoredFile& stored = StoredFor(fd);
    const std::vector<uint8_t>& image = input->image;
    if (!stored.known || input->previous_template != input->disk_template) {
        stored.known = false;
        StoreImage(fd, image);
        stored.bytes.clear();  // StoreOpenImage keeps no copy
        return;
    }
    if (ftruncate(fd, static_cast<off_t>(image.size())) != 0)
        FuzzFail("ftruncate failed: %s", std::strerror(errno));
    // Bytes past the previous size read as zeros now.
    const uint64_t kept = std::min<uint64_t>(input->previous_size, image.size());
    for (const std::vector<ByteRange>* ranges : {&input->previous_changed, &input->changed}) {
        for (const ByteRange& range : *ranges) {
            const uint64_t end = std::min<uint64_t>(range.end, image.size());
            for (uint64_t at = range.begin / kPage * kPage; at < end; at += kPage) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(kPage, image.size() - at));
                if (at >= kept && std::memcmp(image.data() + at, zeros, n) == 0) continue;
                WritePage(fd, image.data() + at, n, at);
            }
        }
    }
    stored.known = true;
    // QV_FUZZ_CHECK_STORE=1: read the file back and compare (a check of
    // this function, far too slow for fuzzing).
    static const bool check = std::getenv("QV_FUZZ_CHECK_STORE") != nullptr;
    if (check) {
        std::vector<uint8_t> back(image.size() + 1);
        const ssize_t n = pread(fd, back.data(), back.size(), 0);
        if (n != static_cast<ssize_t>(image.size()) ||
            std::memcmp(back.data(), image.data(), image.size()) != 0)
            FuzzFail("the stored file differs from the image");
    }
}

IoRange IoRangeOf(const DiskIo& io, uint64_t sector_size, uint64_t disk_size, uint64_t block_size) {
    uint64_t length = (io.sectors == 0 ? 256 : io.sectors) * sector_size;
    if (io.mode & 0x80) length -= 1;
    uint64_t offset = 0;
    switch (io.mode & 3) {
        case 0: offset = uint64_t{io.where} * sector_size; break;
        case 1: offset = disk_size - length - uint64_t{io.where} * sector_size; break;
        case 2: offset = io.where; break;
        default:
            offset = uint64_t{io.where} * block_size + ((io.mode >> 2) & 31) * sector_size -
                     sector_size;
            break;
    }
    return {offset, length};
}

}  // namespace qvfuzz
