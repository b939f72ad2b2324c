// qvvhdx merge CHILD: writes every range that a differencing disk decides
// itself (its blocks, and the blocks it reads as zeros) into its parent, so
// that the parent then reads as the child did. The child is not changed.
//
// While the child is open, the library holds its parent open read-only,
// which keeps a read-write open of the parent out; and once the parent has
// changed, the child no longer matches it and does not open again. So the
// child's ranges are first copied into a spool file beside it, the child
// closed, and the spool then written into the parent, which is flushed at
// least every GiB and every few seconds. A merge that was stopped leaves the
// spool behind; run again, it finishes from the spool.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "library.h"
#include "ranges.h"

namespace qvtool {
namespace {

constexpr uint64_t kChunk = uint64_t{64} << 20;
constexpr uint64_t kFlushBytes = uint64_t{1} << 30;
constexpr auto kFlushInterval = std::chrono::seconds(3);

const char kHelp[] =
    "Usage: qvvhdx merge CHILD\n"
    "Writes every block that the differencing disk CHILD holds (and the ranges it reads\n"
    "as zeros over its parent's data) into its parent, which is opened read-write for\n"
    "it (it must be writable). Afterwards the parent reads as the child did. The child\n"
    "file is left as it was; since its parent changed, the child (and any other child\n"
    "of that parent) may no longer match it.\n"
    "\n"
    "The child's ranges are first copied into CHILD.merge, beside it, and removed when\n"
    "the merge is done; a merge that was stopped is finished by running it again.\n"
    "\n"
    "Space: the merge needs room for CHILD.merge (about the data the child holds) beside\n"
    "the child, and for the parent's growth (one parent block for every block the child\n"
    "writes that the parent does not hold yet) beside the parent; it is refused before\n"
    "anything changes when there is less. Once the parent has changed, CHILD.merge holds\n"
    "the only copy of what the parent still lacks: never delete it, run the merge again.\n"
    "\n"
    "  -q, --quiet    print nothing on success\n"
    "  -v, --verbose  show the library's warnings\n"
    "\n"
    "Example:\n"
    "  qvvhdx merge child.vhdx\n";

// The spool: a header, the parent's path, a table of ranges, then the data
// of the data ranges in table order. The magic is written last, so a spool
// whose copy did not finish is never taken.
constexpr char kMagic[8] = {'Q', 'V', 'M', 'E', 'R', 'G', 'E', '1'};
constexpr char kUnfinished[8] = {'Q', 'V', 'M', 'E', 'R', 'G', 'E', '0'};

struct SpoolHeader {
    char magic[8];
    uint64_t virtual_size;
    uint64_t blocks;        // the child's own blocks, for the report
    uint64_t range_count;
    uint64_t path_length;   // bytes of the parent's path, after the header
};

struct SpoolRange {
    uint64_t offset;
    uint64_t length;
    uint64_t zeros;  // 1: the range reads as zeros, no data follows for it
};

struct Spool {
    std::string parent_path;
    uint64_t virtual_size = 0;
    uint64_t blocks = 0;
    std::vector<SpoolRange> ranges;
    uint64_t data_start = 0;
};

uint64_t DataBytes(const std::vector<SpoolRange>& ranges) {
    uint64_t total = 0;
    for (const SpoolRange& range : ranges)
        if (!range.zeros) total += range.length;
    return total;
}

// Bytes of the spool file for these ranges.
uint64_t SpoolBytes(const Spool& spool) {
    return sizeof(SpoolHeader) + spool.parent_path.size() + spool.ranges.size() * sizeof(SpoolRange) +
           DataBytes(spool.ranges);
}

// The child's own ranges, as the spool lists them.
Spool ChildRanges(QvVhdxDisk* child, const DiskDescription& description, const std::string& child_path) {
    Spool spool;
    spool.parent_path = description.levels[1].path;
    spool.virtual_size = description.disk().virtual_disk_size;
    spool.blocks = description.disk().allocated_blocks;
    for (const Extent& run : DiskExtents(child, 0, spool.virtual_size, child_path)) {
        if (run.depth != 0) continue;
        spool.ranges.push_back({run.start, run.length, run.source == QVVHDX_EXTENT_ZERO ? 1u : 0u});
    }
    return spool;
}

// Bytes the parent's file may grow by: a whole block for each of its blocks
// that a range of the spool touches and that it does not hold itself.
uint64_t ParentGrowth(const Spool& spool, const DiskLevel& parent_level, Messages& messages) {
    const uint64_t block = parent_level.block_size;
    if (block == 0 || spool.ranges.empty()) return 0;
    DiskHandle parent = OpenDisk(spool.parent_path, OpenOptions{}, messages);
    uint64_t growth = 0;
    uint64_t last_counted = ~uint64_t{0};
    for (const SpoolRange& range : spool.ranges) {
        for (const Extent& run : DiskExtents(parent.get(), range.offset, range.length, spool.parent_path)) {
            if (run.depth == 0 && run.source == QVVHDX_EXTENT_DATA) continue;
            for (uint64_t b = run.start / block; b <= (run.start + run.length - 1) / block; ++b) {
                if (b == last_counted) continue;
                growth += block;
                last_counted = b;
            }
        }
    }
    return growth;
}

std::filesystem::path FolderOf(const std::string& path) {
    const std::filesystem::path folder = FsPath(path).parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

std::string MiBText(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

// Refuses the merge before anything changes when the spool and the parent's
// growth do not fit the free space of their file systems (one sum when both
// lie on the same one). An unfinished spool left behind is replaced, so its
// bytes count as free.
void RequireSpace(const Spool& spool, uint64_t growth, const std::string& spool_path) {
    std::error_code error;
    const std::filesystem::space_info spool_space =
        std::filesystem::space(FolderOf(spool_path), error);
    if (error) return;  // nothing known to refuse on
    const std::filesystem::space_info parent_space =
        std::filesystem::space(FolderOf(spool.parent_path), error);
    if (error) return;
    uint64_t reusable = 0;
    if (std::filesystem::is_regular_file(FsPath(spool_path), error))
        reusable = std::filesystem::file_size(FsPath(spool_path), error);
    if (error) reusable = 0;
    const uint64_t spool_bytes = SpoolBytes(spool);
    const bool same = spool_space.capacity == parent_space.capacity &&
                      spool_space.available == parent_space.available &&
                      spool_space.free == parent_space.free;
    auto refuse = [&](uint64_t needed, uint64_t available, const std::string& where) {
        throw Failure("not enough free space for the merge" + where + ": it needs " + MiBText(needed) +
                      " (" + MiBText(spool_bytes) + " for '" + spool_path + "' and up to " +
                      MiBText(growth) + " for the parent's growth), " + MiBText(available) +
                      " are free; nothing was changed");
    };
    if (same) {
        const uint64_t available = spool_space.available + reusable;
        if (spool_bytes + growth > available) refuse(spool_bytes + growth, available, "");
        return;
    }
    if (spool_bytes > spool_space.available + reusable)
        refuse(spool_bytes, spool_space.available + reusable, " beside the child");
    if (growth > parent_space.available) refuse(growth, parent_space.available, " beside the parent");
}

// Copies the child's own ranges into the spool file.
void WriteSpool(QvVhdxDisk* child, Spool& spool, const std::string& child_path,
                const std::string& spool_path) {
    File file = File::Open(spool_path, File::Mode::kCreate);
    SpoolHeader header{};
    std::memcpy(header.magic, kUnfinished, sizeof header.magic);
    header.virtual_size = spool.virtual_size;
    header.blocks = spool.blocks;
    header.range_count = spool.ranges.size();
    header.path_length = spool.parent_path.size();
    file.WriteAt(&header, sizeof header, 0);
    file.WriteAt(spool.parent_path.data(), spool.parent_path.size(), sizeof header);
    const uint64_t table = sizeof header + spool.parent_path.size();
    if (!spool.ranges.empty())
        file.WriteAt(spool.ranges.data(), spool.ranges.size() * sizeof(SpoolRange), table);
    spool.data_start = table + spool.ranges.size() * sizeof(SpoolRange);
    std::vector<unsigned char> buffer;
    uint64_t at = spool.data_start;
    for (const SpoolRange& range : spool.ranges) {
        if (range.zeros) continue;
        for (uint64_t done = 0; done < range.length;) {
            const uint64_t n = std::min(kChunk, range.length - done);
            buffer.resize(static_cast<size_t>(n));
            ReadSectors(child, buffer.data(), range.offset + done, n, child_path);
            file.WriteAt(buffer.data(), buffer.size(), at);
            at += n;
            done += n;
        }
    }
    // The data is durable before the magic can be, and the magic before the
    // parent changes: a power cut during the merge then finds either no
    // finished spool (the parent untouched) or one that finishes it.
    file.Sync();
    file.WriteAt(kMagic, sizeof kMagic, 0);
    file.Sync();
}

// A finished spool, or nothing when there is none (or an unfinished one).
bool ReadSpool(const std::string& spool_path, Spool* spool) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(FsPath(spool_path), error)) return false;
    File file = File::Open(spool_path, File::Mode::kRead);
    SpoolHeader header{};
    if (file.ReadAt(&header, sizeof header, 0) != sizeof header ||
        std::memcmp(header.magic, kMagic, sizeof kMagic) != 0)
        return false;
    const uint64_t size = file.Size();
    if (header.path_length > size || header.range_count > size / sizeof(SpoolRange))
        throw Failure("the spool '" + spool_path + "' is damaged");
    spool->parent_path.assign(static_cast<size_t>(header.path_length), '\0');
    file.ReadAt(spool->parent_path.data(), spool->parent_path.size(), sizeof header);
    spool->ranges.resize(static_cast<size_t>(header.range_count));
    const uint64_t table = sizeof header + header.path_length;
    const size_t table_bytes = spool->ranges.size() * sizeof(SpoolRange);
    if (file.ReadAt(spool->ranges.data(), table_bytes, table) != table_bytes)
        throw Failure("the spool '" + spool_path + "' is damaged");
    spool->virtual_size = header.virtual_size;
    spool->blocks = header.blocks;
    spool->data_start = table + table_bytes;
    if (size - spool->data_start < DataBytes(spool->ranges) && spool->data_start <= size)
        throw Failure("the spool '" + spool_path + "' is shorter than its table says");
    return true;
}

// Writes the spool into the parent, flushing as it goes; *changed is set
// before the parent's first change.
void ApplySpool(const Spool& spool, const std::string& spool_path, Messages& messages, bool* changed) {
    const std::string& parent_path = spool.parent_path;
    if (WithoutWritePermission(parent_path))
        throw Failure("the parent '" + parent_path + "' is read-only");
    DiskHandle parent = OpenDisk(parent_path, OpenOptions{false, false}, messages);
    const DiskSize size = SizeOf(parent.get(), parent_path);
    if (spool.virtual_size > size.bytes)
        throw Failure("the parent '" + parent_path + "' is smaller than its child");
    File file = File::Open(spool_path, File::Mode::kRead);
    std::vector<unsigned char> buffer;
    uint64_t at = spool.data_start;
    uint64_t unflushed = 0;
    auto last_flush = std::chrono::steady_clock::now();
    auto maybe_flush = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (unflushed < kFlushBytes && now - last_flush < kFlushInterval) return;
        FlushDisk(parent.get(), parent_path);
        unflushed = 0;
        last_flush = now;
    };
    for (const SpoolRange& range : spool.ranges) {
        *changed = true;
        if (range.zeros) {
            ZeroSectors(parent.get(), range.offset, range.length, parent_path);
            unflushed += range.length;
            maybe_flush();
            continue;
        }
        for (uint64_t done = 0; done < range.length;) {
            const uint64_t n = std::min(kChunk, range.length - done);
            buffer.resize(static_cast<size_t>(n));
            if (file.ReadAt(buffer.data(), buffer.size(), at) != buffer.size())
                throw Failure("the spool '" + spool_path + "' ends early");
            WriteSectors(parent.get(), buffer.data(), range.offset + done, n, parent_path);
            at += n;
            done += n;
            unflushed += n;
            maybe_flush();
        }
    }
    FlushDisk(parent.get(), parent_path);
}

int Run(const ParsedArgs& args) {
    RequireOperands(args, 1, "CHILD");
    const std::string& child_path = args.operands[0];
    const std::string spool_path = child_path + ".merge";
    Messages messages(args.Has("verbose"));

    Spool spool;
    bool resumed = false;
    {
        DiskHandle child;
        DiskDescription description;
        try {
            description = DescribeDisk(child_path, messages, &child);
        } catch (const Failure&) {
            // The parent of a merge that was stopped has changed already, so
            // the child no longer opens: what the spool holds finishes it.
            if (!ReadSpool(spool_path, &spool)) throw;
            resumed = true;
        }
        if (!resumed) {
            if (description.disk().disk_type != QVVHDX_DISK_DIFFERENCING || description.levels.size() < 2)
                throw Failure("'" + child_path + "' is not a differencing disk");
            const std::string& parent_path = description.levels[1].path;
            if (WithoutWritePermission(parent_path))
                throw Failure("the parent '" + parent_path + "' is read-only");
            spool = ChildRanges(child.get(), description, child_path);
            RequireSpace(spool, ParentGrowth(spool, description.levels[1], messages), spool_path);
            try {
                WriteSpool(child.get(), spool, child_path, spool_path);
            } catch (const Failure&) {
                // The parent is untouched and the child still whole: an
                // unfinished spool is only in the way.
                std::error_code error;
                std::filesystem::remove(FsPath(spool_path), error);
                throw;
            }
        }
    }
    bool changed = resumed;
    try {
        ApplySpool(spool, spool_path, messages, &changed);
    } catch (const Failure& failure) {
        if (!changed) throw;
        throw Failure(std::string(failure.what()) + "\nthe merge stopped after the parent '" +
                      spool.parent_path + "' changed: '" + spool_path +
                      "' holds the only copy of the child's data the parent lacks; do not delete "
                      "it, and run 'qvvhdx merge " + child_path + "' again to finish (the child "
                      "itself no longer opens)");
    }
    std::error_code error;
    std::filesystem::remove(FsPath(spool_path), error);

    if (!args.Has("quiet")) {
        std::printf("Merged %llu block%s (%llu bytes) of '%s' into '%s'%s\n",
                    static_cast<unsigned long long>(spool.blocks), spool.blocks == 1 ? "" : "s",
                    static_cast<unsigned long long>(DataBytes(spool.ranges)), child_path.c_str(),
                    spool.parent_path.c_str(), resumed ? " (finished from the spool)" : "");
        if (!spool.ranges.empty())
            std::printf("'%s' and any other child of '%s' no longer match their parent: it was "
                        "changed\n",
                        child_path.c_str(), spool.parent_path.c_str());
    }
    return 0;
}

}  // namespace

CommandDef MergeCommand() {
    return {"merge", "write a differencing disk's blocks into its parent", kHelp,
            {{"quiet", 'q', false}, {"verbose", 'v', false}}, &Run};
}

}  // namespace qvtool
