#include "library.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "file_io.h"
#include "options.h"

namespace qvtool {

void PrintError(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "qvvhdx: %s\n", text.c_str());
}

QvVhdxLogSink Messages::Sink() { return QvVhdxLogSink{&Messages::Deliver, this}; }

void Messages::Deliver(void* context, uint32_t level, const char* text) {
    auto* self = static_cast<Messages*>(context);
    std::string line = text ? text : "";
    if (level == QVVHDX_LEVEL_INFO) {
        if (self->parser_) {
            // The callback runs inside a C call; nothing may escape it.
            try {
                self->parser_->Line(line);
            } catch (const std::exception& error) {
                if (self->parse_error_.empty()) self->parse_error_ = error.what();
            }
        }
        if (self->echo_dump_) std::printf("%s\n", line.c_str());
        return;
    }
    // System texts end with a line break on some platforms.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (level == QVVHDX_LEVEL_WARNING) {
        if (self->verbose_) PrintError("warning: " + line);
        return;
    }
    ++self->errors_;
    PrintError(line);
}

std::string StatusText(const QvVhdxStatus& status) {
    char code[32];
    std::snprintf(code, sizeof code, "%d", static_cast<int>(status.code));
    std::string text = std::string("error ") + code;
    if (status.has_system_error) text += " (system error " + std::to_string(status.system_error) + ")";
    if (status.code == QVVHDX_E_PARENT_MISMATCH)
        text += " (its parent disk no longer matches it: the parent was changed after this "
                "disk was made from it)";
    return text;
}

void Check(const QvVhdxStatus& status, const std::string& what) {
    if (status.code != QVVHDX_OK) throw Failure(what + ": " + StatusText(status));
}

DiskHandle OpenDisk(const std::string& path, const OpenOptions& options, Messages& messages) {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = options.read_only ? 1 : 0;
    params.dump = options.dump ? 1 : 0;
    params.force_share = options.force_share && options.read_only ? 1 : 0;
    params.log_sink = messages.Sink();
    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &disk);
    DiskHandle handle(disk);
    Check(status, "cannot open '" + path + "'");
    return handle;
}

std::string FoundParentPath(const DumpedLinkage& linkage, const std::string& child_path) {
    for (const std::string* candidate :
         {&linkage.relative_path, &linkage.volume_path, &linkage.absolute_path}) {
        if (candidate->empty()) continue;
        std::string path = *candidate;
#ifndef _WIN32
        // Locators written on Windows use "\\"; the library reads it as "/".
        for (char& c : path)
            if (c == '\\') c = '/';
#endif
        std::error_code error;
        std::filesystem::path place = FsPath(path);
        if (candidate == &linkage.relative_path && place.is_relative()) {
            const std::filesystem::path child = std::filesystem::canonical(FsPath(child_path), error);
            if (error) continue;
            place = (child.parent_path() / place).lexically_normal();
            const std::u8string text = place.u8string();
            path.assign(text.begin(), text.end());
        }
        if (std::filesystem::exists(place, error)) return path;
    }
    return {};
}

DiskDescription DescribeDisk(const std::string& path, Messages& messages, DiskHandle* keep_open,
                             bool force_share) {
    DumpParser parser;
    messages.set_parser(&parser);
    {
        DiskHandle disk;
        try {
            disk = OpenDisk(path, OpenOptions{true, true, force_share}, messages);
        } catch (...) {
            messages.set_parser(nullptr);
            throw;
        }
        if (keep_open) *keep_open = std::move(disk);
    }
    messages.set_parser(nullptr);

    DiskDescription description;
    try {
        if (!messages.parse_error().empty()) throw std::runtime_error(messages.parse_error());
        description.root = parser.Finish();
    } catch (const std::runtime_error& error) {
        throw Failure("cannot read the structure of '" + path + "': " + error.what());
    }
    std::string level_path = path;
    for (const DiskDump* level = description.root.get(); level; level = level->parent.get()) {
        description.levels.push_back({level_path, level});
        if (level->linkage) level_path = FoundParentPath(*level->linkage, level_path);
    }
    return description;
}

void RefuseOutputInChain(const DiskDescription& description, const std::string& output) {
    for (const ChainLevel& level : description.levels) {
        std::error_code error;
        if (!level.path.empty() &&
            std::filesystem::equivalent(FsPath(level.path), FsPath(output), error))
            throw Failure("the output '" + output + "' is the disk '" + level.path +
                          "' that is read");
    }
}

DiskSize SizeOf(QvVhdxDisk* disk, const std::string& path) {
    QvVhdxSizes sizes{};
    Check(QvVhdxGetSize(disk, &sizes), "cannot get the size of '" + path + "'");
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
    Check(QvVhdxRead(disk, buffer, offset, length),
          "cannot read " + RangeText(offset, length) + " of '" + path + "'");
}

void WriteSectors(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length,
                  const std::string& path) {
    Check(QvVhdxWrite(disk, buffer, offset, length),
          "cannot write " + RangeText(offset, length) + " of '" + path + "'");
}

void FlushDisk(QvVhdxDisk* disk, const std::string& path) {
    Check(QvVhdxFlush(disk), "cannot flush '" + path + "'");
}

uint64_t BlockIndex(const DiskDump& disk, const DumpedBlock& block) {
    constexpr uint64_t kMiB = 1u << 20;
    if (disk.block_size == 0 || disk.block_size % kMiB != 0)
        throw Failure("block size " + std::to_string(disk.block_size) +
                      " is not a whole number of MiB");
    return block.virtual_offset_mib * kMiB / disk.block_size;
}

}  // namespace qvtool
