// qvvhdx map: the allocated ranges of the virtual disk, and for a chain the
// level that holds each.
#include <cstdio>

#include "commands.h"
#include "cut_short.h"
#include "library.h"
#include "ranges.h"
#include "text.h"

namespace qvtool {
namespace {

// Shows which file of a chain supplies each allocated range of the virtual disk. Run opens the
// disk through DescribeDisk, which yields both the list of levels and an open handle, and has
// ChainExtents collect the ranges through that handle. The depth of a range is then the index of
// its level, which is how a range gets its file name in both the JSON and the table.
const char kHelp[] =
    "Usage: qvvhdx map [--output human|json] [--parent P] FILE\n"
    "Lists the ranges of the virtual disk that are allocated, in the disk itself or\n"
    "in a parent, with the depth in the chain (0 the disk itself, 1 its parent, ...)\n"
    "and the file that holds them. Ranges not listed read as zeros. The disk is opened\n"
    "read-only.\n"
    "\n"
    "      --output FORMAT  human (the default) or json\n"
    "      --parent P       the parent of a differencing FILE (a path or an NBD URI)\n"
    "                       in place of the one its parent locator names\n"
    "  -v, --verbose        show the library's warnings\n"
    "\n"
    "Example:\n"
    "  qvvhdx map child.vhdx\n";

int Run(const ParsedArgs& args) {
    RequireOperands(args, 1, "FILE");
    const std::string output = ChoiceOption(args, "output", {"human", "json"}).value_or("human");
    const std::string& path = args.operands[0];
    Messages messages(args.Has("verbose"));
    // Has to stay open past DescribeDisk, since ChainExtents queries the disk through it.
    DiskHandle disk;
    // The false stands where info passes its force-share choice: map has no such option.
    const DiskDescription description = DescribeDisk(path, messages, &disk, false, ParentOption(args));
    WarnOfBlocksPastTheEnd(description);
    const std::vector<Extent> extents = ChainExtents(disk.get(), path);

    if (output == "json") {
        JsonWriter json;
        // A disk with no allocated ranges still gives a valid, empty array; the table form then
        // prints its heading alone.
        json.BeginArray();
        for (const Extent& extent : extents) {
            json.BeginObject();
            json.Key("start"), json.Number(extent.start);
            json.Key("length"), json.Number(extent.length);
            json.Key("depth"), json.Number(extent.depth);
            // The depth is used as an index without a check, so the extents and the levels must
            // describe the same chain. That is why both come from the one open above.
            json.Key("filename"), json.String(description.levels[extent.depth].path);
            json.EndObject();
        }
        json.EndArray();
        std::fputs(json.Text().c_str(), stdout);
        return 0;
    }
    // The widths here and in the row format below must stay equal or the columns drift apart. The
    // file name comes last and unpadded because a path can have any length.
    std::printf("%-20s%-20s%-7s%s\n", "Offset", "Length", "Depth", "File");
    for (const Extent& extent : extents)
        std::printf("%-20s%-20s%-7zu%s\n", Hex(extent.start).c_str(), Hex(extent.length).c_str(),
                    extent.depth, description.levels[extent.depth].path.c_str());
    return 0;
}

}  // namespace

// Both option values are optional: without "output" Run falls back to the table form.
CommandDef MapCommand() {
    return {"map", "list the allocated ranges of a disk and its chain", kHelp,
            {{"output", 0, true}, {"parent", 0, true}, {"verbose", 'v', false}}, &Run};
}

}  // namespace qvtool
