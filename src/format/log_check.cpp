/*
 * Prints the log in two independent views. DumpSlot reads raw bytes at fixed slots and checks
 * neither the LogGuid nor the neighbouring entries, so it can show a stale entry that is no part
 * of the active sequence. The closing line comes from the overlay that LoadLog hangs on the disk,
 * so the dump has to run after the load and before a replay, which frees the overlay and clears
 * the LogGuid.
 */
#include "format/log_check.h"

#include <cstring>

#include "format/structures.h"
#include "frame/log_overlay.h"
#include "frame/messages.h"
#include "frame/status.h"

namespace qv {
namespace {

constexpr uint32_t kSlotSize = 4096;
constexpr uint32_t kEntryHeaderSize = 64;
constexpr uint32_t kDescriptorSize = 32;

struct VHDX_LOG_ENTRY_HEADER {
    uint32_t Signature;
    uint32_t Checksum;
    uint32_t EntryLength;
    uint32_t Tail;
    uint64_t SequenceNumber;
    uint32_t DescriptorCount;
    uint32_t Reserved;
    Guid LogGuid;
    uint64_t FlushedFileOffset;
    uint64_t LastFileOffset;
};
static_assert(sizeof(VHDX_LOG_ENTRY_HEADER) == kEntryHeaderSize);

// KindSpecific is not interpreted here: a data descriptor carries twelve bytes of its update
// there, a zero descriptor the length of its range.
struct VHDX_LOG_DESCRIPTOR {
    char Signature[4];
    uint8_t KindSpecific[12];
    uint64_t FileOffset;
    uint64_t SequenceNumber;
};
static_assert(sizeof(VHDX_LOG_DESCRIPTOR) == kDescriptorSize);

// One entry slot. `available` is the number of log bytes from the start of
// the slot: an entry that claims more, or whose checksum fails, is not one
// the log holds and prints nothing.
QvVhdxStatus DumpSlot(uint8_t* entry_bytes, uint32_t slot, uint32_t available,
                      const QvVhdxLogSink* sink) {
    VHDX_LOG_ENTRY_HEADER entry;
    std::memcpy(&entry, entry_bytes, sizeof entry);
    if (entry.Signature != kLogEntrySignature) return StatusOk();
    // The length is bounded before the checksum runs over it, which keeps VerifyChecksum inside
    // the log: in a 1 MiB log, slot 1 may claim at most 1044480 bytes.
    if (entry.EntryLength < kEntryHeaderSize || entry.EntryLength > available) return StatusOk();
    if (!VerifyChecksum(entry_bytes, entry.EntryLength)) return StatusOk();

    LogMessage(sink, 0, "");
    LogMessage(sink, 0, "====LOG ENTRY %i", static_cast<int>(slot));
    LogMessage(sink, 0, "EntryLength:       0x%08X", entry.EntryLength);
    LogMessage(sink, 0, "Tail:              0x%08X", entry.Tail);
    LogMessage(sink, 0, "SequenceNumber:    0x%016I64X", entry.SequenceNumber);
    LogMessage(sink, 0, "DescriptorCount:   0x%08X", entry.DescriptorCount);
    LogMessage(sink, 0, "FlushedFileOffset: 0x%016I64X (~%I64u MiB)", entry.FlushedFileOffset,
               entry.FlushedFileOffset >> 20);
    LogMessage(sink, 0, "LastFileOffset:    0x%016I64X (~%I64u MiB)", entry.LastFileOffset,
               entry.LastFileOffset >> 20);
    LogMessage(sink, 0, "");

    // Widened before the multiplication: a count of 0x08000000 times 32 is 2^32, which would wrap
    // to 0 in 32 bits and pass the test below.
    uint64_t descriptors_end =
        kEntryHeaderSize + uint64_t{entry.DescriptorCount} * kDescriptorSize;
    if (descriptors_end > entry.EntryLength)
        return Reported(sink, QV_CORRUPT(), "Log descriptors exceed the log entry");
    for (uint32_t i = 0; i < entry.DescriptorCount; ++i) {
        VHDX_LOG_DESCRIPTOR descriptor;
        std::memcpy(&descriptor, entry_bytes + kEntryHeaderSize + i * kDescriptorSize,
                    sizeof descriptor);
        LogMessage(sink, 0, "    Descriptor %u", i);
        LogMessage(sink, 0, "Type:          %c%c%c%c", descriptor.Signature[0],
                   descriptor.Signature[1], descriptor.Signature[2], descriptor.Signature[3]);
        // The shift rounds down to whole MiB, so 0x2FF000 shows as ~2.
        LogMessage(sink, 0, "FileOffset     0x%016I64X (~%I64u MiB)", descriptor.FileOffset,
                   descriptor.FileOffset >> 20);
        // Tested after the printing, so the descriptor that fails the dump is the last one shown.
        if (descriptor.SequenceNumber != entry.SequenceNumber)
            return Reported(sink, QV_CORRUPT(), "Wrong log descriptor sequence");
        LogMessage(sink, 0, "");
    }
    return StatusOk();
}

}  // namespace

QvVhdxStatus DumpLog(const QvVhdxDisk* disk, const LogRegion& log, const QvVhdxLogSink* sink) {
    LogMessage(sink, 0, "");
    LogMessage(sink, 0, "====LOG");
    if (IsZero(disk->header.LogGuid) || !log.bytes) {
        LogMessage(sink, 0, "Log region is empty or has no valid entries");
        return StatusOk();
    }
    for (uint32_t slot = 0; slot < 2; ++slot) {
        const uint32_t start = slot * kSlotSize;
        // DumpSlot reads a full entry header before any length test, so a slot must lie wholly in
        // the log: one of 4096 bytes has slot 0 only.
        if (start + kSlotSize > log.length) break;
        QvVhdxStatus status = DumpSlot(log.bytes + start, slot, log.length - start, sink);
        if (Failed(status)) return status;
    }
    const LogOverlay* overlay = disk->log_overlay;
    // LoadLog leaves no overlay when it finds no valid sequence, so this line can follow entries
    // that were printed above.
    if (!overlay) {
        LogMessage(sink, 0, "Log region is empty or has no valid entries");
        return StatusOk();
    }
    LogMessage(sink, 0,
               "Active log sequence 0x%016I64X to 0x%016I64X: %u entries, %u descriptors, %s",
               overlay->first_sequence, overlay->last_sequence, overlay->entry_count,
               overlay->write_count,
               disk->read_only ? "applied in memory" : "replayed into the file");
    return StatusOk();
}

}  // namespace qv
