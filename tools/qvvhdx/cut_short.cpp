/*
 * Finds blocks lost to a truncated file by comparing each block's place in the table with the
 * file's actual size. The warning runs this count for each level of the chain, so a damaged parent
 * is reported under its own path. The count only informs: a file that cannot be read yields 0, not
 * an error.
 */
#include "cut_short.h"

#include <algorithm>
#include <vector>

#include "file_io.h"
#include "options.h"

namespace qvtool {

uint64_t BlocksPastTheEnd(const std::string& path, const DiskLevel& level) {
    constexpr uint64_t kOffsetMask = ~uint64_t{0xFFFFF};
    constexpr uint64_t kPieceEntries = uint64_t{1} << 17;  // 1 MiB of the table
    // Keeps the division below from a zero divisor and block_count - 1 from wrapping.
    if (level.block_size == 0 || level.block_count == 0) return 0;
    // Payload entries before each sector bitmap entry: with 512-byte sectors and 32 MiB blocks,
    // 2^32 / 2^25 = 128.
    const uint64_t ratio = (uint64_t{1} << 23) * level.logical_sector_size / level.block_size;
    if (ratio == 0) return 0;
    try {
        File file = File::Open(path, File::Mode::kRead);
        const uint64_t file_size = file.Size();
        // Bitmap entries shift later blocks: at ratio 128, block 128 sits at index 129, behind the
        // bitmap entry at 128.
        const uint64_t last_index = (level.block_count - 1) + (level.block_count - 1) / ratio;
        const uint64_t entries = std::min<uint64_t>(last_index + 1, level.bat_length / 8);
        std::vector<unsigned char> piece;
        uint64_t past = 0;
        for (uint64_t first = 0; first < entries; first += kPieceEntries) {
            const uint64_t count = std::min(kPieceEntries, entries - first);
            piece.resize(static_cast<size_t>(count * 8));
            // The table itself may be cut off; what was counted up to here still stands.
            if (file.ReadAt(piece.data(), piece.size(), level.bat_offset + first * 8) != piece.size())
                return past;
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t index = first + i;
                if (index % (ratio + 1) == ratio) continue;  // a sector bitmap entry
                uint64_t entry = 0;
                // Entries are little-endian, so the highest byte goes in first.
                for (int b = 7; b >= 0; --b) entry = (entry << 8) | piece[static_cast<size_t>(i * 8 + b)];
                const unsigned state = static_cast<unsigned>(entry & 7);
                if (state != 6 && state != 7) continue;
                const uint64_t block = index - index / (ratio + 1);
                const uint64_t start = block * level.block_size;
                // The last block needs only the bytes up to the disk's end: 4 MiB for the block at
                // 96 MiB of a 100 MiB disk.
                const uint64_t span = std::min<uint64_t>(level.block_size, level.virtual_disk_size - start);
                const uint64_t offset = entry & kOffsetMask;
                if (offset > file_size || file_size - offset < span) ++past;
            }
        }
        return past;
    } catch (const Failure&) {
        return 0;
    }
}

void WarnOfBlocksPastTheEnd(const DiskDescription& description) {
    for (const DiskLevel& level : description.levels) {
        const uint64_t past = BlocksPastTheEnd(level.path, level);
        if (past == 0) continue;
        PrintError("warning: '" + level.path + "' is cut short: " + std::to_string(past) + " block" +
                   (past == 1 ? " lies" : "s lie") +
                   " past the end of its file (reads there fail); 'qvvhdx check " + level.path +
                   "' lists them");
    }
}

}  // namespace qvtool
