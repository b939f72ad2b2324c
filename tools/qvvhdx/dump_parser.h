// Reads the structure dump that the library delivers at level 0 when a disk
// is opened with `dump` set, and turns it into the description of the disk
// and of its parent chain. The public interface has no query for the block
// size, the disk type, the block table or the chain; the dump is where a
// host program learns them.
//
// The dump of a differencing disk holds the whole dump of its parent between
// "****************Recursing into parent disk..." and
// "****************Exiting from parent recurse...", after the child's
// metadata and before the child's own block lines, and the parent's dump
// does the same for its own parent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvtool {

// One "Virtual DiskOffset %I64uMiB at Physical FileOffset %I64uMiB%s" line:
// a payload block that the file holds.
struct DumpedBlock {
    uint64_t virtual_offset_mib;
    uint64_t file_offset_mib;
    bool partial;  // " (PARTIAL)": the block carries a sector bitmap
};

// The lines after "*** Parent linkage info: ***". A path the locator does
// not give is empty.
struct DumpedLinkage {
    std::string id;
    std::string id2;
    std::string relative_path;
    std::string volume_path;
    std::string absolute_path;
};

// One level of the chain. Fields the dump did not carry keep their zero
// values; Finish checks that the ones every open prints are present.
struct DiskDump {
    std::string creator;
    uint64_t sequence_number = 0;
    std::string file_write_guid;
    std::string data_write_guid;
    std::string log_guid;
    uint32_t log_length = 0;
    uint64_t log_offset = 0;
    uint64_t metadata_offset = 0;
    uint32_t metadata_length = 0;
    uint64_t bat_offset = 0;
    uint32_t bat_length = 0;

    uint32_t block_size = 0;
    uint64_t virtual_disk_size = 0;
    uint32_t logical_sector_size = 0;
    uint32_t physical_sector_size = 0;
    bool leave_blocks_allocated = false;
    bool has_parent = false;
    uint32_t chunk_ratio = 0;

    std::optional<DumpedLinkage> linkage;
    std::vector<DumpedBlock> blocks;  // in block order, as the dump lists them
    std::unique_ptr<DiskDump> parent;

    // "fixed", "dynamic" or "differencing", from the file parameters.
    std::string Type() const;
    // ceil(virtual_disk_size / block_size), 0 without a block size.
    uint64_t BlockCount() const;

    // Which fields the dump carried, for Finish's checks.
    unsigned seen = 0;
};

class DumpParser {
public:
    DumpParser();

    // One level-0 line, exactly as the library delivered it.
    void Line(std::string_view text);

    // The disk and its chain. Throws std::runtime_error when the dump is not
    // complete: a recursion left open, a parent without a linkage, or a
    // level without its BAT, block size, virtual size or sector sizes.
    std::unique_ptr<DiskDump> Finish();

private:
    DiskDump* Current() { return stack_.back(); }

    std::unique_ptr<DiskDump> root_;
    std::vector<DiskDump*> stack_;
    bool in_linkage_ = false;
};

// A hexadecimal or decimal number at the start of the text ("0x%X", "%u"),
// stopping at the first character that is no digit.
std::optional<uint64_t> LeadingNumber(std::string_view text);

}  // namespace qvtool
