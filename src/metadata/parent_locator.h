// The parent locator item of a differencing disk (row "parent_locator" of
// the item table): the parent's identity and the paths it may be found at.
// Its reader (the open) and its writer (QvVhdxCreate) live here together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "format/open_context.h"
#include "frame/messages.h"
#include "metadata/metadata_structures.h"
#include "qvos_win/text.h"
#include "qvvhdx.h"

namespace qv {

// The item begins with this header; KeyValueCount entries follow it. All
// offsets count from the item's first byte; keys and values are UTF-16LE
// without a terminator.
struct VHDX_PARENT_LOCATOR_HEADER {
    Guid LocatorType;  // kParentLocatorType
    uint16_t Reserved;
    uint16_t KeyValueCount;
};

struct VHDX_PARENT_LOCATOR_ENTRY {
    uint32_t KeyOffset;
    uint32_t ValueOffset;
    uint16_t KeyLength;  // bytes
    uint16_t ValueLength;
};

static_assert(sizeof(VHDX_PARENT_LOCATOR_HEADER) == 20);
static_assert(offsetof(VHDX_PARENT_LOCATOR_HEADER, Reserved) == 16);
static_assert(offsetof(VHDX_PARENT_LOCATOR_HEADER, KeyValueCount) == 18);
static_assert(sizeof(VHDX_PARENT_LOCATOR_ENTRY) == 12);
static_assert(offsetof(VHDX_PARENT_LOCATOR_ENTRY, ValueOffset) == 4);
static_assert(offsetof(VHDX_PARENT_LOCATOR_ENTRY, KeyLength) == 8);
static_assert(offsetof(VHDX_PARENT_LOCATOR_ENTRY, ValueLength) == 10);

// b04aefb7-d19e-4a81-b789-25b8e9445913, the only locator type this reader
// knows.
extern const Guid kParentLocatorType;

// A GUID value holds at least this many bytes: 38 units of braced text (or
// 36 of bare text and a 0 unit).
inline constexpr uint32_t kLocatorGuidValueLength = 76;

// The item handler. Checks the item's structure and stores the parent's
// identity (parent_linkage, and parent_linkage2 when given) and its paths
// (relative_path, volume_path, absolute_win32_path; heap texts owned by the
// open context) in `context`. Keys are matched exactly, upper and lower case
// apart; a key given twice takes its last value. In dump mode the identities
// and paths are written at level 0 once all entries are read (a path the
// item does not give shows as empty), before the final checks.
//
// Fails with -50 for another locator type, -1392 for a malformed item, an
// unknown key, a missing or all-zero parent_linkage or no path at all, and
// -8 when a path cannot be converted. Sends no failure message; the metadata
// stage reports.
QvVhdxStatus ParseParentLocator(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY* entry,
                                const uint8_t* item);

// Bytes of a metadata item, heap memory released with free().
struct ItemBytes {
    std::unique_ptr<uint8_t, FreeDeleter> bytes;
    uint32_t length = 0;
};

// One key of a locator to compose and its value: an ASCII key, and `units`
// UTF-16 units without a terminator.
struct LocatorPair {
    const char* key;
    const char16_t* value;
    size_t units;
};

// The writer of the layout ParseParentLocator reads: the header (locator
// type kParentLocatorType), the entry table and the texts, key and value
// behind each other in entry order, as a new heap item in *out. The caller
// keeps every key and value within the 16-bit lengths. -8 when memory runs
// out.
QvVhdxStatus ComposeParentLocator(const LocatorPair* pairs, size_t count, ItemBytes* out);

}  // namespace qv
