// qvvhdx read and qvvhdx write: bytes between the virtual disk and a file or
// standard input/output. The library moves whole sectors; a range that starts
// or ends inside a sector is read whole and, for a write, the sector's other
// bytes are put back as they were.
#include <algorithm>
#include <cstring>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "library.h"

namespace qvtool {
namespace {

constexpr uint64_t kChunk = uint64_t{4} << 20;

const char kReadHelp[] =
    "Usage: qvvhdx read FILE [--offset N] [--length N] [-o OUT]\n"
    "Copies bytes of the virtual disk to OUT or to standard output. Offset and length\n"
    "may be any byte counts (suffixes K, M, G, T); the default is from the offset to\n"
    "the end of the disk. The disk is opened read-only.\n"
    "\n"
    "      --offset N   where to start on the virtual disk (default 0)\n"
    "      --length N   how many bytes (default: up to the end of the disk)\n"
    "  -o, --output OUT the file to write, '-' for standard output (the default)\n"
    "  -v, --verbose    show the library's warnings\n"
    "\n"
    "Example:\n"
    "  qvvhdx read disk.vhdx --offset 1M --length 4K -o piece.bin\n";

const char kWriteHelp[] =
    "Usage: qvvhdx write FILE [--offset N] [-i IN]\n"
    "Copies the bytes of IN, or of standard input, onto the virtual disk from the\n"
    "offset on. The bytes of partly written sectors around them keep their values.\n"
    "Refuses a file without write permission; a differencing disk takes the data\n"
    "itself and leaves its parents as they are.\n"
    "\n"
    "      --offset N   where to start on the virtual disk (default 0)\n"
    "  -i, --input IN   the file to read, '-' for standard input (the default)\n"
    "  -v, --verbose    show the library's warnings\n"
    "\n"
    "Example:\n"
    "  printf 'hello' | qvvhdx write disk.vhdx --offset 1M\n";

uint64_t OffsetOption(const ParsedArgs& args) { return SizeOption(args, "offset").value_or(0); }

File OutputFile(const ParsedArgs& args) {
    const std::string* name = args.Get("output");
    if (!name || *name == "-") return File::StandardOutput();
    return File::Open(*name, File::Mode::kCreate);
}

File InputFile(const ParsedArgs& args) {
    const std::string* name = args.Get("input");
    if (!name || *name == "-") return File::StandardInput();
    return File::Open(*name, File::Mode::kRead);
}

int RunRead(const ParsedArgs& args) {
    RequireOperands(args, 1, "FILE");
    const std::string& path = args.operands[0];
    const uint64_t offset = OffsetOption(args);
    const std::optional<uint64_t> length_option = SizeOption(args, "length");

    Messages messages(args.Has("verbose"));
    DiskHandle disk;
    const std::string* output = args.Get("output");
    if (output && *output != "-")
        RefuseOutputInChain(DescribeDisk(path, messages, &disk), *output);
    else
        disk = OpenDisk(path, OpenOptions{true, false}, messages);
    const DiskSize size = SizeOf(disk.get(), path);
    if (offset > size.bytes)
        throw Failure("offset " + std::to_string(offset) + " lies past the end of '" + path +
                      "' (" + std::to_string(size.bytes) + " bytes)");
    const uint64_t length = length_option.value_or(size.bytes - offset);
    if (length > size.bytes - offset)
        throw Failure("the range reaches past the end of '" + path + "' (" +
                      std::to_string(size.bytes) + " bytes)");

    File out = OutputFile(args);
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min(kChunk, length + 2 * size.sector_size)));
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end;) {
        const uint64_t first = at - at % size.sector_size;
        uint64_t last = std::min(first + buffer.size(), end + size.sector_size - 1);
        last -= last % size.sector_size;
        ReadSectors(disk.get(), buffer.data(), first, last - first, path);
        const uint64_t stop = std::min(last, end);
        out.Write(buffer.data() + (at - first), static_cast<size_t>(stop - at));
        at = stop;
    }
    return 0;
}

int RunWrite(const ParsedArgs& args) {
    RequireOperands(args, 1, "FILE");
    const std::string& path = args.operands[0];
    uint64_t at = OffsetOption(args);
    File in = InputFile(args);

    if (WithoutWritePermission(path)) throw Failure("'" + path + "' is read-only");
    Messages messages(args.Has("verbose"));
    DiskHandle disk = OpenDisk(path, OpenOptions{false, false}, messages);
    const DiskSize size = SizeOf(disk.get(), path);
    const uint64_t sector = size.sector_size;
    if (at > size.bytes)
        throw Failure("offset " + std::to_string(at) + " lies past the end of '" + path + "' (" +
                      std::to_string(size.bytes) + " bytes)");

    // Input is taken in pieces that end on sector boundaries of the disk, so
    // only the first and the last piece can need a read of their edges.
    std::vector<unsigned char> data(static_cast<size_t>(kChunk));
    std::vector<unsigned char> window(static_cast<size_t>(kChunk + 2 * sector));
    for (;;) {
        const uint64_t wanted = kChunk - (at % sector);
        const size_t got = in.Read(data.data(), static_cast<size_t>(wanted));
        if (got == 0) break;
        const uint64_t first = at - at % sector;
        const uint64_t end = at + got;
        const uint64_t last = (end + sector - 1) / sector * sector;
        if (last > size.bytes)
            throw Failure("the input reaches past the end of '" + path + "' (" +
                          std::to_string(size.bytes) + " bytes)");
        if (first != at) ReadSectors(disk.get(), window.data(), first, sector, path);
        if (last != end && (last - sector != first || first == at))
            ReadSectors(disk.get(), window.data() + (last - sector - first), last - sector, sector,
                        path);
        std::memcpy(window.data() + (at - first), data.data(), got);
        WriteSectors(disk.get(), window.data(), first, last - first, path);
        at = end;
        if (got < wanted) break;
    }
    FlushDisk(disk.get(), path);
    return 0;
}

}  // namespace

CommandDef ReadCommand() {
    return {"read", "copy bytes of the virtual disk to a file or standard output", kReadHelp,
            {{"offset", 0, true}, {"length", 0, true}, {"output", 'o', true}, {"verbose", 'v', false}},
            &RunRead};
}

CommandDef WriteCommand() {
    return {"write", "copy a file or standard input onto the virtual disk", kWriteHelp,
            {{"offset", 0, true}, {"input", 'i', true}, {"verbose", 'v', false}}, &RunWrite};
}

}  // namespace qvtool
