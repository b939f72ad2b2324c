#include "ranges.h"

#include <algorithm>

namespace qvtool {
namespace {

struct Span {
    uint64_t start;
    uint64_t end;
};

// The parts of `span` that none of the sorted, disjoint `covered` spans hold.
void Subtract(const Span& span, const std::vector<Span>& covered, std::vector<Span>& out) {
    uint64_t at = span.start;
    auto it = std::lower_bound(covered.begin(), covered.end(), span.start,
                               [](const Span& c, uint64_t value) { return c.end <= value; });
    for (; it != covered.end() && it->start < span.end; ++it) {
        if (it->start > at) out.push_back({at, it->start});
        at = std::max(at, it->end);
    }
    if (at < span.end) out.push_back({at, span.end});
}

std::vector<Span> Union(const std::vector<Span>& a, const std::vector<Span>& b) {
    std::vector<Span> all(a);
    all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end(), [](const Span& x, const Span& y) { return x.start < y.start; });
    std::vector<Span> joined;
    for (const Span& span : all) {
        if (!joined.empty() && span.start <= joined.back().end)
            joined.back().end = std::max(joined.back().end, span.end);
        else
            joined.push_back(span);
    }
    return joined;
}

}  // namespace

std::vector<Extent> LevelExtents(const DiskDump& level, size_t depth, uint64_t virtual_size) {
    std::vector<Extent> extents;
    for (const DumpedBlock& block : level.blocks) {
        const uint64_t start = BlockIndex(level, block) * level.block_size;
        if (start >= virtual_size) continue;
        const uint64_t length = std::min<uint64_t>(level.block_size, virtual_size - start);
        if (!extents.empty() && extents.back().start + extents.back().length == start)
            extents.back().length += length;
        else
            extents.push_back({start, length, depth});
    }
    return extents;
}

std::vector<Extent> ChainExtents(const DiskDescription& description) {
    const uint64_t virtual_size = description.disk().virtual_disk_size;
    std::vector<Extent> result;
    std::vector<Span> covered;
    for (size_t depth = 0; depth < description.levels.size(); ++depth) {
        std::vector<Span> fresh;
        for (const Extent& extent :
             LevelExtents(*description.levels[depth].dump, depth, virtual_size))
            Subtract({extent.start, extent.start + extent.length}, covered, fresh);
        for (const Span& span : fresh) result.push_back({span.start, span.end - span.start, depth});
        covered = Union(covered, fresh);
    }
    std::sort(result.begin(), result.end(),
              [](const Extent& x, const Extent& y) { return x.start < y.start; });
    std::vector<Extent> joined;
    for (const Extent& extent : result) {
        if (!joined.empty() && joined.back().depth == extent.depth &&
            joined.back().start + joined.back().length == extent.start)
            joined.back().length += extent.length;
        else
            joined.push_back(extent);
    }
    return joined;
}

}  // namespace qvtool
