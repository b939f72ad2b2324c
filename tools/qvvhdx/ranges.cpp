/*
 * Lists the runs of a virtual disk by querying the library piece by piece, then reduces them to
 * those that do not read as zeros. ChainExtents gets the disk's size, has DiskExtents collect its
 * runs, and filters and joins the result.
 */
#include "ranges.h"

#include "library.h"
#include "options.h"

namespace qvtool {

std::vector<Extent> DiskExtents(QvVhdxDisk* disk, uint64_t offset, uint64_t length,
                                const std::string& path) {
    std::vector<Extent> runs;
    std::vector<QvVhdxExtent> room(4096);
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end;) {
        QvVhdxExtentList list{};
        list.size = sizeof list;
        list.extents = room.data();
        list.capacity = static_cast<uint32_t>(room.size());
        Check(QvVhdxGetExtents(disk, at, end - at, &list),
              "cannot list the ranges of '" + path + "' from offset " + std::to_string(at));
        // Each answer must move forward and stay inside the request, or the loop could repeat
        // forever or run past the end.
        if (list.next_offset <= at || list.next_offset > end)
            throw Failure("the library listed no progress in the ranges of '" + path + "'");
        for (uint32_t i = 0; i < list.count; ++i)
            runs.push_back({room[i].offset, room[i].length, room[i].depth, room[i].source});
        at = list.next_offset;
    }
    return runs;
}

std::vector<Extent> ChainExtents(QvVhdxDisk* disk, const std::string& path) {
    QvVhdxSizes sizes{};
    Check(QvVhdxGetSize(disk, &sizes), "cannot get the size of '" + path + "'");
    std::vector<Extent> held;
    if (sizes.sector_count == 0) return held;
    for (const Extent& run : DiskExtents(disk, 0, sizes.sector_size * sizes.sector_count, path)) {
        if (run.source == QVVHDX_EXTENT_ZERO) continue;
        // Only depth and adjacency count, so a joined run keeps the source of its first part. Runs
        // 0+4096 and 4096+4096 of one depth become 0+8192; a zero run skipped between two others
        // leaves a gap that keeps them apart.
        if (!held.empty() && held.back().depth == run.depth &&
            held.back().start + held.back().length == run.start)
            held.back().length += run.length;
        else
            held.push_back(run);
    }
    return held;
}

}  // namespace qvtool
