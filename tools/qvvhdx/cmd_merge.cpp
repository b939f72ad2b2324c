// qvvhdx merge CHILD: writes every block that a differencing disk holds into
// its parent, so that the parent then reads as the child did. The child is
// not changed.
//
// While the child is open, the library holds its parent open read-only,
// which keeps a read-write open of the parent out; and once the parent is
// written it has a new identity, which the child no longer matches. The
// child's blocks are therefore all read first (held in memory, or in a spool
// file when they are many), then the parent is opened read-write once and
// written. Afterwards the child, and every other child of that parent, is
// refused as no longer matching its parent.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "library.h"
#include "ranges.h"

namespace qvtool {
namespace {

constexpr uint64_t kBatchBytes = uint64_t{256} << 20;

const char kHelp[] =
    "Usage: qvvhdx merge CHILD\n"
    "Writes every block that the differencing disk CHILD holds into its parent, which\n"
    "is opened read-write for it (it must be writable). Afterwards the parent reads as\n"
    "the child did. The child's file is left as it was, but the parent now has a new\n"
    "identity, so the child (and any other child of that parent) no longer opens over it.\n"
    "\n"
    "  -q, --quiet    print nothing on success\n"
    "  -v, --verbose  show the library's warnings\n"
    "\n"
    "Example:\n"
    "  qvvhdx merge child.vhdx\n";

// Calls visit(first, last, bytes) for each run of pieces [first, last) that
// fits into one batch.
template <typename Visit>
void ForEachBatch(const std::vector<Extent>& pieces, Visit visit) {
    for (size_t first = 0; first < pieces.size();) {
        size_t last = first;
        uint64_t bytes = 0;
        while (last < pieces.size() && bytes + pieces[last].length <= kBatchBytes)
            bytes += pieces[last++].length;
        visit(first, last, bytes);
        first = last;
    }
}

// A scratch file that is removed when the merge ends, however it ends.
struct Spool {
    Spool(std::string spool_path, bool wanted) : path(std::move(spool_path)) {
        if (wanted) file.emplace(File::Open(path, File::Mode::kCreate));
    }
    ~Spool() {
        if (!file) return;
        file.reset();
        std::error_code ignored;
        std::filesystem::remove(FsPath(path), ignored);
    }
    std::string path;
    std::optional<File> file;
};

int Run(const ParsedArgs& args) {
    RequireOperands(args, 1, "CHILD");
    const std::string& child_path = args.operands[0];
    Messages messages(args.Has("verbose"));

    const DiskDescription description = DescribeDisk(child_path, messages);
    const DiskDump& child = description.disk();
    if (!child.has_parent || description.levels.size() < 2)
        throw Failure("'" + child_path + "' is not a differencing disk");
    const std::string parent_path = description.levels[1].path;
    if (parent_path.empty()) throw Failure("cannot find the parent of '" + child_path + "'");
    if (WithoutWritePermission(parent_path))
        throw Failure("the parent '" + parent_path + "' is read-only");

    // The child's own blocks, cut into pieces no longer than a batch.
    std::vector<Extent> pieces;
    uint64_t total = 0;
    for (const Extent& extent : LevelExtents(child, 0, child.virtual_disk_size)) {
        for (uint64_t at = 0; at < extent.length; at += kBatchBytes) {
            const uint64_t length = std::min(kBatchBytes, extent.length - at);
            pieces.push_back({extent.start + at, length, 0});
            total += length;
        }
    }

    // The first write gives the parent a new identity, after which the
    // child no longer opens over it: every block is read from the child
    // before the parent is opened for writing. What does not fit into one
    // batch waits in a spool file beside the parent.
    std::vector<unsigned char> buffer;
    Spool spool(parent_path + ".merge-spool", total > kBatchBytes);
    {
        DiskHandle disk = OpenDisk(child_path, OpenOptions{true, false}, messages);
        uint64_t spooled = 0;
        ForEachBatch(pieces, [&](size_t first, size_t last, uint64_t bytes) {
            buffer.resize(static_cast<size_t>(bytes));
            uint64_t at = 0;
            for (size_t k = first; k < last; at += pieces[k].length, ++k)
                ReadSectors(disk.get(), buffer.data() + at, pieces[k].start, pieces[k].length,
                            child_path);
            if (spool.file) spool.file->WriteAt(buffer.data(), buffer.size(), spooled);
            spooled += bytes;
        });
    }
    {
        DiskHandle disk = OpenDisk(parent_path, OpenOptions{false, false}, messages);
        const DiskSize size = SizeOf(disk.get(), parent_path);
        uint64_t spooled = 0;
        ForEachBatch(pieces, [&](size_t first, size_t last, uint64_t bytes) {
            if (spool.file) {
                buffer.resize(static_cast<size_t>(bytes));
                if (spool.file->ReadAt(buffer.data(), buffer.size(), spooled) != buffer.size())
                    throw Failure("the spool file '" + spool.path + "' is shorter than written");
            }
            spooled += bytes;
            uint64_t at = 0;
            for (size_t k = first; k < last; at += pieces[k].length, ++k) {
                if (pieces[k].start + pieces[k].length > size.bytes)
                    throw Failure("the parent '" + parent_path + "' is smaller than its child");
                WriteSectors(disk.get(), buffer.data() + at, pieces[k].start, pieces[k].length,
                             parent_path);
            }
        });
        FlushDisk(disk.get(), parent_path);
    }

    if (!args.Has("quiet"))
        std::printf("Merged %zu block%s (%llu bytes) of '%s' into '%s'\n", child.blocks.size(),
                    child.blocks.size() == 1 ? "" : "s", static_cast<unsigned long long>(total),
                    child_path.c_str(), parent_path.c_str());
    if (!args.Has("quiet") && !pieces.empty())
        std::printf("'%s' and any other child of '%s' no longer match their parent: it was "
                    "changed\n",
                    child_path.c_str(), parent_path.c_str());
    return 0;
}

}  // namespace

CommandDef MergeCommand() {
    return {"merge", "write a differencing disk's blocks into its parent", kHelp,
            {{"quiet", 'q', false}, {"verbose", 'v', false}}, &Run};
}

}  // namespace qvtool
