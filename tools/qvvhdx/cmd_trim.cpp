// qvvhdx trim: discards a range of the virtual disk through the library.
#include <cstdio>
#include <string>

#include "commands.h"
#include "file_io.h"
#include "library.h"

namespace qvtool {
namespace {

// Zeroes or discards one byte range of an open disk after checking it against the disk's real
// size. TrimCommand hands main the option table and Run, and Run works in a fixed order: read the
// options, open the disk, learn its size, test the range, change it, flush. Nothing on the disk is
// changed until each test of the range has passed.
const char kHelp[] =
    "Usage: qvvhdx trim FILE [--offset N] [--length N] [--zero]\n"
    "Discards the range of the virtual disk: blocks that it covers whole stop being\n"
    "held and read as zeros (in a differencing disk the parent no longer shows\n"
    "through); in blocks that it covers in part, the bytes that the file holds are\n"
    "written with zeros, and the others still read as the parent. Offset and length\n"
    "are whole sectors; the range runs to the end of the disk when no length is given.\n"
    "The file does not shrink by itself; its discarded space is taken again by later\n"
    "writes, or given back by 'qvvhdx compact FILE'. To give back what a guest's\n"
    "file system no longer uses: run fstrim inside the guest through the nbdkit\n"
    "plugin (or any export that passes discards on), stop it, then compact.\n"
    "\n"
    "      --offset N   where the range starts (default 0)\n"
    "      --length N   bytes of the range (default: to the end of the disk)\n"
    "      --zero       make all of the range read as zeros, parts of blocks too\n"
    "  -v, --verbose    show the library's warnings\n"
    "\n"
    "Example:\n"
    "  qvvhdx trim child.vhdx --offset 1G --length 512M\n";

int Run(const ParsedArgs& args) {
    RequireOperands(args, 1, "FILE");
    const std::string& path = args.operands[0];
    const uint64_t offset = SizeOption(args, "offset").value_or(0);
    // Stays optional because its default needs the disk's size, known only after the open; a given
    // length of 0 is thus distinct from none.
    const std::optional<uint64_t> length_option = SizeOption(args, "length");

    if (WithoutWritePermission(path)) throw Failure("'" + path + "' is read-only");
    Messages messages(args.Has("verbose"));
    DiskHandle disk = OpenDisk(path, OpenOptions{false, false}, messages);
    const DiskSize size = SizeOf(disk.get(), path);
    // An offset equal to the size passes and gives an empty range. This test must come first,
    // since the subtractions below are unsigned and would wrap.
    if (offset > size.bytes)
        throw Failure("offset " + std::to_string(offset) + " lies past the end of '" + path + "' (" +
                      std::to_string(size.bytes) + " bytes)");
    const uint64_t length = length_option.value_or(size.bytes - offset);
    // Compared with what remains, not as offset + length, which could overflow: at offset 8 MiB of
    // a 10 MiB disk, 2 MiB passes and 3 MiB fails.
    if (length > size.bytes - offset)
        throw Failure("the range reaches past the end of '" + path + "' (" +
                      std::to_string(size.bytes) + " bytes)");
    if (offset % size.sector_size != 0 || length % size.sector_size != 0)
        throw UsageError("offset and length must be whole sectors of " +
                         std::to_string(size.sector_size) + " bytes");
    // An empty range counts as success, with no discard and no flush.
    if (length == 0) return 0;
    if (args.Has("zero"))
        ZeroSectors(disk.get(), offset, length, path);
    else
        TrimSectors(disk.get(), offset, length, path);
    FlushDisk(disk.get(), path);
    return 0;
}

}  // namespace

CommandDef TrimCommand() {
    // These names must match the strings that Run looks up.
    return {"trim", "discard a range of the virtual disk", kHelp,
            {{"offset", 0, true}, {"length", 0, true}, {"zero", 0, false}, {"verbose", 'v', false}},
            &Run};
}

}  // namespace qvtool
