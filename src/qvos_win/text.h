// UTF-8 / UTF-16 conversion and the braced text form of GUIDs.
//
// The converters take lengths, need no terminator and write none; a
// destination size of 0 makes the call a size query. They report through the
// thread's last error: 0 after success, 1113 for malformed input, 122 when the
// destination is too small. They never write past the size they are given
// and leave the destination untouched when a failure is found while
// measuring. The allocating wrappers return heap memory released with free().
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// A GUID in the Windows byte layout: a u32 and two u16 little-endian, then
// eight bytes in order. Compared as 16 raw bytes.
struct Guid {
    uint8_t bytes[16];
};

inline bool operator==(const Guid& a, const Guid& b) {
    for (int i = 0; i < 16; ++i)
        if (a.bytes[i] != b.bytes[i]) return false;
    return true;
}

// True for the GUID of sixteen zero bytes (no GUID set).
inline bool IsZero(const Guid& guid) { return guid == Guid{}; }

// Number of UTF-8 bytes written (or needed, for a size query); 0 on failure
// or for empty input.
size_t Utf16ToUtf8(const char16_t* source, size_t units, char* destination,
                   size_t destination_size);

// Number of UTF-16 units written (or needed); 0 on failure or empty input.
size_t Utf8ToUtf16(const char* source, size_t bytes, char16_t* destination,
                   size_t destination_units);

// A new NUL-terminated UTF-8 string, or null.
char* Utf16ToUtf8Alloc(const char16_t* source, size_t units);

// A new zero-terminated UTF-16 string of a NUL-terminated UTF-8 one (null
// gives null), or null.
char16_t* Utf8ToUtf16Alloc(const char* source);

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and a NUL: 39 bytes.
void GuidToText(const Guid& guid, char* text);

// 1 when the zero-terminated text is a GUID with or without braces (either
// case), storing it in *guid unless guid is null; else 0, with *guid left as
// it was.
int GuidFromText(const char16_t* text, Guid* guid);

// Writes the two upper-case hexadecimal digits of the byte; returns the
// position just past them.
char* ByteToHexPair(uint8_t byte, char* destination);

// 1 and *byte stored when both characters are hexadecimal digits, else 0.
int HexPairToByte(const char* pair, uint8_t* byte);

}  // namespace qv
