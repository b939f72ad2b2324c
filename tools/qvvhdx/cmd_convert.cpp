// qvvhdx convert: raw or VHDX in, raw or VHDX out. The virtual disk is cut
// into units; only units where the input may hold data are read (holes of a
// raw input and blocks that a VHDX chain does not hold are passed over), and
// of those only the runs of 4 KiB pages that are not all zero are written,
// found as the data arrives. Several threads read at once, each with its own
// handle on the input. A VHDX output takes the units in order from one
// writer; a raw output takes them in any order, each thread writing what it
// read. Buffers are allocated once for the whole run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "commands.h"
#include "image_kind.h"
#include "file_io.h"
#include "library.h"
#include "made_file.h"
#include "nbd_input.h"
#include "progress.h"
#include "ranges.h"
#include "stream_input.h"
#include "text.h"

namespace qvtool {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// A VHDX output's readers work ahead of its one writer on large units. A
// raw output's threads read, look at and write a unit while it is still in
// the processor's cache. Where the file system takes writes that pass the
// system's cache, the whole pages of a raw output go that way: no page of
// the cache is filled, nothing is left for the final flush to write, and
// the device writes while the other threads read. Elsewhere the file takes
// one write at a time, and a new page costs more than the copy into it, so
// one thread writes through the descriptor while the others write runs of
// kMappedRun and more through one mapping of the whole output, made once,
// whose pages the system gives outside the file's lock: four threads fill
// the file faster than any number of plain writers.
//
// The output is a temporary file until the copy is whole, so nothing is made
// durable before the end: one flush, before it takes its name.
constexpr uint64_t kInOrderUnit = 8 * kMiB;
constexpr uint64_t kAnyOrderUnit = 2 * kMiB;
constexpr unsigned kRawWriters = 4;
constexpr uint64_t kMappedRun = 64 * 1024;
constexpr uint64_t kPage = 4096;
static_assert(kPage % File::kDirectUnit == 0, "the runs of a unit suit the writes past the cache");
constexpr uint32_t kDefaultBlockSize = 32 * kMiB;
constexpr unsigned kMaxReaders = 3;

const char kHelp[] =
    "Usage: qvvhdx convert [-p] [-f vhdx|raw] [-O vhdx|raw] [-t fixed|dynamic] [-b BLOCK]\n"
    "                      [--preallocate] [--logical 512|4096] [--physical 512|4096] [--force]\n"
    "                      [--parent P] IN OUT\n"
    "Copies the virtual disk IN into a new file OUT. IN is a VHDX disk (a differencing\n"
    "disk is read through its chain) or a raw image, found by its signature; an image\n"
    "of another format (qcow2, VMDK, VDI, VHD) and a file that looks like a damaged\n"
    "VHDX (VHDX signatures in its header area, or a .vhdx name) are refused unless\n"
    "-f raw is given. An existing OUT is refused unless --force is given. OUT is\n"
    "written under a temporary name in its folder and takes its name (replacing a\n"
    "file with --force) only when the copy is complete; a failed or interrupted\n"
    "convert leaves OUT as it was. Zero pages are not written, so a\n"
    "dynamic OUT stays small and a raw OUT is a sparse file.\n"
    "IN may be an NBD URI (nbd+unix:///?socket=PATH): a VHDX file the server exports,\n"
    "or else the raw disk it decodes (qemu-nbd -f qcow2 IMAGE), of which the ranges\n"
    "that the server's block status reports as zeros are not read. IN '-' is a raw\n"
    "image read from standard input (a pipe) as it arrives; OUT takes its length,\n"
    "rounded up to a sector, as from a file of the same bytes. A fixed or preallocated\n"
    "OUT needs a file as IN, since its size is known before the copy.\n"
    "\n"
    "  -p, --progress       show a progress bar (only on a terminal)\n"
    "  -f, --format FMT     take IN as vhdx or raw instead of looking at it\n"
    "  -O, --output-format  vhdx (the default) or raw\n"
    "  -t, --type TYPE      dynamic (the default) or fixed, for a VHDX output\n"
    "  -b, --block-size B   block size of a VHDX output, a power of two from 1M to\n"
    "                       256M (default: the input's, or 32M for a raw input)\n"
    "      --preallocate    reserve every block of a dynamic VHDX output, so that the file\n"
    "                       is not sparse\n"
    "      --logical N      logical sector size of a VHDX output, 512 or 4096\n"
    "      --physical N     physical sector size of a VHDX output, 512 or 4096\n"
    "      --force          replace OUT when it exists\n"
    "      --parent P       the parent of a differencing FILE (a path or an NBD URI)\n"
    "                       in place of the one its parent locator names\n"
    "  -v, --verbose        show the library's warnings\n"
    "\n"
    "A VHDX output keeps the sector sizes of a VHDX input; from a raw input it gets\n"
    "512-byte logical and 4096-byte physical sectors unless --logical and --physical\n"
    "say otherwise, and a raw input whose length is not a whole number of logical\n"
    "sectors is padded with zeros.\n"
    "\n"
    "Examples:\n"
    "  qvvhdx convert -p disk.img disk.vhdx\n"
    "  qvvhdx convert -O raw child.vhdx flat.img\n"
    "  xz -dc disk.img.xz | qvvhdx convert - disk.vhdx\n";

struct Span {
    uint64_t start;
    uint64_t end;
};

// Whether the bytes are all zero, a word at a time.
bool AllZero(const unsigned char* data, size_t length) {
    uint64_t any = 0;
    size_t at = 0;
    for (; at + 32 <= length; at += 32) {
        uint64_t words[4];
        std::memcpy(words, data + at, sizeof words);
        any |= words[0] | words[1] | words[2] | words[3];
        if (any) return false;
    }
    for (; at < length; ++at) any |= data[at];
    return any == 0;
}

// Reads of the input; each reading thread has one of its own.
class Reader {
public:
    virtual ~Reader() = default;
    // Whole sectors at a sector offset; bytes past the input's end read as
    // zeros.
    virtual void Read(unsigned char* buffer, uint64_t offset, uint64_t length) = 0;
    // Appends the parts of `span` (a part of a data span of the source) that
    // may hold data, in order.
    virtual void Narrow(Span span, std::vector<Span>& parts) { parts.push_back(span); }
};

// The input: a virtual disk of `size` bytes, and the spans that may hold data
// (everything else reads as zeros), sorted; a reader may narrow them down.
class Source {
public:
    virtual ~Source() = default;
    virtual std::unique_ptr<Reader> OpenReader() = 0;

    uint64_t size = 0;
    uint32_t logical_sector_size = 512;
    uint32_t physical_sector_size = 4096;
    uint32_t block_size = kDefaultBlockSize;
    std::vector<Span> data;
};

class RawReader : public Reader {
public:
    explicit RawReader(const std::string& path) : file_(File::Open(path, File::Mode::kRead)) {}

    void Read(unsigned char* buffer, uint64_t offset, uint64_t length) override {
        const size_t got = file_.ReadAt(buffer, static_cast<size_t>(length), offset);
        std::memset(buffer + got, 0, static_cast<size_t>(length - got));
    }

    // The file's holes inside the span, as the system tells them.
    void Narrow(Span span, std::vector<Span>& parts) override {
        for (uint64_t at = span.start; at < span.end;) {
            const uint64_t start = file_.NextData(at, span.end);
            if (start >= span.end) break;
            const uint64_t end = std::max(file_.NextHole(start, span.end), start + 1);
            parts.push_back({start, end});
            at = end;
        }
    }

private:
    File file_;
};

class RawSource : public Source {
public:
    RawSource(const std::string& path, uint32_t sector) : path_(path) {
        logical_sector_size = sector;
        File file = File::Open(path, File::Mode::kRead);
        // A block device has no size of its own in the file's status.
        uint64_t length = 0;
        if (!file.BlockDeviceSize(&length)) length = file.Size();
        size = (length + sector - 1) / sector * sector;
        // Where data starts, to the next kAnyOrderUnit boundary: one look
        // per unit with data, however much it holds (finding where data
        // ends walks every page of it). The readers find the holes inside
        // the units as they go (RawReader::Narrow).
        for (uint64_t at = 0; at < length;) {
            const uint64_t start = file.NextData(at, length);
            if (start >= length) break;
            const uint64_t end = std::min(length, (start / kAnyOrderUnit + 1) * kAnyOrderUnit);
            if (!data.empty() && data.back().end == start)
                data.back().end = end;
            else
                data.push_back({start, end});
            at = end;
        }
    }

    std::unique_ptr<Reader> OpenReader() override { return std::make_unique<RawReader>(path_); }

private:
    std::string path_;
};

// A raw virtual disk that an NBD server exports (qemu-nbd decodes qcow2 and
// the other formats it knows). One connection serves every reader. Where
// the server has block status, only the ranges it does not report as
// zeros are read; elsewhere the whole export is.
class NbdRawReader : public Reader {
public:
    explicit NbdRawReader(std::shared_ptr<NbdExport> connection) : connection_(std::move(connection)) {}

    void Read(unsigned char* buffer, uint64_t offset, uint64_t length) override {
        size_t got = 0;
        if (connection_->ReadAt(buffer, static_cast<size_t>(length), offset, &got) != 0)
            throw Failure("'" + connection_->uri() + "': cannot read " + std::to_string(length) +
                          " bytes at " + std::to_string(offset));
        std::memset(buffer + got, 0, static_cast<size_t>(length - got));
    }

private:
    std::shared_ptr<NbdExport> connection_;
};

class NbdRawSource : public Source {
public:
    NbdRawSource(std::shared_ptr<NbdExport> connection, uint32_t sector)
        : connection_(std::move(connection)) {
        logical_sector_size = sector;
        size = (connection_->Size() + sector - 1) / sector * sector;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        if (connection_->DataRanges(&ranges)) {
            for (const auto& range : ranges) data.push_back({range.first, range.second});
        } else if (connection_->Size() != 0) {
            data.push_back({0, connection_->Size()});
        }
    }

    std::unique_ptr<Reader> OpenReader() override { return std::make_unique<NbdRawReader>(connection_); }

private:
    std::shared_ptr<NbdExport> connection_;
};

// Standard input: a raw image read in order (CopyStream), of a size known
// at its end; it opens no readers of its own.
class StreamSource : public Source {
public:
    explicit StreamSource(uint32_t sector) { logical_sector_size = sector; }
    std::unique_ptr<Reader> OpenReader() override { return nullptr; }
};

class VhdxReader : public Reader {
public:
    VhdxReader(const std::string& path, DiskHandle disk) : path_(path), disk_(std::move(disk)) {}

    void Read(unsigned char* buffer, uint64_t offset, uint64_t length) override {
        ReadSectors(disk_.get(), buffer, offset, length, path_);
    }

private:
    std::string path_;
    DiskHandle disk_;
};

class VhdxSource : public Source {
public:
    VhdxSource(const std::string& path, const std::string& parent, const std::string& out_path,
               Messages& messages)
        : path_(path), parent_(parent), messages_(messages) {
        const DiskDescription description = DescribeDisk(path, messages, &first_, false, parent);
        RefuseOutputInChain(description, out_path);
        size = SizeOf(first_.get(), path).bytes;
        logical_sector_size = description.disk().logical_sector_size;
        physical_sector_size = description.disk().physical_sector_size;
        block_size = description.disk().block_size;
        for (const Extent& extent : ChainExtents(first_.get(), path))
            data.push_back({extent.start, extent.start + extent.length});
    }

    // The first reader takes the handle of the description; the others open
    // the disk again (read-only handles share the file and the chain). The
    // readers of a chain that reaches an NBD export (the disk's own, or the
    // parent --parent names) share that one handle, in turn: a server may
    // serve one client at a time (qemu-nbd does unless told otherwise).
    std::unique_ptr<Reader> OpenReader() override {
        if (IsNbdUri(path_) || IsNbdUri(parent_)) {
            if (!shared_) shared_ = std::make_shared<SharedDisk>(std::move(first_));
            return std::make_unique<SharedVhdxReader>(path_, shared_);
        }
        DiskHandle disk =
            first_ ? std::move(first_) : OpenDisk(path_, OpenOptions{true, false, false, parent_}, messages_);
        return std::make_unique<VhdxReader>(path_, std::move(disk));
    }

private:
    struct SharedDisk {
        explicit SharedDisk(DiskHandle handle) : disk(std::move(handle)) {}
        std::mutex lock;
        DiskHandle disk;
    };
    class SharedVhdxReader : public Reader {
    public:
        SharedVhdxReader(const std::string& path, std::shared_ptr<SharedDisk> shared)
            : path_(path), shared_(std::move(shared)) {}
        void Read(unsigned char* buffer, uint64_t offset, uint64_t length) override {
            std::lock_guard<std::mutex> hold(shared_->lock);
            ReadSectors(shared_->disk.get(), buffer, offset, length, path_);
        }

    private:
        std::string path_;
        std::shared_ptr<SharedDisk> shared_;
    };

    std::string path_;
    std::string parent_;  // --parent
    Messages& messages_;
    DiskHandle first_;
    std::shared_ptr<SharedDisk> shared_;
};

// A unit read, with the runs (offsets from the unit's start) that are not
// all zero. Its storage is made once.
struct Filled {
    Span unit{};
    // Aligned for the writes that pass the system's cache (File::OpenDirect).
    struct AlignedDelete {
        void operator()(unsigned char* bytes) const {
            ::operator delete[](bytes, std::align_val_t{File::kDirectUnit});
        }
    };
    std::unique_ptr<unsigned char[], AlignedDelete> storage;  // a unit's bytes, left uninitialised
    std::vector<Span> runs;
    std::vector<Span> parts;  // the reader's narrowed data spans, while filling

    void Allocate(uint64_t unit_size) {
        storage.reset(static_cast<unsigned char*>(
            ::operator new[](static_cast<size_t>(unit_size), std::align_val_t{File::kDirectUnit})));
        runs.reserve(static_cast<size_t>(unit_size / kPage));
        parts.reserve(static_cast<size_t>(unit_size / kPage));
    }
    unsigned char* data() { return storage.get(); }
};

// Appends the runs of 4 KiB pages of `data` in [first, last) (offsets from
// `data`, `first` on a page) that are not all zero, joined with the last run
// where they touch it.
void AppendRuns(const unsigned char* data, uint64_t first, uint64_t last, std::vector<Span>& runs) {
    for (uint64_t at = first; at < last; at += kPage) {
        const uint64_t piece = std::min(kPage, last - at);
        if (AllZero(data + at, static_cast<size_t>(piece))) continue;
        if (!runs.empty() && runs.back().end == at)
            runs.back().end = at + piece;
        else
            runs.push_back({at, at + piece});
    }
}

// Reads the parts of `unit` that may hold data into `filled` and finds the
// runs of pages in them that are not all zero.
void FillUnit(Reader& reader, const Source& source, Span unit, Filled& filled) {
    filled.unit = unit;
    filled.runs.clear();
    filled.parts.clear();
    auto span = std::lower_bound(source.data.begin(), source.data.end(), unit.start,
                                 [](const Span& s, uint64_t value) { return s.end <= value; });
    for (; span != source.data.end() && span->start < unit.end; ++span)
        reader.Narrow({std::max(span->start, unit.start), std::min(span->end, unit.end)}, filled.parts);
    uint64_t covered = unit.start;
    for (const Span& part : filled.parts) {
        // Whole pages of the unit, so that every page looked at was read.
        uint64_t first = std::max(part.start, unit.start);
        first = std::max(covered, unit.start + (first - unit.start) / kPage * kPage);
        uint64_t last = std::min(part.end, unit.end);
        last = std::min(unit.end, unit.start + (last - unit.start + kPage - 1) / kPage * kPage);
        if (first >= last) continue;
        unsigned char* base = filled.data() + (first - unit.start);
        reader.Read(base, first, last - first);
        AppendRuns(filled.data(), first - unit.start, last - unit.start, filled.runs);
        covered = last;
    }
}

// What the threads of a copy share: the first failure stops them all.
class Shared {
public:
    void Fail(std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure_) failure_ = failure;
        stop = true;
        changed.notify_all();
    }
    void RethrowFailure() {
        if (failure_) std::rethrow_exception(failure_);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};  // bytes of units finished
    std::atomic<size_t> next{0};    // the next unit to take

private:
    std::exception_ptr failure_;
};

unsigned ThreadCount(unsigned wanted, size_t units) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>({wanted, cores, units})));
}

// The units of `unit_size` bytes that may hold data, in order.
std::vector<Span> UnitsWithData(const Source& source, uint64_t unit_size) {
    std::vector<Span> units;
    size_t next = 0;  // the first data span that may reach into the unit
    for (uint64_t at = 0; at < source.size; at += unit_size) {
        const uint64_t end = at + std::min(unit_size, source.size - at);
        while (next < source.data.size() && source.data[next].end <= at) ++next;
        if (next < source.data.size() && source.data[next].start < end) units.push_back({at, end});
    }
    return units;
}

// A VHDX output: one writer, in the order of the virtual disk, so that the
// blocks take their places in the file in that order.
class VhdxSink {
public:
    VhdxSink(const std::string& path, QvVhdxCreateParams params, Messages& messages) : path_(path) {
        params.log_sink = messages.Sink();
        Check(QvVhdxCreate(path.c_str(), &params), "cannot create '" + path + "'");
        disk_ = OpenDisk(path, OpenOptions{false, false}, messages);
    }
    void Write(unsigned char* data, uint64_t offset, uint64_t length) {
        WriteSectors(disk_.get(), data, offset, length, path_);
    }
    // Makes what was written so far reach the file, block table included.
    void Flush() { FlushDisk(disk_.get(), path_); }
    // A new virtual size; a shrink drops what lies past the new end.
    void Resize(uint64_t size) {
        QvVhdxResizeParams params{};
        params.size = sizeof params;
        params.new_virtual_disk_size = size;
        params.flags = QVVHDX_RESIZE_ALLOW_DATA_LOSS;
        Check(QvVhdxResize(disk_.get(), &params),
              "cannot give '" + path_ + "' the size " + std::to_string(size));
    }

private:
    std::string path_;
    DiskHandle disk_;
};

// The threads read units into a ring of buffers, and this thread writes
// them in order (a VHDX output gets its blocks in the file in the order of
// the virtual disk).
void CopyInOrder(Source& source, const std::vector<Span>& units, VhdxSink& sink,
                 Progress& progress) {
    Shared shared;
    const unsigned count = ThreadCount(kMaxReaders, units.size());
    const size_t ring = count + 2;
    struct Slot {
        Filled filled;
        size_t unit = 0;     // the unit this slot takes next
        bool ready = false;  // filled, waiting for the writer
    };
    std::vector<Slot> slots(ring);
    for (size_t k = 0; k < ring; ++k) {
        slots[k].unit = k;
        slots[k].filled.Allocate(kInOrderUnit);
    }
    std::vector<std::unique_ptr<Reader>> readers;
    for (unsigned k = 0; k < count; ++k) readers.push_back(source.OpenReader());
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < count; ++k) {
        threads.emplace_back([&, k] {
            try {
                for (;;) {
                    const size_t index = shared.next.fetch_add(1);
                    if (index >= units.size()) break;
                    Slot& slot = slots[index % ring];
                    {
                        std::unique_lock<std::mutex> lock(shared.mutex);
                        shared.changed.wait(lock, [&] {
                            return shared.stop || (slot.unit == index && !slot.ready);
                        });
                        if (shared.stop) break;
                    }
                    FillUnit(*readers[k], source, units[index], slot.filled);
                    std::lock_guard<std::mutex> lock(shared.mutex);
                    slot.ready = true;
                    shared.changed.notify_all();
                }
            } catch (...) {
                shared.Fail(std::current_exception());
            }
        });
    }
    try {
        uint64_t done = 0;
        for (size_t index = 0; index < units.size(); ++index) {
            Slot& slot = slots[index % ring];
            {
                std::unique_lock<std::mutex> lock(shared.mutex);
                shared.changed.wait(lock, [&] { return shared.stop || slot.ready; });
                if (shared.stop) break;
            }
            StopIfInterrupted();
            Filled& filled = slot.filled;
            for (const Span& run : filled.runs) {
                sink.Write(filled.data() + run.start, filled.unit.start + run.start,
                           run.end - run.start);
            }
            progress.Update(done += filled.unit.end - filled.unit.start);
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                slot.ready = false;
                slot.unit += ring;
                shared.changed.notify_all();
            }
        }
    } catch (...) {
        shared.Fail(std::current_exception());
    }
    {
        // Readers waiting for a slot the writer no longer frees end too.
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.stop = true;
        shared.changed.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
    shared.RethrowFailure();
}

// A raw output: each thread takes the next unit, reads it and writes its
// runs, so that no unit passes from one thread to another. Whole pages go
// through a descriptor that passes the system's cache where the file system
// offers one; otherwise the first thread writes through a descriptor of its
// own on the output, the others through the output's mapping (see
// kRawWriters). This thread draws the progress; the caller's flush of the
// file makes the writes of every descriptor and of the mapping durable.
void CopyToRaw(Source& source, const std::vector<Span>& units, File& output, Progress& progress) {
    Shared shared;
    const unsigned count = ThreadCount(kRawWriters, units.size());
    struct Worker {
        std::unique_ptr<Reader> reader;
        File file;
        File direct;  // may be no file
        Filled filled;
    };
    std::vector<Worker> workers(count);
    bool all_direct = true;
    for (Worker& worker : workers) {
        worker.reader = source.OpenReader();
        worker.file = File::Open(output.path(), File::Mode::kReadWrite);
        worker.direct = File::OpenDirect(output.path());
        all_direct = all_direct && worker.direct.is_open();
        worker.filled.Allocate(kAnyOrderUnit);
    }
    std::optional<FileMapping> mapping;
    if (!all_direct) mapping.emplace(output, source.size);
    unsigned running = count;  // under shared.mutex
    std::vector<std::thread> threads;
    for (Worker& worker : workers) {
        threads.emplace_back([&] {
            try {
                while (!shared.stop) {
                    const size_t index = shared.next.fetch_add(1);
                    if (index >= units.size()) break;
                    StopIfInterrupted();
                    Filled& filled = worker.filled;
                    FillUnit(*worker.reader, source, units[index], filled);
                    for (const Span& run : filled.runs) {
                        const unsigned char* bytes = filled.data() + run.start;
                        const size_t length = static_cast<size_t>(run.end - run.start);
                        const uint64_t offset = filled.unit.start + run.start;
                        // Runs start on pages of the unit; only the last
                        // one of the disk may end inside a page.
                        if (worker.direct.is_open() && length % File::kDirectUnit == 0)
                            worker.direct.WriteAt(bytes, length, offset);
                        else if (mapping && &worker != &workers[0] && length >= kMappedRun)
                            mapping->WriteAt(bytes, length, offset);
                        else
                            worker.file.WriteAt(bytes, length, offset);
                    }
                    shared.done += filled.unit.end - filled.unit.start;
                }
            } catch (...) {
                shared.Fail(std::current_exception());
            }
            std::lock_guard<std::mutex> lock(shared.mutex);
            --running;
            shared.changed.notify_all();
        });
    }
    try {
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (running != 0 && !shared.stop) {
            shared.changed.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            progress.Update(shared.done);
            lock.lock();
        }
    } catch (...) {
        shared.Fail(std::current_exception());
    }
    for (std::thread& thread : threads) thread.join();
    shared.RethrowFailure();
}

// A raw image read from standard input, whose length is known only at its
// end: it is read in order, in pieces of kInOrderUnit on a thread of its own,
// and the runs of pages that are not all zero are written as they come. A
// VHDX output is made with a provisional size (kProvisionalBlocks blocks,
// whose block table fits the smallest table region, as a disk of the final
// size has it but for the largest inputs), doubled when the input passes
// it, and given the input's length, rounded up to a sector, at the end. A
// raw output takes that length at the end.
constexpr uint64_t kProvisionalBlocks = 1024;
constexpr uint64_t kLargestDisk = uint64_t{64} << 40;

// The input's first piece, for a look at what it is unless -f said.
void RefuseStreamedImage(const StreamInput::Piece& head) {
    constexpr size_t kLook = 1024;
    const size_t have = std::min(head.length, kLook);
    if (HasVhdxIdentifier(head.data, have))
        throw Failure("standard input is a VHDX file, which is read only from its file: give its name");
    const std::string other = OtherImageFormatOfHead(head.data, have);
    if (!other.empty())
        throw Failure("standard input is " + other + ", not a raw image: make a raw image of it first, "
                      "or give -f raw to copy its bytes as they are");
}

// Copies standard input into `sink` (a VHDX disk of `*size` bytes, grown
// as needed) or `raw`; returns the input's length rounded up to a sector.
uint64_t CopyStream(StreamInput& input, bool look, uint32_t sector, VhdxSink* sink, uint64_t* size,
                    File* raw, Progress& progress) {
    std::vector<Span> runs;
    runs.reserve(static_cast<size_t>(kInOrderUnit / kPage));
    uint64_t at = 0;
    for (;;) {
        StreamInput::Piece piece = input.Next();
        if (piece.length == 0) break;
        if (at == 0 && look) RefuseStreamedImage(piece);
        StopIfInterrupted();
        // The last piece is padded with zeros to a whole sector; the piece
        // has the room (kInOrderUnit is whole sectors).
        const uint64_t length = (piece.length + sector - 1) / sector * sector;
        std::memset(piece.data + piece.length, 0, static_cast<size_t>(length - piece.length));
        if (sink && at + length > *size) {
            if (at + length > kLargestDisk)
                throw Failure("standard input holds more than the largest VHDX disk (64 TiB)");
            while (*size < at + length) *size = std::min(*size * 2, kLargestDisk);
            sink->Resize(*size);
        }
        runs.clear();
        AppendRuns(piece.data, 0, length, runs);
        for (const Span& run : runs) {
            if (sink)
                sink->Write(piece.data + run.start, at + run.start, run.end - run.start);
            else
                raw->WriteAt(piece.data + run.start, static_cast<size_t>(run.end - run.start),
                             at + run.start);
        }
        at += length;
        progress.SetTotal(at);
        progress.Update(at);
    }
    return at;
}

// What the input is when -f does not say: VHDX by its file identifier; an
// image of another format (qcow2, VMDK, VDI, VHD) is refused; a file whose
// identifier is damaged but whose header area still carries a
// header or region table signature, or whose name ends in .vhdx, is refused
// rather than copied as a raw image that would only look right.
std::string InputFormat(const std::string& path) {
    File file = File::Open(path, File::Mode::kRead);
    char signature[8] = {};
    if (HasVhdxIdentifier(signature, file.ReadAt(signature, sizeof signature, 0)))
        return "vhdx";
    const std::string other = OtherImageFormat(path);
    if (!other.empty())
        throw Failure("'" + path + "' is " + other + ", not a raw image: " + RawConversionHint(path) +
                      ", or give -f raw to copy its bytes as they are");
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

uint32_t SectorOption(const ParsedArgs& args, const std::string& name) {
    std::optional<std::string> value = ChoiceOption(args, name, {"512", "4096"});
    return value ? static_cast<uint32_t>(std::stoul(*value)) : 0;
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
    const uint32_t logical = SectorOption(args, "logical");
    const uint32_t physical = SectorOption(args, "physical");
    if (out_format == "raw" &&
        (args.Has("type") || block || logical || physical || args.Has("preallocate")))
        throw UsageError("-t, -b, --preallocate, --logical and --physical apply to a VHDX output only");
    if (block && (*block < kMiB || *block > 256 * kMiB || (*block & (*block - 1)) != 0))
        throw UsageError("block size must be a power of two from 1M to 256M");

    const bool from_stream = in_path == "-";
    if (from_stream) {
        if (in_format == "vhdx")
            throw UsageError("standard input is read as a raw image; a VHDX input is read from its file");
        if (out_format == "vhdx" && (type == "fixed" || args.Has("preallocate")))
            throw Failure("a fixed or preallocated VHDX output from standard input is not made, since "
                          "its size is known only at the end: convert from a file, or make a dynamic "
                          "output (the default) and convert that");
    }
    std::error_code error;
    if (!from_stream && std::filesystem::equivalent(FsPath(in_path), FsPath(out_path), error))
        throw Failure("the input and the output are the same file");
    if (NameExists(out_path) && !args.Has("force"))
        throw Failure("'" + out_path + "' exists; give --force to replace it");

    Messages messages(args.Has("verbose"));
    // An NBD export is a VHDX file by its identifier, else the raw virtual
    // disk the server decodes.
    std::shared_ptr<NbdExport> export_in;
    if (IsNbdUri(in_path)) {
        export_in = NbdExport::Connect(in_path, false);
        if (!in_format) in_format = NbdHoldsVhdx(*export_in) ? "vhdx" : "raw";
        if (*in_format == "vhdx") export_in.reset();
    }
    const bool look = !in_format;
    if (!in_format && !from_stream) in_format = InputFormat(in_path);
    const std::string parent = ParentOption(args);
    if (!parent.empty() && (from_stream || *in_format != "vhdx"))
        throw UsageError("--parent applies to a VHDX input, and '" + in_path + "' is read as a raw image");
    std::unique_ptr<Source> source;
    if (from_stream)
        source = std::make_unique<StreamSource>(logical ? logical : 512);
    else if (*in_format == "vhdx")
        source = std::make_unique<VhdxSource>(in_path, parent, out_path, messages);
    else if (export_in)
        source = std::make_unique<NbdRawSource>(std::move(export_in), logical ? logical : 512);
    else
        source = std::make_unique<RawSource>(in_path, logical ? logical : 512);

    QvVhdxCreateParams params{};
    if (out_format == "vhdx") {
        params.size = sizeof params;
        params.disk_type = type == "fixed" ? QVVHDX_DISK_FIXED : QVVHDX_DISK_DYNAMIC;
        if (args.Has("preallocate")) params.flags |= QVVHDX_CREATE_PREALLOCATE;
        params.block_size = block ? static_cast<uint32_t>(*block) : source->block_size;
        if (from_stream) source->size = std::min(kProvisionalBlocks * params.block_size, kLargestDisk);
        params.virtual_disk_size = source->size;
        params.logical_sector_size = logical ? logical : source->logical_sector_size;
        params.physical_sector_size =
            physical ? physical : std::max(source->physical_sector_size, params.logical_sector_size);
        if (params.physical_sector_size < params.logical_sector_size)
            throw UsageError("the physical sector size must not be below the logical one");
        if (from_stream) {
            // Its size is checked at its end.
        } else if (source->size % params.logical_sector_size != 0)
            throw Failure("'" + in_path + "' holds " + std::to_string(source->size) +
                          " bytes, not a whole number of " +
                          std::to_string(params.logical_sector_size) + "-byte sectors");
        if (source->size < 3 * kMiB)
            throw Failure("'" + in_path + "' holds " + std::to_string(source->size) +
                          " bytes; a VHDX disk holds at least 3 MiB");
    }

    // The output is written under a name of its own in the output's folder
    // and takes its name only when it is complete: a failed, interrupted or
    // killed convert leaves no file that looks like its result, and a file
    // that had the name before stays as it was until then.
    const std::string temporary = CreateSiblingName(out_path);
    MadeFile made(temporary);
    Progress progress(args.Has("progress"), source->size);
    if (from_stream) {
        StreamInput input(File::StandardInput(), static_cast<size_t>(kInOrderUnit));
        const auto too_small = [&](uint64_t size) {
            return Failure("standard input holds " + std::to_string(size) +
                           " bytes; a VHDX disk holds at least 3 MiB");
        };
        if (out_format == "vhdx") {
            VhdxSink sink(temporary, params, messages);
            uint64_t provisional = params.virtual_disk_size;
            const uint64_t size = CopyStream(input, look, params.logical_sector_size, &sink,
                                             &provisional, nullptr, progress);
            if (size < 3 * kMiB) throw too_small(size);
            if (size != provisional) sink.Resize(size);
            sink.Flush();
        } else {
            File file = File::Open(temporary, File::Mode::kCreate);
            const uint64_t size = CopyStream(input, look, source->logical_sector_size, nullptr,
                                             nullptr, &file, progress);
            file.SetSize(size);
            file.Sync();
        }
    } else {
        if (out_format == "vhdx") {
            VhdxSink sink(temporary, params, messages);
            CopyInOrder(*source, UnitsWithData(*source, kInOrderUnit), sink, progress);
            sink.Flush();
        } else {
            // Sized first, so that what is never written stays a hole.
            File file = File::Open(temporary, File::Mode::kCreate);
            file.SetSize(source->size);
            CopyToRaw(*source, UnitsWithData(*source, kAnyOrderUnit), file, progress);
            file.Sync();
        }
    }  // closed before it takes its name
    StopIfInterrupted();
    source.reset();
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
             {"preallocate", 0, false},
             {"logical", 0, true},
             {"physical", 0, true},
             {"force", 0, false},
             {"parent", 0, true},
             {"verbose", 'v', false}},
            &Run};
}

}  // namespace qvtool
