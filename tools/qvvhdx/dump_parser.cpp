/*
 * Builds a chain of DiskDump levels from dump text that is fed in line by line. Line writes to the
 * level on top of a stack: entering a parent pushes a new level, and leaving it returns to the
 * child, whose remaining lines then land in the right place. Each level records in a bit mask
 * which required items appeared. Finish is called once, after the last line; it checks the stack,
 * the masks and the parent flags, then hands the chain to the caller.
 */
#include "dump_parser.h"

#include <stdexcept>

namespace qvtool {
namespace {

// Line compares the section markers with the whole text, untrimmed, so one extra blank at either
// end would stop a match.
constexpr std::string_view kRecursing = "****************Recursing into parent disk...";
constexpr std::string_view kExiting = "****************Exiting from parent recurse...";
constexpr std::string_view kLinkageInfo = "*** Parent linkage info: ***";
constexpr std::string_view kBlockLinePrefix = "Virtual DiskOffset ";
constexpr std::string_view kBlockLineMiddle = "MiB at Physical FileOffset ";
constexpr std::string_view kPartial = " (PARTIAL)";

// A bit for each item that Finish insists on. The mask is needed because a field that reads as
// zero looks the same as one that never appeared.
enum Seen : unsigned {
    kSeenBatOffset = 1u << 0,
    kSeenBatLength = 1u << 1,
    kSeenBlockSize = 1u << 2,
    kSeenVirtualSize = 1u << 3,
    kSeenLogical = 1u << 4,
    kSeenPhysical = 1u << 5,
    kSeenBatSection = 1u << 6,
    kSeenHeader = 1u << 7,
};

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// substr cuts the count to the text's size, so a text shorter than the prefix compares unequal
// instead of throwing.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Text after the digits is ignored, so "32 units" gives 32. A value with no leading digit, or one
// too large for 64 bits, throws and ends the parse.
uint64_t Number(std::string_view value, std::string_view key) {
    std::optional<uint64_t> number = LeadingNumber(value);
    if (!number) throw std::runtime_error("unreadable value in dump line '" + std::string(key) + "'");
    return *number;
}

uint32_t Number32(std::string_view value, std::string_view key) {
    return static_cast<uint32_t>(Number(value, key));
}

// The text the library prints for a path the locator does not give.
std::string PathValue(std::string_view value) {
    if (value == "(null)" || value == "(none)" || value == "<none>") return {};
    return std::string(value);
}

// Accepts a line only if it fits the pattern to its last character; anything else gives nullopt
// and Line goes on to try it as a key and value. "Virtual DiskOffset 64MiB at Physical FileOffset
// 4MiB (PARTIAL)" gives 64, 4 and partial set.
std::optional<DumpedBlock> BlockLine(std::string_view text) {
    if (!StartsWith(text, kBlockLinePrefix)) return std::nullopt;
    text.remove_prefix(kBlockLinePrefix.size());
    DumpedBlock block{};
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Only the decimal digits are passed on, so a "0x" prefix cannot switch the base, and the
    // number of characters to remove is known. No digits at all yields nullopt.
    std::optional<uint64_t> virtual_mib = LeadingNumber(text.substr(0, digits));
    if (!virtual_mib) return std::nullopt;
    text.remove_prefix(digits);
    if (!StartsWith(text, kBlockLineMiddle)) return std::nullopt;
    text.remove_prefix(kBlockLineMiddle.size());
    digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    std::optional<uint64_t> file_mib = LeadingNumber(text.substr(0, digits));
    if (!file_mib) return std::nullopt;
    text.remove_prefix(digits);
    if (!StartsWith(text, "MiB")) return std::nullopt;
    text.remove_prefix(3);
    // After this test the rest is either empty or the partial mark, which is why a non-empty rest
    // is enough to set the flag below.
    if (!text.empty() && text != kPartial) return std::nullopt;
    block.virtual_offset_mib = *virtual_mib;
    block.file_offset_mib = *file_mib;
    block.partial = !text.empty();
    return block;
}

}  // namespace

std::optional<uint64_t> LeadingNumber(std::string_view text) {
    unsigned base = 10;
    // The prefix counts only when something follows it: "0x1F" gives 1 * 16 + 15 = 31, a bare "0x"
    // is read as decimal 0, and "0xZ" has no digits and gives nullopt.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    size_t digits = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        // Tests for overflow before multiplying. In decimal, 1844674407370955161 may still take a
        // final 5, which makes the 64-bit maximum, but not a 6.
        if (value > (UINT64_MAX - digit) / base) return std::nullopt;
        value = value * base + digit;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

// The parent flag is tested first, so a disk with both flags set is reported as differencing.
std::string DiskDump::Type() const {
    if (has_parent) return "differencing";
    if (leave_blocks_allocated) return "fixed";
    return "dynamic";
}

uint64_t DiskDump::BlockCount() const {
    if (block_size == 0) return 0;
    // The remainder decides the rounding, so nothing is added to the size that could overflow. A
    // 100 MiB disk with 32 MiB blocks has 3 whole blocks and a partial one, giving 4.
    return virtual_disk_size / block_size + (virtual_disk_size % block_size ? 1 : 0);
}

// The stack holds plain pointers to levels that root_ owns, directly or through the parent links.
// The root stays at the bottom until Finish, so Current has a level to return.
DumpParser::DumpParser() : root_(std::make_unique<DiskDump>()) { stack_.push_back(root_.get()); }

void DumpParser::Line(std::string_view text) {
    DiskDump* disk = Current();
    if (text == kRecursing) {
        in_linkage_ = false;
        disk->parent = std::make_unique<DiskDump>();
        stack_.push_back(disk->parent.get());
        return;
    }
    if (text == kExiting) {
        in_linkage_ = false;
        // Popping the root would leave Current without a level, so an unmatched exit is an error.
        if (stack_.size() < 2) throw std::runtime_error("dump leaves a parent disk it never entered");
        stack_.pop_back();
        return;
    }
    if (text == kLinkageInfo) {
        disk->linkage.emplace();
        in_linkage_ = true;
        return;
    }
    if (text == "====HEADER") {
        disk->seen |= kSeenHeader;
        return;
    }
    if (text == "====BAT") {
        disk->seen |= kSeenBatSection;
        return;
    }
    // The block belongs to the level now on top, so a child's blocks that follow its parent's dump
    // reach the child because the exit marker has already popped the parent.
    if (std::optional<DumpedBlock> block = BlockLine(text)) {
        disk->blocks.push_back(*block);
        return;
    }

    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return;
    // The split is at the first colon, so later ones stay in the value: "Absolute path: C:\a.vhdx"
    // keeps its drive letter.
    const std::string_view key = Trim(text.substr(0, colon));
    const std::string_view value = Trim(text.substr(colon + 1));

    // These keys count only inside the linkage section, which the absolute path closes. Other keys
    // met there fall through to the general list below.
    if (in_linkage_ && disk->linkage) {
        DumpedLinkage& linkage = *disk->linkage;
        if (key == "id") { linkage.id = std::string(value); return; }
        if (key == "id2") { linkage.id2 = std::string(value); return; }
        if (key == "Relative path") { linkage.relative_path = PathValue(value); return; }
        if (key == "Volume path") { linkage.volume_path = PathValue(value); return; }
        if (key == "Absolute path") {
            linkage.absolute_path = PathValue(value);
            in_linkage_ = false;
            return;
        }
    }

    if (key == "Creator") {
        // Only the blanks of the format are cut; the name keeps its own.
        std::string_view creator = text.substr(colon + 1);
        while (!creator.empty() && creator.front() == ' ') creator.remove_prefix(1);
        disk->creator = std::string(creator);
    } else if (key == "Sequence Number") {
        disk->sequence_number = Number(value, key);
    } else if (key == "FileWrite Guid") {
        disk->file_write_guid = std::string(value);
    } else if (key == "DataWrite Guid") {
        disk->data_write_guid = std::string(value);
    } else if (key == "Log Guid") {
        disk->log_guid = std::string(value);
    } else if (key == "Log Length") {
        disk->log_length = Number32(value, key);
    } else if (key == "Log Offset") {
        disk->log_offset = Number(value, key);
    } else if (key == "Metadata Offset") {
        disk->metadata_offset = Number(value, key);
    } else if (key == "Metadata Length") {
        disk->metadata_length = Number32(value, key);
    } else if (key == "BAT Offset") {
        disk->bat_offset = Number(value, key);
        disk->seen |= kSeenBatOffset;
    } else if (key == "BAT Length") {
        disk->bat_length = Number32(value, key);
        disk->seen |= kSeenBatLength;
    } else if (key == "BlockSize") {
        disk->block_size = Number32(value, key);
        disk->seen |= kSeenBlockSize;
    } else if (key == "LeaveBlocksAllocated") {
        // Anything but the exact word "Yes" reads as false.
        disk->leave_blocks_allocated = value == "Yes";
    } else if (key == "HasParent") {
        disk->has_parent = value == "Yes";
    } else if (key == "VirtualDiskSize") {
        disk->virtual_disk_size = Number(value, key);
        disk->seen |= kSeenVirtualSize;
    } else if (key == "LogicalSectorSize") {
        disk->logical_sector_size = Number32(value, key);
        disk->seen |= kSeenLogical;
    } else if (key == "PhysicalSectorSize") {
        disk->physical_sector_size = Number32(value, key);
        disk->seen |= kSeenPhysical;
    } else if (key == "ChunkRatio") {
        // No seen bit goes with this field, so Finish accepts a level without it. Keys that match
        // no branch are ignored.
        disk->chunk_ratio = Number32(value, key);
    }
}

// Ends the parser's use: the chain moves to the caller and the stack is emptied, so Line must not
// be called afterwards.
std::unique_ptr<DiskDump> DumpParser::Finish() {
    if (stack_.size() != 1) throw std::runtime_error("dump ends inside a parent disk");
    int depth = 0;
    for (const DiskDump* disk = root_.get(); disk; disk = disk->parent.get(), ++depth) {
        const std::string where = depth == 0 ? "the disk" : "parent level " + std::to_string(depth);
        const unsigned required = kSeenHeader | kSeenBatOffset | kSeenBatLength | kSeenBlockSize |
                                  kSeenVirtualSize | kSeenLogical | kSeenPhysical | kSeenBatSection;
        if ((disk->seen & required) != required)
            throw std::runtime_error("the structure dump of " + where + " is incomplete");
        // The flag and the parent level must agree in both directions, and a level with the flag
        // needs its linkage too.
        if (disk->has_parent && (!disk->linkage || !disk->parent))
            throw std::runtime_error("the structure dump of " + where + " lacks its parent");
        if (!disk->has_parent && disk->parent)
            throw std::runtime_error("the structure dump of " + where +
                                     " has a parent but no HasParent flag");
    }
    stack_.clear();
    return std::move(root_);
}

}  // namespace qvtool
