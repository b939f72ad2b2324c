// qvvhdx convert: raw or VHDX in, raw or VHDX out. The input is read unit by
// unit (the output's block, or 8 MiB for a raw output), on a second thread
// while the output is written; units the input does not hold are passed over
// without a read, and units that read as all zeros are not written, so that
// a dynamic output stays sparse and a raw output stays a sparse file.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "library.h"
#include "made_file.h"
#include "progress.h"
#include "ranges.h"
#include "text.h"

namespace qvtool {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kRawUnit = 8 * kMiB;
constexpr uint64_t kPage = 4096;
constexpr uint32_t kDefaultBlockSize = 32 * kMiB;
constexpr uint64_t kFlushBytes = uint64_t{1} << 30;
constexpr std::chrono::seconds kFlushInterval{2};

const char kHelp[] =
    "Usage: qvvhdx convert [-p] [-f vhdx|raw] [-O vhdx|raw] [-t fixed|dynamic] [-b BLOCK] IN OUT\n"
    "Copies the virtual disk IN into a new file OUT. IN is a VHDX disk (a differencing\n"
    "disk is read through its chain) or a raw image, found by its signature; a file\n"
    "that looks like a damaged VHDX (VHDX signatures in its header area, or a .vhdx\n"
    "name) is refused unless -f raw is given. OUT is written under a temporary name\n"
    "in its folder and replaced only when the copy is complete; a failed or\n"
    "interrupted convert leaves OUT as it was. Zero blocks are not written, so a\n"
    "dynamic OUT stays small and a raw OUT is a sparse file.\n"
    "\n"
    "  -p, --progress       show a progress bar (only on a terminal)\n"
    "  -f, --format FMT     take IN as vhdx or raw instead of looking at it\n"
    "  -O, --output-format  vhdx (the default) or raw\n"
    "  -t, --type TYPE      dynamic (the default) or fixed, for a VHDX output\n"
    "  -b, --block-size B   block size of a VHDX output, a power of two from 1M to\n"
    "                       256M (default: the input's, or 32M for a raw input)\n"
    "  -v, --verbose        show the library's warnings\n"
    "\n"
    "A VHDX output keeps the sector sizes of a VHDX input; from a raw input it gets\n"
    "512-byte logical and 4096-byte physical sectors, and a raw input whose length is\n"
    "not a whole number of sectors is padded with zeros.\n"
    "\n"
    "Examples:\n"
    "  qvvhdx convert -p disk.img disk.vhdx\n"
    "  qvvhdx convert -O raw child.vhdx flat.img\n";

struct Span {
    uint64_t start;
    uint64_t end;
};

bool AllZero(const unsigned char* data, size_t length) {
    static const unsigned char kZeros[kPage] = {};
    while (length >= kPage) {
        if (std::memcmp(data, kZeros, kPage) != 0) return false;
        data += kPage;
        length -= kPage;
    }
    return length == 0 || std::memcmp(data, kZeros, length) == 0;
}

// The input: a virtual disk of `size` bytes, the spans that may hold data
// (everything else reads as zeros), and whole-unit reads.
class Source {
public:
    virtual ~Source() = default;
    virtual void Read(unsigned char* buffer, uint64_t offset, uint64_t length) = 0;

    uint64_t size = 0;
    uint32_t logical_sector_size = 512;
    uint32_t physical_sector_size = 4096;
    uint32_t block_size = kDefaultBlockSize;
    std::vector<Span> data;
};

class RawSource : public Source {
public:
    explicit RawSource(const std::string& path) : file_(File::Open(path, File::Mode::kRead)) {
        const uint64_t length = file_.Size();
        size = (length + logical_sector_size - 1) / logical_sector_size * logical_sector_size;
        for (uint64_t at = 0; at < length;) {
            const uint64_t start = file_.NextData(at, length);
            if (start >= length) break;
            const uint64_t end = std::max(file_.NextHole(start, length), start + 1);
            data.push_back({start, end});
            at = end;
        }
    }

    void Read(unsigned char* buffer, uint64_t offset, uint64_t length) override {
        const size_t got = file_.ReadAt(buffer, static_cast<size_t>(length), offset);
        std::memset(buffer + got, 0, static_cast<size_t>(length - got));
    }

private:
    File file_;
};

class VhdxSource : public Source {
public:
    VhdxSource(const std::string& path, const std::string& out_path, Messages& messages)
        : path_(path) {
        const DiskDescription description = DescribeDisk(path, messages, &disk_);
        RefuseOutputInChain(description, out_path);
        size = SizeOf(disk_.get(), path).bytes;
        logical_sector_size = description.disk().logical_sector_size;
        physical_sector_size = description.disk().physical_sector_size;
        block_size = description.disk().block_size;
        for (const Extent& extent : ChainExtents(disk_.get(), path))
            data.push_back({extent.start, extent.start + extent.length});
    }

    void Read(unsigned char* buffer, uint64_t offset, uint64_t length) override {
        ReadSectors(disk_.get(), buffer, offset, length, path_);
    }

private:
    std::string path_;
    DiskHandle disk_;
};

class Sink {
public:
    virtual ~Sink() = default;
    // `data` holds the unit at `offset`; it may be changed.
    virtual void WriteUnit(unsigned char* data, uint64_t offset, uint64_t length) = 0;
    virtual void Finish() = 0;
};

class RawSink : public Sink {
public:
    RawSink(const std::string& path, uint64_t size) : file_(File::Open(path, File::Mode::kCreate)) {
        file_.SetSize(size);
    }

    // Only the runs of pages that are not all zero.
    void WriteUnit(unsigned char* data, uint64_t offset, uint64_t length) override {
        uint64_t run = 0;
        bool in_run = false;
        for (uint64_t at = 0; at < length; at += kPage) {
            const uint64_t piece = std::min(kPage, length - at);
            const bool zero = AllZero(data + at, static_cast<size_t>(piece));
            if (!zero && !in_run) run = at, in_run = true;
            if (zero && in_run) {
                file_.WriteAt(data + run, static_cast<size_t>(at - run), offset + run);
                in_run = false;
            }
        }
        if (in_run) file_.WriteAt(data + run, static_cast<size_t>(length - run), offset + run);
    }

    void Finish() override {
        file_.Sync();
        file_ = File();
    }

private:
    File file_;
};

class VhdxSink : public Sink {
public:
    VhdxSink(const std::string& path, QvVhdxCreateParams params, Messages& messages) : path_(path) {
        params.log_sink = messages.Sink();
        Check(QvVhdxCreate(path.c_str(), &params), "cannot create '" + path + "'");
        disk_ = OpenDisk(path, OpenOptions{false, false}, messages);
    }

    void WriteUnit(unsigned char* data, uint64_t offset, uint64_t length) override {
        if (AllZero(data, static_cast<size_t>(length))) return;
        WriteSectors(disk_.get(), data, offset, length, path_);
        // The block table reaches the file every GiB and every few seconds.
        since_flush_ += length;
        const auto now = std::chrono::steady_clock::now();
        if (since_flush_ >= kFlushBytes || now - last_flush_ >= kFlushInterval) {
            FlushDisk(disk_.get(), path_);
            since_flush_ = 0;
            last_flush_ = now;
        }
    }

    void Finish() override {
        FlushDisk(disk_.get(), path_);
        disk_.reset();
    }

private:
    std::string path_;
    DiskHandle disk_;
    uint64_t since_flush_ = 0;
    std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
};

// Reads the units on a thread of its own while the caller writes the ones
// already read, with two buffers in turn, so that the input's reads and the
// output's writes overlap. The source and the sink use different files (and
// different disk handles), so they need no lock between them.
struct Filled {
    Span unit;
    std::vector<unsigned char> data;
};

class Pipeline {
public:
    Pipeline(Source& source, const std::vector<Span>& units, size_t buffer_size)
        : source_(source), units_(units) {
        for (Filled& slot : slots_) slot.data.resize(units.empty() ? 0 : buffer_size);
        for (Filled& slot : slots_) free_.push_back(&slot);
        reader_ = std::thread([this] { ReadAll(); });
    }

    ~Pipeline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        reader_.join();
    }

    // The next unit in order, or null after the last; rethrows the reader's
    // failure.
    Filled* Next() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !ready_.empty() || finished_; });
        if (!ready_.empty()) {
            Filled* filled = ready_.front();
            ready_.pop_front();
            return filled;
        }
        if (failure_) std::rethrow_exception(failure_);
        return nullptr;
    }

    void Done(Filled* filled) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(filled);
        }
        changed_.notify_all();
    }

private:
    void ReadAll() {
        try {
            for (const Span& unit : units_) {
                Filled* slot;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [this] { return !free_.empty() || stop_; });
                    if (stop_) break;
                    slot = free_.front();
                    free_.pop_front();
                }
                slot->unit = unit;
                source_.Read(slot->data.data(), unit.start, unit.end - unit.start);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ready_.push_back(slot);
                }
                changed_.notify_all();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }

    Source& source_;
    const std::vector<Span>& units_;
    Filled slots_[2];
    std::deque<Filled*> free_;
    std::deque<Filled*> ready_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::thread reader_;
};

// What the input is when -f does not say: VHDX by its file identifier; a
// file whose identifier is damaged but whose header area still carries a
// header or region table signature, or whose name ends in .vhdx, is refused
// rather than copied as a raw image that would only look right.
std::string InputFormat(const std::string& path) {
    File file = File::Open(path, File::Mode::kRead);
    char signature[8] = {};
    if (file.ReadAt(signature, sizeof signature, 0) == sizeof signature &&
        (std::memcmp(signature, "vhdxfile", 8) == 0 || std::memcmp(signature, "vhdx.kel", 8) == 0))
        return "vhdx";
    std::string why;
    constexpr uint64_t kKiB = 1024;
    const struct {
        uint64_t offset;
        const char* signature;
        const char* what;
    } kMarks[] = {{64 * kKiB, "head", "a VHDX header"},
                  {128 * kKiB, "head", "a VHDX header"},
                  {192 * kKiB, "regi", "a VHDX region table"},
                  {256 * kKiB, "regi", "a VHDX region table"}};
    for (const auto& mark : kMarks) {
        char found[4] = {};
        if (file.ReadAt(found, sizeof found, mark.offset) == sizeof found &&
            std::memcmp(found, mark.signature, 4) == 0) {
            why = std::string("it carries ") + mark.what + " at offset " + std::to_string(mark.offset);
            break;
        }
    }
    if (why.empty()) {
        const std::u8string extension = FsPath(path).extension().u8string();
        std::string lower(extension.begin(), extension.end());
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == ".vhdx") why = "its name ends in .vhdx";
    }
    if (!why.empty())
        throw Failure("'" + path + "' has no VHDX file identifier, but " + why +
                      ": it looks like a damaged VHDX file; give -f raw to copy it as a raw image");
    return "raw";
}

int Run(const ParsedArgs& args) {
    RequireOperands(args, 2, "IN OUT");
    const std::string& in_path = args.operands[0];
    const std::string& out_path = args.operands[1];
    std::optional<std::string> in_format = ChoiceOption(args, "format", {"vhdx", "raw"});
    const std::string out_format =
        ChoiceOption(args, "output-format", {"vhdx", "raw"}).value_or("vhdx");
    const std::string type = ChoiceOption(args, "type", {"fixed", "dynamic"}).value_or("dynamic");
    const std::optional<uint64_t> block = SizeOption(args, "block-size");
    if (out_format == "raw" && (args.Has("type") || block))
        throw UsageError("-t and -b apply to a VHDX output only");
    if (block && (*block < kMiB || *block > 256 * kMiB || (*block & (*block - 1)) != 0))
        throw UsageError("block size must be a power of two from 1M to 256M");

    std::error_code error;
    if (std::filesystem::equivalent(FsPath(in_path), FsPath(out_path), error))
        throw Failure("the input and the output are the same file");

    Messages messages(args.Has("verbose"));
    if (!in_format) in_format = InputFormat(in_path);
    std::unique_ptr<Source> source;
    if (*in_format == "vhdx")
        source = std::make_unique<VhdxSource>(in_path, out_path, messages);
    else
        source = std::make_unique<RawSource>(in_path);

    // The output is written under a name of its own in the output's folder
    // and takes its name only when it is complete: a failed, interrupted or
    // killed convert leaves no file that looks like its result, and a file
    // that had the name before stays as it was until then.
    const std::string temporary = CreateSiblingName(out_path);
    MadeFile made(temporary);
    std::unique_ptr<Sink> sink;
    uint64_t unit = kRawUnit;
    if (out_format == "vhdx") {
        if (source->size < 3 * kMiB)
            throw Failure("'" + in_path + "' holds " + std::to_string(source->size) +
                          " bytes; a VHDX disk holds at least 3 MiB");
        QvVhdxCreateParams params{};
        params.size = sizeof params;
        params.disk_type = type == "fixed" ? QVVHDX_DISK_FIXED : QVVHDX_DISK_DYNAMIC;
        params.block_size = block ? static_cast<uint32_t>(*block) : source->block_size;
        params.virtual_disk_size = source->size;
        params.logical_sector_size = source->logical_sector_size;
        params.physical_sector_size = source->physical_sector_size;
        unit = params.block_size;
        sink = std::make_unique<VhdxSink>(temporary, params, messages);
    } else {
        sink = std::make_unique<RawSink>(temporary, source->size);
    }

    // The units that may hold data, in order.
    std::vector<Span> units;
    size_t next = 0;  // the first data span that may reach into the unit
    for (uint64_t at = 0; at < source->size; at += unit) {
        const uint64_t end = at + std::min(unit, source->size - at);
        while (next < source->data.size() && source->data[next].end <= at) ++next;
        if (next < source->data.size() && source->data[next].start < end) units.push_back({at, end});
    }

    Progress progress(args.Has("progress"), source->size);
    Pipeline pipeline(*source, units, static_cast<size_t>(std::min(unit, source->size)));
    while (Filled* filled = pipeline.Next()) {
        StopIfInterrupted();
        sink->WriteUnit(filled->data.data(), filled->unit.start, filled->unit.end - filled->unit.start);
        progress.Update(filled->unit.end);
        pipeline.Done(filled);
    }
    sink->Finish();
    StopIfInterrupted();
    RenameFile(temporary, out_path);
    made.Keep();
    progress.Finish();
    return 0;
}

}  // namespace

CommandDef ConvertCommand() {
    return {"convert", "copy a raw or VHDX disk into a new raw or VHDX file", kHelp,
            {{"progress", 'p', false},
             {"format", 'f', true},
             {"output-format", 'O', true},
             {"type", 't', true},
             {"block-size", 'b', true},
             {"verbose", 'v', false}},
            &Run};
}

}  // namespace qvtool
