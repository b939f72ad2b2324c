// qvvhdx check: what the open does not look at. The open accepts a block
// table whose entries point anywhere; check reads the table itself from the
// file (read-only) and looks for blocks outside the file, on the header area
// or a region, or on top of one another, and for sector bitmap entries that
// are set although this library never uses sector bitmaps.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "library.h"
#include "text.h"

namespace qvtool {
namespace {

const char kHelp[] =
    "Usage: qvvhdx check FILE\n"
    "Opens the disk read-only and checks its block table: every present block lies\n"
    "inside the file, on none of the header area, log, metadata and block table\n"
    "regions, and on no other block; the sector bitmap entries are 0; no block has a\n"
    "state this library cannot read; the file is long enough for its last block.\n"
    "Prints each problem. Space of the file that no entry references (left by a\n"
    "session that ended before it wrote its block table, or by discarded blocks) is\n"
    "shown as a finding; it is no problem, and so is a log whose updates a writer\n"
    "left unapplied. For a dynamic or differencing disk, check also says how many\n"
    "bytes 'qvvhdx compact' would give back. Never writes.\n"
    "\n"
    "Exit status: 0 no problems, 1 the disk cannot be opened, 3 problems found.\n"
    "\n"
    "  -v, --verbose  show the library's warnings\n"
    "\n"
    "Example:\n"
    "  qvvhdx check disk.vhdx\n";

constexpr uint64_t kOffsetMask = ~uint64_t{0xFFFFF};
constexpr unsigned kStateFullyPresent = 6;
constexpr unsigned kStatePartiallyPresent = 7;

constexpr uint64_t kHeaderAreaSize = uint64_t{1} << 20;
constexpr uint64_t kSectorBitmapSize = uint64_t{1} << 20;

struct Region {
    const char* name;
    uint64_t offset;
    uint64_t length;
    bool is_bat;
};

struct PlacedBlock {
    uint64_t index;
    uint64_t offset;
};

int Run(const ParsedArgs& args) {
    RequireOperands(args, 1, "FILE");
    const std::string& path = args.operands[0];
    Messages messages(args.Has("verbose"));
    const DiskDescription description = DescribeDisk(path, messages);
    const DiskLevel& disk = description.disk();

    File file = File::Open(path, File::Mode::kRead);
    const uint64_t file_size = file.Size();
    std::vector<uint64_t> bat(disk.bat_length / 8);
    if (file.ReadAt(bat.data(), bat.size() * 8, disk.bat_offset) != bat.size() * 8)
        throw Failure("cannot read the block table of '" + path + "': the file is too short");
    for (uint64_t& entry : bat) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
        entry = value;
    }

    // A read-only handle applies a log that a writer left in memory only;
    // the table read here is the file's own, as it stands before that log.
    if (disk.log_pending)
        std::printf("finding: the log of '%s' holds updates its writer left unapplied (it stopped "
                    "before it finished); the block table is checked as the file holds it, "
                    "before them. Any command that opens the disk for writing applies them.\n",
                    path.c_str());

    std::vector<std::string> problems;
    auto problem = [&](const std::string& text) {
        problems.push_back(text);
        std::printf("%s\n", text.c_str());
    };

    const uint64_t ratio = disk.block_size ? (uint64_t{1} << 23) * disk.logical_sector_size / disk.block_size : 0;
    const uint64_t blocks = disk.block_count;
    const bool has_parent = disk.disk_type == QVVHDX_DISK_DIFFERENCING;
    // The structures that no block may cover. The regions may lie in any
    // order (and blocks between or before them), so each one is looked at.
    const Region regions[] = {
        {"header area", 0, kHeaderAreaSize, false},
        {"log region", disk.log_offset, disk.log_length, false},
        {"metadata region", disk.metadata_offset, disk.metadata_length, false},
        {"block table region", disk.bat_offset, disk.bat_length, true},
    };
    std::vector<PlacedBlock> placed;
    std::vector<PlacedBlock> kept;
    for (uint64_t i = 0; i < blocks; ++i) {
        const uint64_t index = ratio ? i + i / ratio : i;
        const std::string name = "block " + std::to_string(i);
        if (index >= bat.size()) {
            problem(name + ": its entry " + std::to_string(index) +
                    " lies past the end of the block table");
            break;
        }
        const uint64_t entry = bat[index];
        const unsigned state = static_cast<unsigned>(entry & 7);
        if (state == 4 || state == 5) {
            problem(name + ": undefined state " + std::to_string(state));
            continue;
        }
        // A discarded block may keep its place for the next write to take.
        if ((state == 1 || state == 3) && (entry & kOffsetMask) != 0)
            kept.push_back({i, entry & kOffsetMask});
        if (state != kStateFullyPresent && state != kStatePartiallyPresent) continue;
        if (state == kStatePartiallyPresent) {
            // Its sectors come from this file or the parent as the chunk's
            // sector bitmap says; without either there is nothing to read.
            const uint64_t bitmap_index = ratio ? i / ratio * (ratio + 1) + ratio : bat.size();
            if (!has_parent)
                problem(name + ": partially present in a disk without a parent");
            else if (bitmap_index >= bat.size() || (bat[bitmap_index] & 7) != kStateFullyPresent)
                problem(name + ": partially present, but its sector bitmap entry " +
                        std::to_string(bitmap_index) + " is not present");
        }
        const uint64_t offset = entry & kOffsetMask;
        if (offset >= file_size) {
            problem(name + ": file offset " + Hex(offset) + " lies outside the file (size " +
                    Hex(file_size) + ")");
            continue;
        }
        const uint64_t block_end = offset + disk.block_size;
        for (const Region& region : regions) {
            if (region.length == 0 || offset >= region.offset + region.length ||
                block_end <= region.offset)
                continue;
            if (region.is_bat)
                problem(name + ": file offset " + Hex(offset) +
                        " lies before the end of the block table region (" +
                        Hex(region.offset + region.length) + ")");
            else
                problem(name + ": file offset " + Hex(offset) + " lies on the " + region.name +
                        " (" + Hex(region.offset) + " to " + Hex(region.offset + region.length) +
                        ")");
        }
        if (offset + disk.block_size > file_size)
            problem(name + ": the file ends at " + Hex(file_size) + ", inside the block at " +
                    Hex(offset) + " (it needs " + Hex(offset + disk.block_size) + ")");
        placed.push_back({i, offset});
    }

    std::sort(placed.begin(), placed.end(), [](const PlacedBlock& a, const PlacedBlock& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.index < b.index;
    });
    // All blocks have the same length, so in offset order each one can only
    // overlap the one before it (or several, which then overlap in a row).
    for (size_t k = 1; k < placed.size(); ++k) {
        const PlacedBlock& before = placed[k - 1];
        if (placed[k].offset < before.offset + disk.block_size)
            problem("block " + std::to_string(placed[k].index) + " at file offset " +
                    Hex(placed[k].offset) + " overlaps block " + std::to_string(before.index) +
                    " at " + Hex(before.offset));
    }

    if (ratio && blocks) {
        // The entries the geometry uses: a differencing disk's table ends
        // with a sector bitmap entry, the others with the last block's entry.
        const uint64_t used = has_parent ? (blocks + ratio - 1) / ratio * (ratio + 1)
                                              : blocks + (blocks - 1) / ratio;
        const uint64_t end = std::min<uint64_t>(used, bat.size());
        for (uint64_t index = ratio; index < end; index += ratio + 1) {
            const uint64_t entry = bat[index];
            if (entry == 0) continue;
            // A differencing disk may hold a sector bitmap (state 6) for its
            // partially present blocks: 1 MiB inside the file, on none of
            // its structures. Every other disk keeps these entries 0.
            const std::string what = "sector bitmap entry " + std::to_string(index) + " is " + Hex(entry);
            if (!has_parent || (entry & 7) != kStateFullyPresent) {
                problem(what + ", not 0");
                continue;
            }
            const uint64_t offset = entry & kOffsetMask;
            if (offset < kHeaderAreaSize || offset > file_size ||
                file_size - offset < kSectorBitmapSize) {
                problem(what + ": its bitmap lies outside the file (size " + Hex(file_size) + ")");
                continue;
            }
            for (const Region& region : regions)
                if (region.length != 0 && offset < region.offset + region.length &&
                    region.offset < offset + kSectorBitmapSize)
                    problem(what + ": its bitmap lies on the " + region.name);
        }
    }

    // Space of the file that nothing references: a session that grew the
    // file for new blocks and ended before it wrote its table leaves it, so
    // does a discarded block of a differencing disk, and other writers may
    // align their first block further out. It costs room, not data, so it
    // is a finding and not a problem.
    std::vector<std::pair<uint64_t, uint64_t>> used;
    for (const Region& region : regions)
        if (region.length) used.push_back({region.offset, region.offset + region.length});
    for (const PlacedBlock& block : placed) used.push_back({block.offset, block.offset + disk.block_size});
    for (const PlacedBlock& block : kept) used.push_back({block.offset, block.offset + disk.block_size});
    if (ratio)
        for (uint64_t index = ratio; index < bat.size(); index += ratio + 1)
            if ((bat[index] & 7) == kStateFullyPresent && (bat[index] & kOffsetMask) != 0)
                used.push_back({bat[index] & kOffsetMask, (bat[index] & kOffsetMask) + kHeaderAreaSize});
    std::sort(used.begin(), used.end());
    uint64_t reached = 0;
    uint64_t unreferenced = 0;
    auto gap = [&](uint64_t start, uint64_t end) {
        if (end <= start) return;
        unreferenced += end - start;
        std::printf("finding: %s bytes at file offset %s to %s are referenced by no block table entry\n",
                    std::to_string(end - start).c_str(), Hex(start).c_str(), Hex(end).c_str());
    };
    for (const auto& [start, end] : used) {
        if (start >= file_size) break;
        gap(reached, start);
        reached = std::max(reached, std::min(end, file_size));
    }
    gap(reached, file_size);
    if (unreferenced)
        std::printf("%s bytes of '%s' are unused space (left by a session that ended before it "
                    "wrote its block table, by discarded blocks, or as padding by the file's "
                    "writer); they hold no data of the disk.\n",
                    std::to_string(unreferenced).c_str(), path.c_str());

    // What a compaction would give back: the space above and the places
    // discarded blocks keep, once the blocks above them moved down. A fixed
    // disk keeps its full size; a table with problems is not compacted.
    // The figure is a finding too: when it cannot be had (the disk became
    // busy, memory ran out), check says nothing about it.
    if (problems.empty() && disk.disk_type != QVVHDX_DISK_FIXED) {
        QvVhdxOpenParams open{};
        open.size = sizeof open;
        open.read_only = 1;
        QvVhdxDisk* raw = nullptr;
        const QvVhdxStatus opened = QvVhdxOpen(path.c_str(), &open, &raw);
        DiskHandle handle(raw);
        QvVhdxCompactParams dry{};
        dry.size = sizeof dry;
        dry.flags = QVVHDX_COMPACT_DRY_RUN;
        if (opened.code == QVVHDX_OK && QvVhdxCompact(handle.get(), &dry).code == QVVHDX_OK &&
            dry.file_size_after < dry.file_size_before) {
            const uint64_t back = dry.file_size_before - dry.file_size_after;
            std::printf("finding: %s bytes (%s) of '%s' can be given back; run 'qvvhdx compact %s' "
                        "(with --zeros to free blocks that hold only zeros too)\n",
                        std::to_string(back).c_str(), HumanSize(back).c_str(), path.c_str(), path.c_str());
        }
    }

    if (problems.empty()) {
        std::printf("No problems were found on '%s'.\n", path.c_str());
        return 0;
    }
    std::printf("%zu problem%s found on '%s'.\n", problems.size(), problems.size() == 1 ? " was" : "s were",
                path.c_str());
    return 3;
}

}  // namespace

CommandDef CheckCommand() {
    return {"check", "check a disk's block table (read-only)", kHelp,
            {{"verbose", 'v', false}}, &Run};
}

}  // namespace qvtool
