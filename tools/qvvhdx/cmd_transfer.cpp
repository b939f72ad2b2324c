// qvvhdx read and qvvhdx write: bytes between the virtual disk and a file or
// standard input/output. The library moves whole sectors; a range that starts
// or ends inside a sector is read whole and, for a write, the sector's other
// bytes are put back as they were.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "library.h"
#include "stream_input.h"

namespace qvtool {
namespace {

// Copies bytes between a virtual disk and a file or standard stream, turning arbitrary byte ranges
// into whole-sector transfers. RunRead reads the sectors around the range and passes on only the
// wanted part. RunWrite first lets WholeInput establish the full input length, then fills a window
// piece by piece, reading partly covered edge sectors from the disk before laying the input over
// them. Both check the range against the disk size before moving data, and RunWrite flushes at
// intervals and once more at the end.
constexpr uint64_t kChunk = uint64_t{4} << 20;
constexpr uint64_t kFlushBytes = uint64_t{1} << 30;
constexpr std::chrono::seconds kFlushInterval{2};

const char kReadHelp[] =
    "Usage: qvvhdx read FILE [--offset N] [--length N] [-o OUT] [--parent P]\n"
    "Copies bytes of the virtual disk to OUT or to standard output. Offset and length\n"
    "may be any byte counts (suffixes K, M, G, T); the default is from the offset to\n"
    "the end of the disk. The disk is opened read-only.\n"
    "\n"
    "      --offset N   where to start on the virtual disk (default 0)\n"
    "      --length N   how many bytes (default: up to the end of the disk)\n"
    "  -o, --output OUT the file to write, '-' for standard output (the default)\n"
    "      --parent P   the parent of a differencing FILE (a path or an NBD URI) in\n"
    "                   place of the one its parent locator names\n"
    "  -v, --verbose    show the library's warnings\n"
    "\n"
    "Example:\n"
    "  qvvhdx read disk.vhdx --offset 1M --length 4K -o piece.bin\n";

const char kWriteHelp[] =
    "Usage: qvvhdx write FILE [--offset N] [-i IN]\n"
    "Copies the bytes of IN, or of standard input, onto the virtual disk from the\n"
    "offset on. The bytes of partly written sectors around them keep their values.\n"
    "Refuses a file without write permission; a differencing disk takes the data\n"
    "itself and leaves its parents as they are. A file or block device that reaches\n"
    "past the end of the disk is refused before anything is written; a pipe is\n"
    "written as it arrives, and when it goes on past the end of the disk, the bytes\n"
    "that fit are written and flushed and the command fails, saying how many bytes\n"
    "were written. The disk is flushed every GiB and every two seconds, so that a\n"
    "killed write keeps what was flushed.\n"
    "\n"
    "      --offset N   where to start on the virtual disk (default 0)\n"
    "  -i, --input IN   the file to read, '-' for standard input (the default)\n"
    "  -v, --verbose    show the library's warnings\n"
    "\n"
    "Example:\n"
    "  printf 'hello' | qvvhdx write disk.vhdx --offset 1M\n";

uint64_t OffsetOption(const ParsedArgs& args) { return SizeOption(args, "offset").value_or(0); }

// RunRead calls this only after the output name and the range have passed their checks, so a
// refused request never gets to creating the output.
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
        RefuseOutputInChain(DescribeDisk(path, messages, &disk, false, ParentOption(args)), *output);
    else
        disk = OpenDisk(path, OpenOptions{true, false, false, ParentOption(args)}, messages);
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
    const uint64_t offset = OffsetOption(args);
    File in = InputFile(args);

    if (WithoutWritePermission(path)) throw Failure("'" + path + "' is read-only");
    Messages messages(args.Has("verbose"));
    DiskHandle disk = OpenDisk(path, OpenOptions{false, false}, messages);
    const DiskSize size = SizeOf(disk.get(), path);
    const uint64_t sector = size.sector_size;
    if (offset > size.bytes)
        throw Failure("offset " + std::to_string(offset) + " lies past the end of '" + path +
                      "' (" + std::to_string(size.bytes) + " bytes)");
    const uint64_t room = size.bytes - offset;
    const auto past_the_end = [&](uint64_t written) {
        return Failure("the input reaches past the end of '" + path + "' (" +
                       std::to_string(size.bytes) + " bytes); " +
                       (written == 0 ? std::string("nothing was written")
                                     : "its first " + std::to_string(written) +
                                           " bytes were written"));
    };

    // A regular file's length, and a block device's, is known before the
    // first write: one that does not fit changes nothing. A pipe is written
    // as it arrives; when it goes on past the end of the disk, what fits is
    // written and flushed before the failure.
    uint64_t device_bytes = 0;
    const bool is_file = in.IsRegular();
    const bool regular = is_file || in.BlockDeviceSize(&device_bytes);
    uint64_t length = UINT64_MAX;
    if (regular) {
        const uint64_t position = in.Position();
        const uint64_t bytes = is_file ? in.Size() : device_bytes;
        length = bytes > position ? bytes - position : 0;
        if (length > room) throw past_the_end(0);
    }
    StreamInput input(std::move(in), static_cast<size_t>(kChunk), length);

    // The input is gathered into windows of kChunk bytes that start on
    // sector boundaries, so that only the first and the last window can need
    // a read of their edges: the first window begins with the bytes of the
    // offset's sector that lie before it. The block table is written back
    // every kFlushBytes or kFlushInterval, so that a killed write keeps what
    // was flushed.
    std::vector<unsigned char> window(static_cast<size_t>(kChunk));
    std::vector<unsigned char> edge(static_cast<size_t>(sector));
    uint64_t first = offset - offset % sector;  // where the window goes on the disk
    uint64_t filled = offset - first;           // bytes of the window decided
    bool head = filled != 0;                    // the first ones still to read
    uint64_t since_flush = 0;
    auto last_flush = std::chrono::steady_clock::now();
    StreamInput::Piece piece{nullptr, 0};
    uint64_t carried = 0;  // bytes of the last piece not yet in a window
    uint64_t at = offset;  // the end of what was written
    for (bool more = true; more;) {
        while (filled < kChunk) {
            if (carried == 0) {
                piece = input.Next();
                carried = piece.length;
                if (carried == 0) {
                    more = false;
                    break;
                }
            }
            const uint64_t take = std::min(carried, kChunk - filled);
            std::memcpy(window.data() + filled, piece.data + (piece.length - carried),
                        static_cast<size_t>(take));
            filled += take;
            carried -= take;
        }
        uint64_t end = first + filled;
        const bool past = end - offset > room;
        // A pipe longer than the disk: the bytes that fit, then the failure.
        if (past) end = offset + room;
        if (end > at) {
            const uint64_t last = (end + sector - 1) / sector * sector;
            if (head) {
                ReadSectors(disk.get(), edge.data(), first, sector, path);
                std::memcpy(window.data(), edge.data(), static_cast<size_t>(offset - first));
                head = false;
            }
            if (last != end) {
                ReadSectors(disk.get(), edge.data(), last - sector, sector, path);
                const uint64_t inside = end - (last - sector);
                std::memcpy(window.data() + (end - first), edge.data() + inside,
                            static_cast<size_t>(sector - inside));
            }
            WriteSectors(disk.get(), window.data(), first, last - first, path);
            since_flush += end - at;
            at = end;
        }
        if (past) {
            FlushDisk(disk.get(), path);
            throw past_the_end(at - offset);
        }
        first = end;
        filled = 0;
        const auto now = std::chrono::steady_clock::now();
        if (since_flush >= kFlushBytes || now - last_flush >= kFlushInterval) {
            FlushDisk(disk.get(), path);
            since_flush = 0;
            last_flush = now;
        }
    }
    if (regular && at - offset != length) throw Failure("the input changed while it was written");
    FlushDisk(disk.get(), path);
    return 0;
}

}  // namespace

CommandDef ReadCommand() {
    return {"read", "copy bytes of the virtual disk to a file or standard output", kReadHelp,
            {{"offset", 0, true},
             {"length", 0, true},
             {"output", 'o', true},
             {"parent", 0, true},
             {"verbose", 'v', false}},
            &RunRead};
}

CommandDef WriteCommand() {
    return {"write", "copy a file or standard input onto the virtual disk", kWriteHelp,
            {{"offset", 0, true}, {"input", 'i', true}, {"verbose", 'v', false}}, &RunWrite};
}

}  // namespace qvtool
