#include "library.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "file_io.h"
#include "image_kind.h"
#include "nbd_input.h"
#include "options.h"
#include "ranges.h"
#include "storage_chain.h"

namespace qvtool {

void PrintError(const std::string& text) {
    // Standard output is buffered and standard error is not, so without this flush an error could
    // appear ahead of output printed before it.
    std::fflush(stdout);
    std::fprintf(stderr, "qvvhdx: %s\n", text.c_str());
}

// The context pointer is how the static Deliver finds its object again. It stays valid because
// Messages cannot be copied or moved.
QvVhdxLogSink Messages::Sink() { return QvVhdxLogSink{&Messages::Deliver, this}; }

namespace {

// The library ends a failure's line with " : error N" and the system's
// text for N, also when no system call failed (N 0, "Success"): that tail
// says nothing then, and goes.
void DropEmptySystemPart(std::string* line) {
    const size_t at = line->rfind(" : error 0");
    if (at == std::string::npos) return;
    const std::string rest = line->substr(at + 10);
    if (rest.empty() || (rest.rfind(" : ", 0) == 0 && rest.find(" : error ", 3) == std::string::npos))
        line->erase(at);
}

// The POSIX text of the Windows error number a status carries (the
// library's numbers on every platform), or empty when there is none.
std::string SystemErrorName(uint32_t windows_error) {
    // Numbers the library made from an errno without a Windows equivalent.
    constexpr uint32_t kErrnoFlag = 0x20000000u;
    int number = -1;
    if ((windows_error & 0xF0000000u) == kErrnoFlag) number = static_cast<int>(windows_error & 0xFFFFFFFu);
    const struct {
        uint32_t windows_error;
        int errno_value;
    } kNames[] = {{2, ENOENT},  {3, ENOENT},        {4, EMFILE},   {5, EACCES},
                  {8, ENOMEM},  {19, EROFS},        {32, EBUSY},   {80, EEXIST},
                  {87, EINVAL}, {112, ENOSPC},      {206, ENAMETOOLONG},
                  {1113, EILSEQ}, {1117, EIO}};
    for (const auto& name : kNames)
        if (name.windows_error == windows_error) number = name.errno_value;
    if (number < 0) return "";
    return std::strerror(number);
}

}  // namespace

void Messages::Deliver(void* context, uint32_t level, const char* text) {
    auto* self = static_cast<Messages*>(context);
    std::string line = text ? text : "";
    if (level == QVVHDX_LEVEL_INFO) {
        if (self->echo_dump_) std::printf("%s\n", line.c_str());
        return;
    }
    // System texts end with a line break on some platforms.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    DropEmptySystemPart(&line);
    if (level == QVVHDX_LEVEL_WARNING) {
        if (self->verbose_) PrintError("warning: " + line);
        return;
    }
    ++self->errors_;
    if (self->holding_)
        self->held_.push_back(line);
    else
        PrintError(line);
}

void Messages::Release() {
    holding_ = false;
    for (const std::string& line : held_) PrintError(line);
    held_.clear();
}

void Messages::Drop() {
    holding_ = false;
    held_.clear();
}

std::string StatusText(const QvVhdxStatus& status) {
    char code[32];
    std::snprintf(code, sizeof code, "%d", static_cast<int>(status.code));
    std::string text = std::string("error ") + code;
    if (status.has_system_error) {
        const std::string name = SystemErrorName(status.system_error);
        text += " (system error " + std::to_string(status.system_error) + (name.empty() ? "" : ": " + name) +
                ")";
    }
    if (!status.has_system_error) {
        // The library's own conditions, by name.
        switch (status.code) {
        case QVVHDX_E_FILE_CORRUPT: text += " (the file is damaged)"; break;
        case QVVHDX_E_NOT_SUPPORTED: text += " (not supported)"; break;
        case QVVHDX_E_SHORT_READ: text += " (a read ended early: the file is shorter than it says)"; break;
        case QVVHDX_E_NOT_ENOUGH_MEMORY: text += " (not enough memory)"; break;
        case QVVHDX_E_INVALID_PARAMETER: text += " (invalid parameter)"; break;
        default: break;
        }
    }
    if (status.code == QVVHDX_E_PARENT_MISMATCH)
        text += " (its parent disk no longer matches it: the parent was changed after this "
                "disk was made from it)";
    return text;
}

void Check(const QvVhdxStatus& status, const std::string& what) {
    if (status.code != QVVHDX_OK) throw Failure(what + ": " + StatusText(status));
}

namespace {

// Opens the disk; with `search_out`, the search of a disk opened through the
// tool's storage (null for one the library opened by its path); with
// `code_out`, the library's status code of the open, also when it throws.
DiskHandle OpenDiskSearched(const std::string& path, const OpenOptions& options, Messages& messages,
                            std::shared_ptr<ParentSearch>* search_out, int32_t* code_out = nullptr) {
    // Another format's image is named as such, before the library refuses
    // its bytes as a damaged VHDX file.
    if (!IsNbdUri(path)) RefuseOtherImageFormat(path);
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = options.read_only ? 1 : 0;
    params.dump = options.dump ? 1 : 0;
    params.force_share = options.force_share && options.read_only ? 1 : 0;
    params.log_sink = messages.Sink();
    QvVhdxDisk* disk = nullptr;
    // The library's lines wait until it is known what the failure was: a
    // child whose parent changed is told as such first.
    messages.Hold();
    QvVhdxStatus status;
    std::shared_ptr<ParentSearch> search;
    if (IsNbdUri(path) || !options.parent.empty()) {
        search = std::make_shared<ParentSearch>();
        search->parent = options.parent;
        QvVhdxStorage storage;
        std::string name = path;
        if (IsNbdUri(path)) {
            // The export's bytes are the VHDX file, read through the
            // library's storage calls; the library owns the connection from
            // here on.
            std::shared_ptr<NbdExport> connection = NbdExport::Connect(path, !options.read_only);
            if (!NbdHoldsVhdx(*connection))
                throw Failure("'" + path + "' is not a VHDX file (the export has no VHDX file identifier)");
            name = NbdName(path);
            storage = NbdStorage(std::move(connection), search, name);
        } else if (FileStorage(search, path, path, !options.read_only, &storage) != 0) {
            throw Failure("cannot open " + search->failures.back());
        }
        status = QvVhdxOpenStorage(&storage, name.c_str(), &params, &disk);
    } else {
        status = QvVhdxOpen(path.c_str(), &params, &disk);
    }
    DiskHandle handle(disk);
    if (code_out) *code_out = status.code;
    if (search && search->parent_failed) {
        // The library names the places of the locator it was kept from.
        messages.Drop();
        throw Failure("cannot open the parent that --parent names: " + search->failures.back());
    }
    if (status.code == QVVHDX_E_PARENT_MISMATCH && search && !search->parent.empty()) {
        messages.Drop();
        // The disk that no longer matches its parent may be the one that
        // --parent names, further up the chain: that disk opened alone
        // tells whether the child's own link is the broken one. (One that
        // cannot be opened again, as from a server gone since, says nothing.)
        int32_t alone = QVVHDX_OK;
        try {
            OpenDiskSearched(search->parent, OpenOptions{true, false, options.force_share}, messages, nullptr,
                             &alone);
        } catch (const Failure& failure) {
            if (alone == QVVHDX_E_PARENT_MISMATCH)
                throw Failure("cannot open '" + path + "' through the parent that --parent names: " +
                              failure.what());
        }
        throw Failure("'" + search->parent + "' (--parent) is not the parent of '" + path +
                      "': its identity is not the one the child records");
    }
    if (status.code == QVVHDX_E_PARENT_MISMATCH) {
        PrintError("'" + path + "': this child no longer matches its parent (it was merged, or the parent "
                   "changed)");
        if (messages.verbose())
            messages.Release();
        else
            messages.Drop();
    } else {
        messages.Release();
    }
    if (status.code == QVVHDX_E_SHARING_VIOLATION)
        throw Failure("cannot open '" + path + "': another program holds the disk (" +
                      (options.read_only ? "open for writing" : "open") +
                      "); close it first, or read the disk anyway with 'qvvhdx info -U'");
    if (status.code != QVVHDX_OK && search && !search->failures.empty()) {
        // Why each place looked at failed (once each: the locator's paths
        // may name one place twice), and what names the parent instead.
        std::vector<std::string> told;
        for (const std::string& failure : search->failures) {
            if (std::find(told.begin(), told.end(), failure) != told.end()) continue;
            PrintError("tried " + failure);
            told.push_back(failure);
        }
        throw Failure("cannot open '" + path + "': " + StatusText(status) +
                      (search->parent.empty() ? "; give --parent PATH|URI to name its parent" : ""));
    }
    Check(status, "cannot open '" + path + "'");
    if (search && !search->parent.empty() && !search->parent_taken)
        throw Failure("'" + path + "' has no parent: --parent applies to a differencing disk");
    if (search_out) *search_out = std::move(search);
    return handle;
}

}  // namespace

DiskHandle OpenDisk(const std::string& path, const OpenOptions& options, Messages& messages) {
    return OpenDiskSearched(path, options, messages, nullptr);
}

std::string DiskLevel::Type() const {
    switch (disk_type) {
    case QVVHDX_DISK_FIXED: return "fixed";
    case QVVHDX_DISK_DIFFERENCING: return "differencing";
    // Every type value other than the two above is shown as dynamic.
    default: return "dynamic";
    }
}

// The first three groups are stored little-endian and are printed with their bytes reversed; the
// last eight bytes keep their order. Bytes 00 01 02 to 0f give
// {03020100-0504-0706-0809-0a0b0c0d0e0f}. That is 38 characters and a terminator, which fits the
// buffer of 40.
std::string GuidText(const uint8_t (&g)[16]) {
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g[3], g[2],
                  g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                  g[15]);
    return text;
}

DiskDescription DescribeOpenDisk(QvVhdxDisk* disk, const std::string& path) {
    DiskDescription description;
    for (uint32_t level = 0;; ++level) {
        DiskLevel entry{};
        // The record's own path buffer, which DiskLevel::path hides.
        QvVhdxInfo& info = entry;
        info.size = sizeof(QvVhdxInfo);
        info.level = level;
        const std::string what = "cannot describe level " + std::to_string(level) + " of '" + path + "'";
        // The first call tells the path's length, the second fills it.
        Check(QvVhdxGetInfo(disk, &info), what);
        std::string text(static_cast<size_t>(info.path_length), '\0');
        info.path = text.data();
        info.path_capacity = text.size();
        Check(QvVhdxGetInfo(disk, &info), what);
        // The text buffer dies with this pass of the loop, so the record must not keep a pointer
        // into it.
        info.path = nullptr;
        info.path_capacity = 0;
        // The library's length is taken to count the terminating null, which is cut off here: 12
        // for "parent.vhdx" leaves 11 characters.
        text.resize(text.size() - 1);
        entry.path = level == 0 ? path : text;
        // A chain depth of zero marks the last level and ends the loop. It is read before the
        // entry is moved into the list.
        const bool last = info.chain_depth == 0;
        description.levels.push_back(std::move(entry));
        if (last) break;
    }
    return description;
}

DiskDescription DescribeDisk(const std::string& path, Messages& messages, DiskHandle* keep_open,
                             bool force_share, const std::string& parent) {
    std::shared_ptr<ParentSearch> search;
    DiskHandle disk = OpenDiskSearched(path, OpenOptions{true, false, force_share, parent}, messages, &search);
    DiskDescription description = DescribeOpenDisk(disk.get(), path);
    // A parent the tool found is shown at its real place (the full URI,
    // the file --parent names), not by the name the library gave it.
    for (size_t level = 1; search && level < description.levels.size(); ++level) {
        const auto real = search->located.find(description.levels[level].path);
        if (real != search->located.end()) description.levels[level].path = real->second;
    }
    if (keep_open) *keep_open = std::move(disk);
    return description;
}

void RefuseOutputInChain(const DiskDescription& description, const std::string& output) {
    for (const DiskLevel& level : description.levels) {
        std::error_code error;
        // Files are compared by identity, not by spelling, so a link or another relative path to
        // the same file is caught too. An error, such as an output that does not exist yet, counts
        // as not equivalent.
        if (!level.path.empty() &&
            std::filesystem::equivalent(FsPath(level.path), FsPath(output), error))
            throw Failure("the output '" + output + "' is the disk '" + level.path +
                          "' that is read");
    }
}

DiskSize SizeOf(QvVhdxDisk* disk, const std::string& path) {
    QvVhdxSizes sizes{};
    Check(QvVhdxGetSize(disk, &sizes), "cannot get the size of '" + path + "'");
    // The zero test must come first because the next one divides by the sector size. With 512-byte
    // sectors the largest count let through is 2^55 - 1; a count of 2^55 would make the product
    // wrap to 0.
    if (sizes.sector_size == 0 || sizes.sector_count > UINT64_MAX / sizes.sector_size)
        throw Failure("'" + path + "' reports an impossible size");
    return DiskSize{sizes.sector_size, sizes.sector_size * sizes.sector_count};
}

namespace {
std::string RangeText(uint64_t offset, uint64_t length) {
    return std::to_string(length) + " bytes at offset " + std::to_string(offset);
}
}  // namespace

void ReadSectors(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length,
                 const std::string& path) {
    // Blocks in states without contents leave the library's buffer as it
    // was; the tool shows them as zeros rather than as whatever the buffer
    // held before.
    std::memset(buffer, 0, static_cast<size_t>(length));
    Check(QvVhdxRead(disk, buffer, offset, length),
          "cannot read " + RangeText(offset, length) + " of '" + path + "'");
}

// The buffer is not const, and callers must not rely on its contents afterwards.
void WriteSectors(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length,
                  const std::string& path) {
    Check(QvVhdxWrite(disk, buffer, offset, length),
          "cannot write " + RangeText(offset, length) + " of '" + path + "'");
}

void FlushDisk(QvVhdxDisk* disk, const std::string& path) {
    Check(QvVhdxFlush(disk), "cannot flush '" + path + "'");
}

void TrimSectors(QvVhdxDisk* disk, uint64_t offset, uint64_t length, const std::string& path) {
    Check(QvVhdxTrim(disk, offset, length), "cannot trim " + RangeText(offset, length) + " of '" + path + "'");
}

void ZeroSectors(QvVhdxDisk* disk, uint64_t offset, uint64_t length, const std::string& path) {
    TrimSectors(disk, offset, length, path);
    std::vector<unsigned char> zeros;
    // The extents are asked for after the trim, so they show what it left behind.
    for (const Extent& run : DiskExtents(disk, offset, length, path)) {
        if (run.source == QVVHDX_EXTENT_ZERO) continue;
        constexpr uint64_t kPiece = uint64_t{8} << 20;
        // The buffer is never smaller than a piece of this run: a 20 MiB run uses 8 MiB and is
        // written as 8, 8 and 4 MiB, while a 64 KiB run allocates only 64 KiB.
        zeros.assign(static_cast<size_t>(std::min(kPiece, run.length)), 0);
        for (uint64_t at = run.start; at < run.start + run.length; at += kPiece) {
            const uint64_t n = std::min(kPiece, run.start + run.length - at);
            WriteSectors(disk, zeros.data(), at, n, path);
            // The library may move the bytes of a write's buffer while it works.
            std::fill(zeros.begin(), zeros.end(), 0);
        }
    }
}

}  // namespace qvtool
