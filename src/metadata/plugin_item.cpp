#include "metadata/plugin_item.h"

#include <cstring>
#include <memory>

#include "frame/messages.h"
#include "frame/status.h"
#include "metadata/item_bytes.h"
#include "qvos_win/text.h"

namespace qv {
namespace {

constexpr int64_t kMiBDivisor = int64_t{1} << 20;

// The MiB figure of a signed field: a division that rounds toward zero,
// printed as unsigned like the field itself.
uint64_t SignedMiB(int64_t value) { return static_cast<uint64_t>(value / kMiBDivisor); }

void DumpHeader(const QvVhdxLogSink* sink, const uint8_t* item) {
    int64_t virtual_disk_size = LoadItemValue<int64_t>(item + kPluginVirtualDiskSizeOffset);
    int64_t trailer_offset = LoadItemValue<int64_t>(item + kPluginGptTrailerOffsetOffset);
    LogMessage(sink, 0, "%s", "");
    LogMessage(sink, 0, "====PlugIn Header");
    LogMessage(sink, 0, "nVirtualDiskSize:        0x%016I64X (~%I64u MiB)",
               static_cast<uint64_t>(virtual_disk_size), SignedMiB(virtual_disk_size));
    LogMessage(sink, 0, "nMbrGptSize:             0x%016I64X",
               LoadItemValue<uint64_t>(item + kPluginMbrGptSizeOffset));
    LogMessage(sink, 0, "nGptTrailerLength:     0x%016I64X",
               LoadItemValue<uint64_t>(item + kPluginGptTrailerLengthOffset));
    LogMessage(sink, 0, "nGptTrailerDiskOffset:     0x%016I64X (~%I64u MiB)",
               static_cast<uint64_t>(trailer_offset), SignedMiB(trailer_offset));
    LogMessage(sink, 0, "cbMaxMetaData:           0x%08X",
               LoadItemValue<uint32_t>(item + kPluginMaxMetaDataOffset));
    LogMessage(sink, 0, "cbTotalMetaData:         0x%08X",
               LoadItemValue<uint32_t>(item + kPluginTotalMetaDataOffset));
}

// The list's text up to its 0 unit, or null when the list has no 0 unit
// inside the item, cannot be converted or memory runs out. The units are
// copied first: the list may start at an odd address.
char* ImageFileListText(const uint8_t* list, uint64_t available) {
    uint64_t units = 0;
    for (;; ++units) {
        if (2 * units + 2 > available) return nullptr;
        if (list[2 * units] == 0 && list[2 * units + 1] == 0) break;
    }
    std::unique_ptr<char16_t, FreeDeleter> copy(
        static_cast<char16_t*>(OsHeapAlloc(static_cast<size_t>(2 * units + 2))));
    if (!copy) return nullptr;
    std::memcpy(copy.get(), list, static_cast<size_t>(2 * units));
    return Utf16ToUtf8Alloc(copy.get(), static_cast<size_t>(units));
}

// At most `precision` bytes of the text, shortened so that no character is
// cut in two: the sink is promised whole UTF-8.
int WholeCharacters(const char* text, int precision) {
    size_t length = std::strlen(text);
    if (static_cast<size_t>(precision) >= length) return precision;
    while (precision > 0 && (static_cast<uint8_t>(text[precision]) & 0xC0) == 0x80) --precision;
    return precision;
}

void DumpVolumeRecord(const QvVhdxLogSink* sink, const uint8_t* item, uint64_t item_length,
                      uint32_t record_offset) {
    if (uint64_t{record_offset} + kVolumeImageFileListOffset > item_length) return;
    const uint8_t* record = item + record_offset;
    int64_t volume_size = LoadItemValue<int64_t>(record + kVolumeSizeOffset);
    uint16_t list_length = LoadItemValue<uint16_t>(record + kVolumeListLengthOffset);
    LogMessage(sink, 0, "\t====PlugIn Metadata");
    LogMessage(sink, 0, "\t\tMySize:          0x%08X",
               LoadItemValue<uint32_t>(record + kVolumeMySizeOffset));
    LogMessage(sink, 0, "\t\tnVolumeSize:   0x%016I64X (~%I64u MiB)",
               static_cast<uint64_t>(volume_size), SignedMiB(volume_size));
    LogMessage(sink, 0, "\t\tnVolumeOffset:     0x%016I64X",
               LoadItemValue<uint64_t>(record + kVolumeOffsetOffset));
    LogMessage(sink, 0, "\t\tcbPassword:    %d",
               static_cast<int>(LoadItemValue<uint16_t>(record + kVolumePasswordSizeOffset)));

    uint64_t list_start = uint64_t{record_offset} + kVolumeImageFileListOffset;
    HeapText list(ImageFileListText(item + list_start, item_length - list_start));
    if (!list) return;
    // Half the list's length in characters, but never more than 80.
    int precision = (list_length & ~1u) < 160 ? list_length / 2 : 80;
    LogMessage(sink, 0, "\t\timageFileList:     %.*s", WholeCharacters(list.get(), precision),
               list.get());
}

void DumpVolumes(const QvVhdxLogSink* sink, const uint8_t* item, uint64_t item_length) {
    for (uint32_t i = 0; i < kPluginVolumeCount; ++i) {
        const uint8_t* slot = item + kPluginVolumeTableOffset + 8 * i;
        uint32_t size = LoadItemValue<uint32_t>(slot);
        uint32_t record_offset = LoadItemValue<uint32_t>(slot + 4);
        if (size == 0) return;  // the table ends at its first empty record
        LogMessage(sink, 0, "\n====Volume %d", static_cast<int>(i + 1));
        LogMessage(sink, 0, "\tcbSize:             0x%08X", size);
        LogMessage(sink, 0, "\tcbMetaDataOffset:   0x%08X", record_offset);
        LogMessage(sink, 0, "%s", "");
        DumpVolumeRecord(sink, item, item_length, record_offset);
    }
}

}  // namespace

QvVhdxStatus ParsePluginItem(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY* entry,
                             const uint8_t* item) {
    bool dump = context->params && context->params->dump;
    const QvVhdxLogSink* sink = &context->disk->log_sink;
    if (dump) DumpHeader(sink, item);
    if (LoadItemValue<uint32_t>(item + kPluginTotalMetaDataOffset) != entry->length)
        return QV_CORRUPT();
    if (dump) DumpVolumes(sink, item, entry->length);
    return StatusOk();
}

}  // namespace qv
