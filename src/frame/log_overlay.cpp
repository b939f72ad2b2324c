/*
 * Holds log writes in memory and lays them over a buffer that stands for a range of the file. A
 * new overlay has room for its writes but a write_count of zero, so it changes nothing until
 * filled.
 */
#include "frame/log_overlay.h"

#include <cstdlib>
#include <cstring>

#include "qvos_win/os.h"

namespace qv {

LogOverlay* NewLogOverlay(uint32_t write_count, uint32_t data_sectors) {
    auto* overlay = static_cast<LogOverlay*>(OsHeapAlloc(sizeof(LogOverlay)));
    if (!overlay) return nullptr;
    // Null pointers and zero sizes let FreeLogOverlay take a half-built record.
    std::memset(overlay, 0, sizeof *overlay);
    if (write_count != 0) {
        overlay->writes =
            static_cast<LogOverlayWrite*>(OsHeapAlloc(sizeof(LogOverlayWrite) * write_count));
        if (!overlay->writes) {
            FreeLogOverlay(overlay);
            return nullptr;
        }
    }
    if (data_sectors != 0) {
        // Widened first: 0x100000 sectors make 4 GiB, past 32 bits.
        overlay->sectors_size = uint64_t{data_sectors} * 4096;
        overlay->sectors = static_cast<uint8_t*>(OsPageAlloc(overlay->sectors_size));
        if (!overlay->sectors) {
            overlay->sectors_size = 0;
            FreeLogOverlay(overlay);
            return nullptr;
        }
    }
    return overlay;
}

void FreeLogOverlay(LogOverlay* overlay) {
    if (!overlay) return;
    std::free(overlay->writes);
    OsPageFree(overlay->sectors, overlay->sectors_size);
    std::free(overlay);
}

void ApplyLogOverlay(const LogOverlay* overlay, uint8_t* buffer, uint64_t file_offset,
                     uint64_t length) {
    if (length == 0) return;
    const uint64_t end = file_offset + length;
    // Array order matters: where writes overlap, the later one wins.
    for (uint32_t i = 0; i < overlay->write_count; ++i) {
        const LogOverlayWrite& write = overlay->writes[i];
        const uint64_t write_end = write.file_offset + write.length;
        if (write_end <= file_offset || write.file_offset >= end) continue;
        const uint64_t from = write.file_offset > file_offset ? write.file_offset : file_offset;
        const uint64_t to = write_end < end ? write_end : end;
        // For a buffer at 8192 of 8192 bytes and a write at 4096 of 8192, from is 8192 and to
        // 12288: 4096 bytes go to the buffer's start, taken from data + 4096.
        uint8_t* target = buffer + (from - file_offset);
        // A write without data stands for zeros.
        if (write.data)
            std::memcpy(target, write.data + (from - write.file_offset), to - from);
        else
            std::memset(target, 0, to - from);
    }
}

}  // namespace qv
