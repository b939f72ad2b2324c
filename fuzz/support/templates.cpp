/*
 * Builds the template disks that fuzz inputs start from, and writes inputs in the format that
 * DecodeOpenInput reads. Each template comes from a VhdxBuilder, which FromBuilder turns into a
 * size, the non-zero runs and a table of areas that patches use as their coordinates. Templates
 * and ParentTemplate build their disks on the first call and then hand out the same objects.
 * OpenInputWriter appends to one byte vector, so its calls must come in the order in which the
 * operations are to apply.
 */
#include "support/templates.h"

#include <algorithm>

#include "support/vhdx_builder.h"

namespace qvfuzz {
namespace {

using qvtest::kMiB;
using qvtest::VhdxBuilder;

constexpr uint64_t kKiB = 1024;
// Goes both into the parent disk and into the differencing template's locator; the two must agree
// for the parent to match its child.
constexpr qv::Guid kParentDataWriteGuid = qvtest::GuidOf("3e9a61c4-0b7d-4f25-8c1e-5a2b9d07f364");

// A few distinct bytes at both ends of a block, zeros between, so that a read
// shows which block and which end it reached while the template stays small.
std::vector<uint8_t> BlockContent(uint32_t block_size, uint8_t tag) {
    // Tag 0x10 gives 10 11 .. 2F at the start and, read backwards from the last byte, EF EE .. D0
    // at the end. The block needs at least 64 bytes for the two ends to stay apart.
    std::vector<uint8_t> content(block_size, 0);
    for (uint32_t i = 0; i < 32; ++i) {
        content[i] = static_cast<uint8_t>(tag + i);
        content[block_size - 1 - i] = static_cast<uint8_t>(~(tag + i));
    }
    return content;
}

// Block 0 gets tag 0x10 and block 7 gets 0x80. The tag is one byte, so it repeats after 16 blocks.
void AllocateTagged(VhdxBuilder* builder, uint64_t block, uint32_t state = qv::kPayloadBlockFullyPresent) {
    builder->AllocateBlock(block, BlockContent(builder->geometry().block_size,
                                               static_cast<uint8_t>(0x10 * (block + 1))),
                           state);
}

DiskTemplate FromBuilder(const std::string& name, VhdxBuilder& builder) {
    DiskTemplate disk;
    disk.name = name;
    const std::vector<uint8_t> image = builder.Build();
    disk.size = image.size();
    disk.runs = NonZeroRuns(image);
    const qvtest::Layout& layout = builder.layout();
    disk.areas[kIdentifier] = {0, 64 * kKiB};
    disk.areas[kHeader1] = {qv::kHeader1Offset, qv::kHeaderSize};
    disk.areas[kHeader2] = {qv::kHeader2Offset, qv::kHeaderSize};
    disk.areas[kRegionTable1] = {qv::kRegionTable1Offset, qv::kRegionTableSize};
    disk.areas[kRegionTable2] = {qv::kRegionTable2Offset, qv::kRegionTableSize};
    disk.areas[kLogArea] = {layout.log_offset, layout.log_length};
    disk.areas[kMetadataTable] = {layout.metadata_offset, 64 * kKiB};
    // The items take what the table's 64 KiB leave of the metadata region, so the region must be
    // at least that long or the subtraction wraps.
    disk.areas[kMetadataItems] = {layout.metadata_offset + 64 * kKiB,
                                  layout.metadata_length - 64 * kKiB};
    disk.areas[kBatArea] = {layout.bat_offset, builder.BatLength()};
    const uint64_t payload = builder.PayloadStart();
    // A length of zero makes the decoder skip patches to this area.
    disk.areas[kPayload] = {payload, disk.size > payload ? disk.size - payload : 0};
    disk.areas[kWholeFile] = {0, disk.size};
    return disk;
}

// Only even blocks are present here, while the differencing template holds 1 and 2: block 1 is in
// the child alone, 2 in both, 0, 4 and 6 in the parent alone, and 3, 5 and 7 in neither.
VhdxBuilder ParentBuilder() {
    VhdxBuilder builder;
    builder.SetDataWriteGuid(kParentDataWriteGuid);
    for (uint64_t block = 0; block < 8; block += 2) AllocateTagged(&builder, block);
    return builder;
}

// The position in the vector is the number an input uses. With seven templates, byte 7 picks the
// first; an eighth would change that, and one inserted in the middle would renumber those behind
// it, so stored inputs would mean other disks.
std::vector<DiskTemplate> MakeTemplates() {
    std::vector<DiskTemplate> templates;

    {  // Every block state once: present, partial, zero, unmapped, undefined, absent.
        VhdxBuilder builder;
        AllocateTagged(&builder, 0);
        AllocateTagged(&builder, 2);
        AllocateTagged(&builder, 7);
        AllocateTagged(&builder, 6, qv::kPayloadBlockPartiallyPresent);
        builder.SetBatEntry(3, qv::kPayloadBlockUnmapped, 0);
        builder.SetBatEntry(4, qv::kPayloadBlockZero, 0);
        builder.SetBatEntry(5, qv::kPayloadBlockUndefined, 0);
        templates.push_back(FromBuilder("dynamic", builder));
    }
    {  // A fixed disk: every block present, blocks kept allocated.
        VhdxBuilder builder;
        builder.geometry().leave_blocks_allocated = true;
        for (uint64_t block = 0; block < 8; ++block) AllocateTagged(&builder, block);
        templates.push_back(FromBuilder("fixed", builder));
    }
    {  // 4 KiB sectors, 2 MiB blocks, and a log with an entry in each checked slot.
        VhdxBuilder builder;
        builder.geometry().virtual_disk_size = 16 * kMiB;
        builder.geometry().block_size = 2 * kMiB;
        builder.geometry().logical_sector_size = 4096;
        builder.geometry().physical_sector_size = 4096;
        builder.SetLogGuid(qvtest::kSampleLogGuid);
        qvtest::LogEntry first;
        first.sequence_number = 7;
        first.flushed_file_offset = 5 * kMiB;
        first.last_file_offset = 6 * kMiB;
        first.descriptors.push_back({"desc", {}, 3 * kMiB, std::nullopt});
        first.descriptors.push_back({"zero", {}, 4 * kMiB, std::nullopt});
        builder.log_entry(0) = first;
        qvtest::LogEntry second;
        // Follows the first entry's 7; VHDX log entries of one sequence count up by one.
        second.sequence_number = 8;
        second.descriptors.push_back({"desc", {}, 2 * kMiB, std::nullopt});
        builder.log_entry(1) = second;
        AllocateTagged(&builder, 1);
        AllocateTagged(&builder, 7);
        templates.push_back(FromBuilder("log-4k", builder));
    }
    {  // A disk with the library's own plugin item and its signature.
        VhdxBuilder builder;
        builder.identifier().signature = "vhdx.kel";
        builder.geometry().virtual_disk_size = 4 * kMiB;
        builder.geometry().leave_blocks_allocated = true;
        qvtest::PluginItem plugin;
        plugin.virtual_disk_size = 4 * kMiB;
        plugin.mbr_gpt_size = 17 * kKiB;
        plugin.gpt_trailer_length = 16 * kKiB;
        // The trailer starts at 4177920, and its 16 KiB end exactly at the end of the disk.
        plugin.gpt_trailer_disk_offset = 4 * kMiB - 16 * kKiB;
        plugin.max_metadata = 4096;
        qvtest::PluginVolume first;
        first.volume_size = 2 * kMiB;
        first.volume_offset = 1 * kMiB;
        first.cb_password = 8;
        first.image_file_list = u"C:\\images\\first.img";
        qvtest::PluginVolume second;
        second.volume_size = -1;
        second.volume_offset = 3 * kMiB;
        second.image_file_list = u"second \u00e9\u4e2d.img";
        plugin.volumes = {first, second};
        builder.AddPluginItem(plugin);
        for (uint64_t block = 0; block < 4; ++block) AllocateTagged(&builder, block);
        templates.push_back(FromBuilder("plugin", builder));
    }
    {  // A differencing disk whose locator names the parent's memory file.
        VhdxBuilder builder;
        builder.geometry().has_parent = true;
        const std::string parent_path = kParentPath;
        builder.AddParentLocator(qvtest::MakeParentLocator(
            kParentDataWriteGuid, std::u16string(parent_path.begin(), parent_path.end()), u"",
            u""));
        AllocateTagged(&builder, 1);
        AllocateTagged(&builder, 2);
        templates.push_back(FromBuilder("differencing", builder));
    }
    {  // 256 MiB blocks: a BAT with a sector bitmap entry behind every 16
       // payload entries; two blocks point into the file's own regions.
        VhdxBuilder builder;
        // 64 GiB in 256 MiB blocks makes 256 payload entries. With a bitmap entry behind every 16,
        // BAT index 16 is the first bitmap entry and index 18 is payload block 17.
        builder.geometry().virtual_disk_size = 64ull << 30;
        builder.geometry().block_size = 256 * kMiB;
        builder.SetBatEntry(0, qv::kPayloadBlockFullyPresent, 1 * kMiB);
        builder.SetBatEntry(18, qv::kPayloadBlockFullyPresent, 3 * kMiB);
        builder.SetBatEntry(16, qv::kPayloadBlockFullyPresent, 2 * kMiB);
        templates.push_back(FromBuilder("large-blocks", builder));
    }
    {  // Blank: zeros in the default layout.
        VhdxBuilder builder;
        // The built disk serves only for its area places; the size, the runs and the two areas
        // that depend on the size are then replaced.
        DiskTemplate blank = FromBuilder("blank", builder);
        blank.size = 4 * kMiB;
        blank.runs.clear();
        blank.areas[kPayload] = {4 * kMiB, 0};
        blank.areas[kWholeFile] = {0, blank.size};
        templates.push_back(blank);
    }
    return templates;
}

}  // namespace

std::vector<Run> NonZeroRuns(const std::vector<uint8_t>& image) {
    constexpr size_t kGap = 16;
    std::vector<Run> runs;
    const size_t n = image.size();
    for (size_t i = 0; i < n;) {
        if (image[i] == 0) {
            ++i;
            continue;
        }
        size_t last = i;  // the last non-zero byte of the run
        // A non-zero byte 16 places after the last one, with 15 zeros between, still joins the
        // run; at 17 places a new run starts.
        for (size_t j = i + 1; j < n && j - last <= kGap; ++j)
            if (image[j] != 0) last = j;
        runs.push_back({i, std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(i),
                                                image.begin() + static_cast<std::ptrdiff_t>(last + 1))});
        i = last + 1;
    }
    return runs;
}

// The vector is const and static, so its elements never move: OpenInput and CachedTemplateImage
// tell templates apart by address.
const std::vector<DiskTemplate>& Templates() {
    static const std::vector<DiskTemplate> templates = MakeTemplates();
    return templates;
}

const DiskTemplate& ParentTemplate() {
    static const DiskTemplate parent = [] {
        VhdxBuilder builder = ParentBuilder();
        return FromBuilder("parent", builder);
    }();
    return parent;
}

// The count field is one byte, so 600 bytes become patches of 255, 255 and 90 at offset, offset +
// 255 and offset + 510. Empty data writes nothing. The decoder takes each offset modulo the area's
// length, so data must fit in the area or later pieces wrap to its start.
OpenInputWriter& OpenInputWriter::Patch(Area area, uint32_t offset,
                                        const std::vector<uint8_t>& data) {
    for (size_t done = 0; done < data.size();) {
        const size_t n = std::min<size_t>(255, data.size() - done);
        bytes_.push_back(static_cast<uint8_t>(kOpPatch | area << 3));
        Put32(offset + static_cast<uint32_t>(done));
        bytes_.push_back(static_cast<uint8_t>(n));
        bytes_.insert(bytes_.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                      data.begin() + static_cast<std::ptrdiff_t>(done + n));
        done += n;
    }
    return *this;
}

OpenInputWriter& OpenInputWriter::Read(uint8_t mode, uint32_t where, uint8_t sectors) {
    bytes_.push_back(kOpRead);
    bytes_.push_back(mode);
    Put32(where);
    bytes_.push_back(sectors);
    return *this;
}

OpenInputWriter& OpenInputWriter::Write(uint8_t mode, uint32_t where, uint8_t sectors) {
    bytes_.push_back(kOpWrite);
    bytes_.push_back(mode);
    Put32(where);
    bytes_.push_back(sectors);
    return *this;
}

OpenInputWriter& OpenInputWriter::ResizeMiB(uint8_t mib) {
    bytes_.push_back(kOpResize);
    // The mask keeps the value in the decoder's MiB range: 130 becomes 2 MiB, where the bare byte
    // would mean a small cut.
    bytes_.push_back(mib & 0x7F);
    return *this;
}

// The resize comes first because kWholeFile offsets are taken modulo the current size. The size
// must be whole MiB, at most 32, as the division drops any remainder and the decoder caps the
// rest. Gaps between runs keep the template's bytes, hence zeros on the blank one.
OpenInputWriter& OpenInputWriter::WholeFile(uint64_t size, const std::vector<Run>& runs) {
    ResizeMiB(static_cast<uint8_t>(size / kMiB));
    for (const Run& run : runs) Patch(kWholeFile, static_cast<uint32_t>(run.offset), run.bytes);
    return *this;
}

void OpenInputWriter::Put32(uint32_t value) {
    // Lowest byte first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace qvfuzz
