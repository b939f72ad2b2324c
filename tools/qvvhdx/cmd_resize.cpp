// qvvhdx resize: gives a disk a new virtual size through the library.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "library.h"
#include "text.h"

namespace qvtool {
namespace {

// Works out a new size in bytes, has the library resize the disk, then flushes and reports. Run
// looks for children beside the disk before it opens the disk for writing, and stops there unless
// forced. The size comes from NewSize or, with --to-minimum, from MinimumOf, and both go through
// the same checks for zero, whole sectors and the upper limit. MinimumOf is asked again to warn of
// dropped data, to explain a refused shrink and to find a misplaced GPT backup header.
const char kHelp[] =
    "Usage: qvvhdx resize [--shrink] [--allow-data-loss] [--force] FILE SIZE\n"
    "       qvvhdx resize --to-minimum [--force] FILE\n"
    "Gives the disk a new virtual size: SIZE, or +SIZE / -SIZE for a change of the\n"
    "current size (64K, 10G, 2T; whole sectors, at most 64T). A grown disk reads zeros\n"
    "past its old end; a fixed disk's file grows with it. A shrunk disk loses what lay\n"
    "past its new end, and its file gives the space back where it can. A crash at\n"
    "any point leaves the old size or the new one.\n"
    "\n"
    "Grow the disk first, then the partition and file system on it; shrink the file\n"
    "system and partition first, then the disk (see 'qvvhdx info' for the smallest\n"
    "size that keeps every partition, or every byte of a disk without one).\n"
    "\n"
    "A size change gives the disk a new identity: differencing disks made from it no\n"
    "longer open. The command refuses when it sees such a child beside the disk.\n"
    "\n"
    "      --shrink           allow a smaller size (as qemu-img asks)\n"
    "      --to-minimum       shrink to the smallest size that loses nothing\n"
    "      --allow-data-loss  shrink even where data lies past the new end\n"
    "      --force            resize although a child of the disk lies beside it\n"
    "  -v, --verbose          show the library's warnings\n"
    "\n"
    "Examples:\n"
    "  qvvhdx resize ext4.vhdx +20G\n"
    "  qvvhdx resize --shrink data.vhdx 40G\n"
    "  qvvhdx resize --to-minimum data.vhdx\n";

// The differencing disks in the disk's folder whose chain holds the disk.
std::vector<std::string> ChildrenBeside(const std::string& path) {
    // Each candidate is opened read-only and its chain walked upwards, so grandchildren are found
    // as well as direct children. Only this one folder is searched, not its subfolders.
    std::vector<std::string> children;
    std::error_code error;
    const std::filesystem::path disk = FsPath(path);
    std::filesystem::path folder = disk.parent_path();
    // A bare name such as "base.vhdx" has an empty parent path, which cannot be listed; "." stands
    // for the current folder.
    if (folder.empty()) folder = ".";
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
        std::error_code ignored;
        // equivalent compares the files themselves, not their names, so the disk is skipped even
        // when it appears again under a link.
        if (!item.is_regular_file(ignored) || std::filesystem::equivalent(item.path(), disk, ignored)) continue;
        std::string extension = item.path().extension().string();
        // Extensions match in any case, so "CHILD.VHDX" counts too. The cast to unsigned char
        // matters because tolower is undefined for negative char values.
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension != ".vhdx" && extension != ".avhdx") continue;
        QvVhdxOpenParams params{};
        params.size = sizeof params;
        params.read_only = 1;
        QvVhdxDisk* opened = nullptr;
        // For a bare disk name the iterator yields "./child.vhdx"; the file name alone makes
        // messages match the way the user named the disk.
        const std::filesystem::path shown =
            disk.parent_path().empty() ? item.path().filename() : item.path();
        // u8string yields UTF-8 on every platform; its char8_t units are copied into a plain
        // string because the library call takes a char pointer.
        const std::u8string name = shown.u8string();
        const std::string candidate(name.begin(), name.end());
        // A candidate that does not open is passed over, so one damaged or busy file in the folder
        // does not stop the resize.
        if (QvVhdxOpen(candidate.c_str(), &params, &opened).code != QVVHDX_OK) continue;
        DiskHandle handle(opened);
        // The loop has no bound of its own: it ends at the first level that the library cannot
        // describe or that has no path, or at a match.
        for (uint32_t level = 1;; ++level) {
            QvVhdxInfo info{};
            info.size = sizeof info;
            info.level = level;
            // The first call passes no buffer and only learns the path's length; the second, with
            // the buffer set, fills in the path.
            if (QvVhdxGetInfo(handle.get(), &info).code != QVVHDX_OK || info.path_length == 0) break;
            std::string level_path(info.path_length, '\0');
            info.path = level_path.data();
            info.path_capacity = level_path.size();
            if (QvVhdxGetInfo(handle.get(), &info).code != QVVHDX_OK) break;
            // path_length counts the terminating zero, which must go before the string is used as
            // a path.
            level_path.resize(info.path_length - 1);
            // A recorded path may be relative or spelled differently, so files are compared rather
            // than text. The break keeps a candidate from being listed twice.
            if (std::filesystem::equivalent(FsPath(level_path), disk, ignored)) {
                children.push_back(candidate);
                break;
            }
        }
    }
    return children;
}

// The new size from "SIZE", "+SIZE" or "-SIZE".
uint64_t NewSize(const std::string& text, uint64_t current) {
    // A leading sign makes the amount a change: with a current size of 10G, "+20G" gives 30G and
    // "-4G" gives 6G, while a plain "20G" is the new size itself.
    const bool relative = !text.empty() && (text[0] == '+' || text[0] == '-');
    const std::optional<uint64_t> amount = ParseSize(relative ? text.substr(1) : text);
    if (!amount) throw UsageError("invalid size '" + text + "'");
    if (!relative) return *amount;
    if (text[0] == '+') {
        // Compared by subtraction because the sum itself could wrap around to a small size.
        if (*amount > UINT64_MAX - current) throw UsageError("size '" + text + "' is too large");
        return current + *amount;
    }
    // Equality is refused as well, since taking 10G from a 10G disk would leave zero; it also
    // keeps the unsigned subtraction from wrapping.
    if (*amount >= current) throw UsageError("size '" + text + "' leaves nothing of the disk");
    return current - *amount;
}

QvVhdxMinimumSize MinimumOf(QvVhdxDisk* disk, const std::string& path) {
    QvVhdxMinimumSize minimum{};
    minimum.size = sizeof minimum;
    Check(QvVhdxGetMinimumSize(disk, &minimum), "cannot find the smallest size of '" + path + "'");
    return minimum;
}

// Whether the disk starts with a protective MBR and a GPT header: only then
// is the smallest size (which may read the disk's data) asked for after the
// resize, for the warning about the backup header.
bool HoldsGpt(QvVhdxDisk* disk, uint64_t sector_size, const std::string& path) {
    // The protective MBR is in sector 0 and the GPT header in sector 1, so the header's signature
    // lies at byte 512 or 4096 depending on the sector size, while the MBR offsets stay the same.
    std::vector<uint8_t> sectors(2 * sector_size);
    ReadSectors(disk, sectors.data(), 0, sectors.size(), path);
    return sectors[510] == 0x55 && sectors[511] == 0xAA && sectors[446 + 4] == 0xEE &&
           std::string(sectors.begin() + static_cast<long>(sector_size),
                       sectors.begin() + static_cast<long>(sector_size) + 8) == "EFI PART";
}

int Run(const ParsedArgs& args) {
    const bool to_minimum = args.Has("to-minimum");
    RequireOperands(args, to_minimum ? 1 : 2, to_minimum ? "FILE" : "FILE SIZE");
    const std::string& path = args.operands[0];
    if (WithoutWritePermission(path)) throw Failure("'" + path + "' is read-only");

    // Done before the writable open below: opening a child opens its chain, which includes this
    // disk, and a disk open for writing is held alone.
    const std::vector<std::string> children = ChildrenBeside(path);
    if (!children.empty() && !args.Has("force"))
        throw Failure("'" + children[0] + "' is a differencing disk made from '" + path +
                      "'; a resize would stop it from opening (use --force to resize anyway)");
    for (const std::string& child : children)
        PrintError("warning: '" + child + "' is made from '" + path + "' and no longer opens after the resize");
    Messages messages(args.Has("verbose"));
    DiskHandle disk = OpenDisk(path, OpenOptions{false, false}, messages);
    const DiskSize size = SizeOf(disk.get(), path);
    uint64_t new_size = 0;
    if (to_minimum) {
        // A minimum of zero means nothing needs keeping. An empty 10 GiB disk then goes to 1 MiB,
        // and an empty 512 KiB disk to a single sector.
        const QvVhdxMinimumSize minimum = MinimumOf(disk.get(), path);
        // An empty disk keeps one MiB (or one sector, when it is smaller).
        new_size = minimum.minimum_size != 0 ? minimum.minimum_size
                   : size.bytes < (uint64_t{1} << 20) ? size.sector_size
                                                      : uint64_t{1} << 20;
        // Keeps --to-minimum from growing the disk; a size cut to the current one ends below as
        // nothing to do.
        if (new_size > size.bytes) new_size = size.bytes;
    } else {
        new_size = NewSize(args.operands[1], size.bytes);
    }
    if (new_size == 0) throw UsageError("the new size is zero");
    // For example, 100001 bytes on 512-byte sectors leaves a remainder of 161 and is refused.
    if (new_size % size.sector_size != 0)
        throw UsageError("the new size must be whole sectors of " + std::to_string(size.sector_size) + " bytes");
    if (new_size > (uint64_t{64} << 40)) throw UsageError("the new size is larger than 64 TiB");
    if (new_size < size.bytes && !args.Has("shrink") && !to_minimum)
        throw UsageError("the new size is smaller than the disk (" + HumanSize(size.bytes) +
                         "): use --shrink to shrink it");
    if (new_size == size.bytes) {
        std::printf("'%s' is already %s\n", path.c_str(), HumanSize(new_size).c_str());
        return 0;
    }
    // The warning has to come before the resize, while the minimum still reflects the data about
    // to be dropped.
    if (args.Has("allow-data-loss") && new_size < size.bytes) {
        const QvVhdxMinimumSize minimum = MinimumOf(disk.get(), path);
        if (minimum.minimum_size > new_size)
            PrintError("warning: the data from " + HumanSize(new_size) + " to " + HumanSize(minimum.minimum_size) +
                       " is dropped");
    }

    QvVhdxResizeParams params{sizeof params, new_size,
                              args.Has("allow-data-loss") ? QVVHDX_RESIZE_ALLOW_DATA_LOSS : 0u, 0};
    const QvVhdxStatus status = QvVhdxResize(disk.get(), &params);
    // The library's code alone does not say why a shrink was refused. If the minimum exceeds the
    // requested size, say 45G against 40G, the message gives that minimum; otherwise the general
    // failure below applies.
    if (status.code == QVVHDX_E_INVALID_PARAMETER && new_size < size.bytes) {
        const QvVhdxMinimumSize minimum = MinimumOf(disk.get(), path);
        if (minimum.minimum_size > new_size)
            throw Failure("'" + path + "' holds data up to " + HumanSize(minimum.minimum_size) + " (" +
                          std::to_string(minimum.minimum_size) +
                          " bytes): shrink the file system first, or use --allow-data-loss");
    }
    Check(status, "cannot resize '" + path + "'");
    // Success is printed only after the flush.
    FlushDisk(disk.get(), path);
    std::printf("resized '%s' from %s to %s\n", path.c_str(), HumanSize(size.bytes).c_str(),
                HumanSize(new_size).c_str());
    // A GPT keeps its backup header in the disk's last sector. Growing from 10G to 30G leaves it
    // at the old 10G end, which is what the following check warns about.
    if (!HoldsGpt(disk.get(), size.sector_size, path)) return 0;
    const QvVhdxMinimumSize after = MinimumOf(disk.get(), path);
    if (after.partitioning == QVVHDX_PARTITIONS_GPT && after.gpt_backup_misplaced)
        PrintError("warning: the disk's GPT backup header is no longer at the end of the disk; "
                   "a partitioning tool moves it there (for example 'sgdisk -e')");
    return 0;
}

}  // namespace

CommandDef ResizeCommand() {
    return {"resize", "grow or shrink the virtual disk", kHelp,
            {{"shrink", 0, false},
             {"to-minimum", 0, false},
             {"allow-data-loss", 0, false},
             {"force", 0, false},
             {"verbose", 'v', false}},
            &Run};
}

}  // namespace qvtool
