// qvvhdx info and qvvhdx dump: what a disk and its chain are, as the
// library describes a read-only open, and the library's structure dump.
#include <cstdio>

#include "commands.h"
#include "cut_short.h"
#include "library.h"
#include "text.h"

namespace qvtool {
namespace {

// Implements two commands that look at a disk without changing it. RunInfo opens the disk through
// DescribeDisk, keeps the handle for one more query, the smallest safe size, and then renders the
// same figures as either JSON or text. RunDump has no report of its own: it switches on the dump
// echo in Messages and opens the disk, and the lines come out during that open. InfoCommand and
// DumpCommand connect the two to their names, help texts and options.
const char kInfoHelp[] =
    "Usage: qvvhdx info [--output human|json] [--parent P] FILE\n"
    "Shows the disk's type, virtual size, block size, sector sizes, file size and\n"
    "allocated blocks, and for a differencing disk each level of its parent chain with\n"
    "the path at which it was found and its identity (DataWriteGuid). Also the\n"
    "smallest safe size: the size 'qvvhdx resize --shrink' keeps everything at (the\n"
    "end of the last partition, or of the last sector holding data on a disk without\n"
    "a partition table). The disk is opened read-only.\n"
    "\n"
    "      --output FORMAT  human (the default) or json\n"
    "      --parent P       the parent of a differencing FILE (a path or an NBD URI)\n"
    "                       in place of the one its parent locator names\n"
    "  -U, --force-share    open without the locks, so that a disk another program\n"
    "                       holds open can be read; what is shown may then be\n"
    "                       inconsistent\n"
    "  -v, --verbose        show the library's warnings\n"
    "\n"
    "Example:\n"
    "  qvvhdx info --output json child.vhdx\n";

const char kDumpHelp[] =
    "Usage: qvvhdx dump FILE\n"
    "Prints the library's structure dump of the disk, line for line: headers, region\n"
    "table, log, metadata, parent chain and the allocated blocks. The disk is opened\n"
    "read-only; a disk that fails to open is dumped up to the failure.\n"
    "\n"
    "  -v, --verbose  show the library's warnings\n"
    "\n"
    "Example:\n"
    "  qvvhdx dump disk.vhdx\n";

// Used by the text report alone; the JSON report gives sizes as plain numbers of bytes.
std::string SizeText(uint64_t bytes) {
    return HumanSize(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

// Gathers every figure before writing any of the report to stdout, so a disk that cannot be
// described leaves no half-written JSON or text there.
int RunInfo(const ParsedArgs& args) {
    RequireOperands(args, 1, "FILE");
    const std::string output = ChoiceOption(args, "output", {"human", "json"}).value_or("human");
    const std::string& path = args.operands[0];

    Messages messages(args.Has("verbose"));
    const bool force_share = args.Has("force-share");
    // Comes before the open, so the user sees the caution even when the open then fails.
    if (force_share)
        PrintError("warning: '" + path + "' is opened without locks: another program may be "
                   "writing to it, so what is shown may be inconsistent");
    // Filled by DescribeDisk and kept for QvVhdxGetMinimumSize, which needs the disk still open.
    // Being declared after messages, it is destroyed before it, so the log receiver outlives the
    // open disk.
    DiskHandle handle;
    const DiskDescription description = DescribeDisk(path, messages, &handle, force_share, ParentOption(args));
    const DiskLevel& disk = description.disk();
    WarnOfBlocksPastTheEnd(description);
    // Zeroed because partitioning and gpt_backup_misplaced are read below even when the query
    // fails; without this they could be indeterminate.
    QvVhdxMinimumSize minimum{};
    minimum.size = sizeof minimum;
    // The smallest safe size reads the disk's data; a disk that cannot be
    // read through (a file cut short, named by the warning above) is still
    // described, with that figure unknown.
    messages.Hold();
    // The result code is compared directly instead of going through an error that ends the
    // command: a failure here costs one figure, not the whole report.
    const bool minimum_known = QvVhdxGetMinimumSize(handle.get(), &minimum).code == 0;
    // Runs on success and failure alike, so the hold covers this one query and later messages are
    // not affected by it.
    messages.Drop();
    // Any value other than GPT and MBR is shown as "none", so a new partitioning kind needs its
    // own case here.
    const char* partitioning = minimum.partitioning == QVVHDX_PARTITIONS_GPT   ? "gpt"
                               : minimum.partitioning == QVVHDX_PARTITIONS_MBR ? "mbr"
                                                                               : "none";
    // Counts whole blocks of this disk alone, not of its parents, however little of a block was
    // written: 3 blocks of 32M give 100,663,296 bytes.
    const uint64_t allocated_bytes = disk.allocated_blocks * disk.block_size;

    // This branch returns by itself, so the text report further down never mixes with the JSON.
    if (output == "json") {
        JsonWriter json;
        json.BeginObject();
        // The comma operator keeps a key and its value in one statement; the key has to be written
        // first, and exactly one value has to follow it.
        json.Key("filename"), json.String(path);
        json.Key("format"), json.String("vhdx");
        json.Key("type"), json.String(disk.Type());
        json.Key("virtual-size"), json.Number(disk.virtual_disk_size);
        json.Key("block-size"), json.Number(disk.block_size);
        json.Key("logical-sector-size"), json.Number(disk.logical_sector_size);
        json.Key("physical-sector-size"), json.Number(disk.physical_sector_size);
        json.Key("file-size"), json.Number(disk.file_size);
        json.Key("total-blocks"), json.Number(disk.block_count);
        json.Key("allocated-blocks"), json.Number(disk.allocated_blocks);
        json.Key("allocated-bytes"), json.Number(allocated_bytes);
        json.Key("identity"), json.String(GuidText(disk.data_write_guid));
        // The key is present in both cases, with null for an unknown size, so a reader of the JSON
        // can tell "unknown" from a real number without testing for a missing key.
        json.Key("minimum-size");
        if (minimum_known)
            json.Number(minimum.minimum_size);
        else
            json.Null();
        json.Key("partition-table"), json.String(partitioning);
        json.Key("gpt-backup-misplaced"), json.Bool(minimum.gpt_backup_misplaced != 0);
        json.Key("file-identity"), json.String(GuidText(disk.file_write_guid));
        json.Key("chain");
        json.BeginArray();
        // Starts at 1 because the outer object already describes the disk itself. A child with a
        // parent and a grandparent gives entries 1 and 2; a disk without a parent gives an empty
        // array.
        for (size_t depth = 1; depth < description.levels.size(); ++depth) {
            const DiskLevel& level = description.levels[depth];
            const DiskLevel& above = description.levels[depth - 1];
            json.BeginObject();
            json.Key("depth"), json.Number(depth);
            json.Key("filename"), json.String(level.path);
            json.Key("type"), json.String(level.Type());
            json.Key("identity"), json.String(GuidText(level.data_write_guid));
            // Taken from the level above, as the link is recorded in the child: for depth 1 it
            // comes from levels[0]. Set beside this level's own identity, it lets a reader see
            // whether the two still match.
            json.Key("linkage"), json.String(GuidText(above.parent_linkage));
            json.Key("virtual-size"), json.Number(level.virtual_disk_size);
            json.Key("block-size"), json.Number(level.block_size);
            json.Key("file-size"), json.Number(level.file_size);
            json.Key("allocated-blocks"), json.Number(level.allocated_blocks);
            json.EndObject();
        }
        json.EndArray();
        json.EndObject();
        // The document is built in memory and written in one go once its last bracket is closed.
        std::fputs(json.Text().c_str(), stdout);
        return 0;
    }

    std::printf("image: %s\n", path.c_str());
    std::printf("type: %s\n", disk.Type().c_str());
    std::printf("virtual size: %s\n", SizeText(disk.virtual_disk_size).c_str());
    std::printf("block size: %s\n", SizeText(disk.block_size).c_str());
    std::printf("logical sector size: %u\n", disk.logical_sector_size);
    std::printf("physical sector size: %u\n", disk.physical_sector_size);
    std::printf("file size: %s\n", SizeText(disk.file_size).c_str());
    // The casts make the arguments match %llu on platforms where uint64_t is unsigned long.
    std::printf("allocated blocks: %llu of %llu\n",
                static_cast<unsigned long long>(disk.allocated_blocks),
                static_cast<unsigned long long>(disk.block_count));
    std::printf("allocated bytes: %s\n", SizeText(allocated_bytes).c_str());
    std::printf("identity: %s\n", GuidText(disk.data_write_guid).c_str());
    // The temporary string behind c_str() lives until the end of the whole printf statement, so
    // the pointer is valid while it prints. Moving the choice into a separate const char* variable
    // would leave it dangling.
    std::printf("smallest safe size: %s\n",
                minimum_known ? SizeText(minimum.minimum_size).c_str() : "unknown (the disk cannot be read through)");
    std::printf("partition table: %s%s\n", partitioning,
                minimum.gpt_backup_misplaced ? " (its backup header is not at the end of the disk)" : "");
    // The heading is left out for a disk without parents, whereas the JSON form keeps its "chain"
    // key with an empty array.
    if (description.levels.size() > 1) {
        std::printf("parent chain:\n");
        for (size_t depth = 1; depth < description.levels.size(); ++depth) {
            const DiskLevel& level = description.levels[depth];
            std::printf("  %zu: %s\n", depth, level.path.c_str());
            std::printf("     type: %s, identity: %s, allocated blocks: %llu of %llu\n",
                        level.Type().c_str(), GuidText(level.data_write_guid).c_str(),
                        static_cast<unsigned long long>(level.allocated_blocks),
                        static_cast<unsigned long long>(level.block_count));
        }
    }
    return 0;
}

// Success means only that the open went through; there is no further step after it.
int RunDump(const ParsedArgs& args) {
    RequireOperands(args, 1, "FILE");
    const std::string& path = args.operands[0];
    Messages messages(args.Has("verbose"));
    // Must be set before OpenDisk, because the dump arrives as messages while the disk is being
    // opened.
    messages.set_echo_dump(true);
    // The returned handle is not kept, so the disk is closed again at the end of this statement.
    OpenDisk(path, OpenOptions{true, true}, messages);
    return 0;
}

}  // namespace

// "output" and "parent" take a value, the other two are switches. RunInfo asks for "output",
// "force-share" and "verbose" by these exact names.
CommandDef InfoCommand() {
    return {"info", "show what a disk and its parent chain are", kInfoHelp,
            {{"output", 0, true}, {"parent", 0, true}, {"force-share", 'U', false}, {"verbose", 'v', false}},
            &RunInfo};
}

// There is no output option: the dump is passed on as the library words it, with no JSON form.
CommandDef DumpCommand() {
    return {"dump", "print the library's structure dump of a disk", kDumpHelp,
            {{"verbose", 'v', false}}, &RunDump};
}

}  // namespace qvtool
