/*
 * Reads a parent locator item into the open context's linkage GUIDs and paths, and builds such an
 * item from key and value pairs. Reading checks the header and the size of the entry table, then
 * hands each record to ParseEntry, which bounds its key and value and stores the value in the
 * field its key selects. Only after the last record is the result judged as a whole: a linkage and
 * at least one path must be there. Composing writes the same layout: header, records, then the
 * text they point to.
 */
#include "metadata/parent_locator.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame/messages.h"
#include "frame/status.h"
#include "qvos_win/os.h"

namespace qv {

const Guid kParentLocatorType = {{0xb7, 0xef, 0x4a, 0xb0, 0x9e, 0xd1, 0x81, 0x4a, 0xb7, 0x89, 0x25,
                                  0xb8, 0xe9, 0x44, 0x59, 0x13}};

namespace {

// kUnknown stands for any key outside kKnownKeys; ParseEntry answers it with a corrupt status
// instead of skipping the record.
enum class LocatorKey {
    kParentLinkage,
    kParentLinkage2,
    kRelativePath,
    kVolumePath,
    kAbsoluteWin32Path,
    kUnknown,
};

struct KnownKey {
    const char* text;
    LocatorKey key;
};

constexpr KnownKey kKnownKeys[] = {
    {"parent_linkage", LocatorKey::kParentLinkage},
    {"parent_linkage2", LocatorKey::kParentLinkage2},
    {"relative_path", LocatorKey::kRelativePath},
    {"volume_path", LocatorKey::kVolumePath},
    {"absolute_win32_path", LocatorKey::kAbsoluteWin32Path},
};

// The key's UTF-16LE bytes spell exactly the ASCII `text`.
bool KeyEquals(const uint8_t* bytes, uint16_t length, const char* text) {
    size_t units = std::strlen(text);
    // The exact length keeps a key from matching its own prefix: "parent_linkage" needs 28 bytes,
    // "parent_linkage2" needs 30. Case counts as well.
    if (length != 2 * units) return false;
    for (size_t i = 0; i < units; ++i)
        if (bytes[2 * i] != static_cast<uint8_t>(text[i]) || bytes[2 * i + 1] != 0) return false;
    return true;
}

LocatorKey IdentifyKey(const uint8_t* bytes, uint16_t length) {
    for (const KnownKey& known : kKnownKeys)
        if (KeyEquals(bytes, length, known.text)) return known.key;
    return LocatorKey::kUnknown;
}

// Built byte by byte, so the value may lie at an odd address and the host's byte order does not
// matter: 5C 00 gives 0x005C.
char16_t LoadUnit(const uint8_t* bytes) {
    return static_cast<char16_t>(bytes[0] | (bytes[1] << 8));
}

// The first 38 units of the value, up to a 0 unit among them, are GUID text.
QvVhdxStatus ParseGuidValue(const uint8_t* value, uint16_t length, Guid* guid) {
    // A longer value is accepted and its tail ignored; a shorter one would be read past its end.
    if (length < kLocatorGuidValueLength) return QV_CORRUPT();
    char16_t text[kLocatorGuidValueLength / 2 + 1];
    for (uint32_t i = 0; i < kLocatorGuidValueLength / 2; ++i) text[i] = LoadUnit(value + 2 * i);
    // GuidFromText is given no length, so the text needs its own end mark.
    text[kLocatorGuidValueLength / 2] = 0;
    if (!GuidFromText(text, guid)) return QV_CORRUPT();
    return StatusOk();
}

// The whole value (0 units included) converted; the text ends at its first
// 0 unit, so a value that starts with one is empty.
QvVhdxStatus ParsePathValue(const uint8_t* value, uint16_t length, HeapText* field) {
    // An odd byte count would leave half a unit. ParseEntry has already refused length 0, so at
    // least one unit follows.
    if (length % 2 != 0) return QV_CORRUPT();
    size_t units = length / 2;
    std::unique_ptr<char16_t, FreeDeleter> wide(
        static_cast<char16_t*>(OsHeapAlloc(units * sizeof(char16_t))));
    if (!wide) return QV_NO_MEMORY();
    for (size_t i = 0; i < units; ++i) wide.get()[i] = LoadUnit(value + 2 * i);
    HeapText text(Utf16ToUtf8Alloc(wide.get(), units));
    if (!text) return QV_NO_MEMORY();
    // An empty path is corrupt, not absent, so a path field that is set always holds some text. A
    // repeated key replaces the earlier path.
    if (text.get()[0] == '\0') return QV_CORRUPT();
    *field = std::move(text);
    return StatusOk();
}

// An absent path is a null pointer, which "%s" must not receive.
const char* OrEmpty(const HeapText& text) { return text ? text.get() : ""; }

void DumpLinkage(const QvVhdxLogSink* sink, const OpenContext& context) {
    char id[39];
    char id2[39];
    GuidToText(context.parent_linkage, id);
    GuidToText(context.parent_linkage2, id2);
    LogMessage(sink, 0, "*** Parent linkage info: ***");
    LogMessage(sink, 0, "id:               %s", id);
    LogMessage(sink, 0, "id2:              %s", id2);
    LogMessage(sink, 0, "Relative path:    %s", OrEmpty(context.relative_path));
    LogMessage(sink, 0, "Volume path:      %s", OrEmpty(context.volume_path));
    LogMessage(sink, 0, "Absolute path:    %s", OrEmpty(context.absolute_win32_path));
}

QvVhdxStatus ParseEntry(OpenContext* context, const uint8_t* item, uint32_t item_length,
                        const VHDX_PARENT_LOCATOR_ENTRY& entry) {
    // Offsets count from the start of the item. The sum is made in 64 bits because in 32 bits
    // offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 and pass.
    if (entry.KeyLength == 0 || uint64_t{entry.KeyOffset} + entry.KeyLength > item_length)
        return QV_CORRUPT();
    if (entry.ValueLength == 0 || uint64_t{entry.ValueOffset} + entry.ValueLength > item_length)
        return QV_CORRUPT();
    const uint8_t* value = item + entry.ValueOffset;
    switch (IdentifyKey(item + entry.KeyOffset, entry.KeyLength)) {
    case LocatorKey::kParentLinkage: {
        QvVhdxStatus status = ParseGuidValue(value, entry.ValueLength, &context->parent_linkage);
        if (Failed(status)) return status;
        // A zero GUID is refused here because zero also means "not given" in the check after the
        // last record.
        if (IsZero(context->parent_linkage)) return QV_CORRUPT();
        return StatusOk();
    }
    // Zero is allowed here: OpenParentDisk compares the second linkage only when it is not zero.
    case LocatorKey::kParentLinkage2:
        return ParseGuidValue(value, entry.ValueLength, &context->parent_linkage2);
    case LocatorKey::kRelativePath:
        return ParsePathValue(value, entry.ValueLength, &context->relative_path);
    case LocatorKey::kVolumePath:
        return ParsePathValue(value, entry.ValueLength, &context->volume_path);
    case LocatorKey::kAbsoluteWin32Path:
        return ParsePathValue(value, entry.ValueLength, &context->absolute_win32_path);
    case LocatorKey::kUnknown: break;
    }
    return QV_CORRUPT();
}

}  // namespace

// `item` must hold entry->length bytes and at least a whole header, which is copied before any
// length is compared. Values go straight into the context, so a failure can leave some fields
// already set.
QvVhdxStatus ParseParentLocator(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY* entry,
                                const uint8_t* item) {
    const uint32_t item_length = entry->length;
    VHDX_PARENT_LOCATOR_HEADER header;
    std::memcpy(&header, item, sizeof header);
    // Checked first, since the records have a known meaning only for this locator type.
    if (!(header.LocatorType == kParentLocatorType)) return QV_NOT_SUPPORTED();
    if (header.KeyValueCount == 0) return QV_CORRUPT();
    // The whole record table must fit before the loop copies from it; the text the records point
    // to is bounded one by one in ParseEntry.
    if (item_length < sizeof header + uint64_t{sizeof(VHDX_PARENT_LOCATOR_ENTRY)} * header.KeyValueCount)
        return QV_CORRUPT();

    for (uint32_t k = 0; k < header.KeyValueCount; ++k) {
        VHDX_PARENT_LOCATOR_ENTRY locator_entry;
        std::memcpy(&locator_entry, item + sizeof header + sizeof locator_entry * k,
                    sizeof locator_entry);
        QvVhdxStatus status = ParseEntry(context, item, item_length, locator_entry);
        if (Failed(status)) return status;
    }

    // Dumped before the last checks, so a locator refused for a missing linkage or path still
    // shows what it held.
    if (context->params && context->params->dump) DumpLinkage(&context->disk->log_sink, *context);
    // Catches a locator without a parent_linkage key; this relies on the context's linkage being
    // zero before the parse.
    if (IsZero(context->parent_linkage)) return QV_CORRUPT();
    // One path is enough, as OpenParentDisk tries whichever of the three are set.
    if (!context->relative_path && !context->volume_path && !context->absolute_win32_path)
        return QV_CORRUPT();
    return StatusOk();
}

namespace {

// Low byte first, the order LoadUnit reads back.
void PutU16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// Writes the units as UTF-16LE; returns the position behind them.
uint8_t* PutUnits(uint8_t* at, const char16_t* units, size_t count) {
    for (size_t i = 0; i < count; ++i) PutU16(at + 2 * i, units[i]);
    return at + 2 * count;
}

// Each character becomes one unit with a zero high byte, as KeyEquals expects. No end mark is
// written, because the record carries the length.
uint8_t* PutAsciiKey(uint8_t* at, const char* key) {
    size_t count = std::strlen(key);
    for (size_t i = 0; i < count; ++i) PutU16(at + 2 * i, static_cast<uint8_t>(key[i]));
    return at + 2 * count;
}

}  // namespace

// The record fields are 16 bits wide, so `count` must not exceed 65535 nor a value 32767 units.
// Keys and values must not be empty, or ParseEntry refuses the item. On failure *out is left
// untouched.
QvVhdxStatus ComposeParentLocator(const LocatorPair* pairs, size_t count, ItemBytes* out) {
    size_t length = sizeof(VHDX_PARENT_LOCATOR_HEADER) + count * sizeof(VHDX_PARENT_LOCATOR_ENTRY);
    // Every key character and value unit takes two bytes. One pair of "parent_linkage" and a
    // 38-unit GUID adds 28 + 76 = 104 bytes to the header and its record.
    for (size_t k = 0; k < count; ++k) length += 2 * (std::strlen(pairs[k].key) + pairs[k].units);
    std::unique_ptr<uint8_t, FreeDeleter> bytes(static_cast<uint8_t*>(OsHeapAlloc(length)));
    if (!bytes) return QV_NO_MEMORY();
    uint8_t* item = bytes.get();
    // The header and the entry table are the records the reader takes them
    // as, written whole.
    VHDX_PARENT_LOCATOR_HEADER header{};
    header.LocatorType = kParentLocatorType;
    header.KeyValueCount = static_cast<uint16_t>(count);
    std::memcpy(item, &header, sizeof header);
    uint8_t* text = item + sizeof(VHDX_PARENT_LOCATOR_HEADER) +
                    count * sizeof(VHDX_PARENT_LOCATOR_ENTRY);
    // Each key is followed directly by its value, and that by the next key, so the end of one
    // piece is the start of the next and the lengths are plain differences.
    for (size_t k = 0; k < count; ++k) {
        uint8_t* key = text;
        uint8_t* value = PutAsciiKey(key, pairs[k].key);
        text = PutUnits(value, pairs[k].value, pairs[k].units);
        VHDX_PARENT_LOCATOR_ENTRY entry{};
        entry.KeyOffset = static_cast<uint32_t>(key - item);
        entry.ValueOffset = static_cast<uint32_t>(value - item);
        entry.KeyLength = static_cast<uint16_t>(value - key);
        entry.ValueLength = static_cast<uint16_t>(text - value);
        std::memcpy(item + sizeof(VHDX_PARENT_LOCATOR_HEADER) + k * sizeof entry, &entry,
                    sizeof entry);
    }
    // Ownership passes to the caller's item only once all of it is written.
    out->bytes = std::move(bytes);
    out->length = static_cast<uint32_t>(length);
    return StatusOk();
}

}  // namespace qv
