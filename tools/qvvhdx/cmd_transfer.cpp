// qvvhdx read and qvvhdx write: bytes between the virtual disk and a file or
// standard input/output. The library moves whole sectors; a range that starts
// or ends inside a sector is read whole and, for a write, the sector's other
// bytes are put back as they were.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "library.h"

namespace qvtool {
namespace {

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
    "itself and leaves its parents as they are. An input that reaches past the end\n"
    "of the disk is refused before anything is written. The disk is flushed every\n"
    "GiB and every two seconds, so that a killed write keeps what was flushed.\n"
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

// The input of a write, whole, before anything is written: a regular file
// as it stands, anything else (a pipe) read to its end first, in memory and
// past kHeldInMemory in an unnamed temporary file. Reads at offsets within
// the input follow.
class WholeInput {
public:
    WholeInput(const WholeInput&) = delete;
    WholeInput& operator=(const WholeInput&) = delete;
    // Throws Failure naming the disk when the input holds more than `room`.
    WholeInput(File& in, uint64_t room, const std::string& disk_path, uint64_t disk_size)
        : in_(in) {
        const auto too_long = [&] {
            return Failure("the input reaches past the end of '" + disk_path + "' (" +
                           std::to_string(disk_size) + " bytes); nothing was written");
        };
        if (in.IsRegular()) {
            regular_ = true;
            base_ = in.Position();
            const uint64_t size = in.Size();
            length_ = size > base_ ? size - base_ : 0;
            if (length_ > room) throw too_long();
            return;
        }
        std::vector<unsigned char> piece(static_cast<size_t>(kChunk));
        for (;;) {
            const size_t got = in.Read(piece.data(), piece.size());
            if (got == 0) break;
            if (length_ + got > room) throw too_long();
            if (!spool_ && held_.size() + got > kHeldInMemory) {
                spool_.reset(std::tmpfile());
                if (!spool_) throw Failure("cannot make a temporary file for the input");
                if (std::fwrite(held_.data(), 1, held_.size(), spool_.get()) != held_.size())
                    throw Failure("cannot write the input to a temporary file");
                held_.clear();
                held_.shrink_to_fit();
            }
            if (spool_) {
                if (std::fwrite(piece.data(), 1, got, spool_.get()) != got)
                    throw Failure("cannot write the input to a temporary file");
            } else {
                held_.insert(held_.end(), piece.begin(), piece.begin() + static_cast<long>(got));
            }
            length_ += got;
            if (got < piece.size()) break;
        }
        if (spool_ && std::fseek(spool_.get(), 0, SEEK_SET) != 0)
            throw Failure("cannot read the input back from its temporary file");
    }

    uint64_t length() const { return length_; }

    // The next `length` bytes of the input, in order.
    void Next(unsigned char* buffer, size_t length) {
        size_t got = 0;
        if (spool_) {
            got = std::fread(buffer, 1, length, spool_.get());
        } else if (!regular_) {
            got = std::min(length, static_cast<size_t>(held_.size() - done_));
            std::memcpy(buffer, held_.data() + done_, got);
        } else {
            got = in_.ReadAt(buffer, length, base_ + done_);
        }
        if (got != length) throw Failure("the input changed while it was written");
        done_ += got;
    }

private:
    static constexpr size_t kHeldInMemory = size_t{64} << 20;
    File& in_;
    uint64_t base_ = 0;
    uint64_t length_ = 0;
    uint64_t done_ = 0;
    std::vector<unsigned char> held_;
    bool regular_ = false;
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> spool_;
};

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

    // The whole length is known before the first write: an input that does
    // not fit changes nothing.
    WholeInput input(in, size.bytes - offset, path, size.bytes);

    // Pieces end on sector boundaries of the disk, so only the first and the
    // last piece can need a read of their edges. The block table is written
    // back every kFlushBytes or kFlushInterval, so that a killed write keeps
    // what was flushed.
    std::vector<unsigned char> window(static_cast<size_t>(kChunk + 2 * sector));
    uint64_t at = offset;
    const uint64_t end_of_input = offset + input.length();
    uint64_t since_flush = 0;
    auto last_flush = std::chrono::steady_clock::now();
    while (at < end_of_input) {
        const uint64_t piece = std::min(kChunk - (at % sector), end_of_input - at);
        const uint64_t first = at - at % sector;
        const uint64_t end = at + piece;
        const uint64_t last = (end + sector - 1) / sector * sector;
        if (first != at) ReadSectors(disk.get(), window.data(), first, sector, path);
        if (last != end && (last - sector != first || first == at))
            ReadSectors(disk.get(), window.data() + (last - sector - first), last - sector, sector,
                        path);
        input.Next(window.data() + (at - first), static_cast<size_t>(piece));
        WriteSectors(disk.get(), window.data(), first, last - first, path);
        at = end;
        since_flush += piece;
        const auto now = std::chrono::steady_clock::now();
        if (since_flush >= kFlushBytes || now - last_flush >= kFlushInterval) {
            FlushDisk(disk.get(), path);
            since_flush = 0;
            last_flush = now;
        }
    }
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
