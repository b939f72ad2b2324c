#include "qvos_win/text.h"

#include <cstdlib>
#include <cstring>

#include "qvos_win/os.h"

namespace qv {
namespace {

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// UTF-8 bytes of the UTF-16 text, or false when a high surrogate is not
// followed by a low one. A lone low surrogate is not an error: it is measured
// and encoded as an ordinary three-byte unit (0xDC00 gives ED B0 80), which
// Utf8ToUtf16 refuses on the way back. Leaves the last error alone.
bool MeasureUtf16(const char16_t* source, size_t units, size_t* count) {
    size_t bytes = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t unit = source[i];
        if (IsHighSurrogate(unit)) {
            if (i + 1 >= units || !IsLowSurrogate(source[i + 1])) return false;
            bytes += 4;
            ++i;
        } else if (unit >= 0x0800) {
            bytes += 3;
        } else if (unit >= 0x0080) {
            bytes += 2;
        } else {
            bytes += 1;
        }
    }
    *count = bytes;
    return true;
}

// UTF-16 units of the UTF-8 text, or false on a truncated sequence, an
// overlong form, a stray continuation byte or a lead byte above 0xF7. Encoded
// surrogates and values above U+10FFFF pass here; only decoding refuses them.
bool MeasureUtf8(const char* source, size_t bytes, size_t* count) {
    const auto* in = reinterpret_cast<const uint8_t*>(source);
    size_t units = 0;
    size_t i = 0;
    while (i < bytes) {
        uint8_t lead = in[i];
        if (lead < 0x80) {
            units += 1;
            i += 1;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            if (bytes - i < 4) return false;
            if ((lead & 0x07) == 0 && (in[i + 1] & 0x30) == 0) return false;
            if (!IsContinuation(in[i + 1]) || !IsContinuation(in[i + 2]) ||
                !IsContinuation(in[i + 3]))
                return false;
            units += 2;
            i += 4;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            if (bytes - i < 3) return false;
            if ((lead & 0x0F) == 0 && (in[i + 1] & 0x20) == 0) return false;
            if (!IsContinuation(in[i + 1]) || !IsContinuation(in[i + 2])) return false;
            units += 1;
            i += 3;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            if (bytes - i < 2) return false;
            if ((lead & 0x1E) == 0) return false;
            if (!IsContinuation(in[i + 1])) return false;
            units += 1;
            i += 2;
        } else {
            return false;
        }
    }
    *count = units;
    return true;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Value of a hexadecimal digit of either case, or -1.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Text order of the GUID's bytes: the three little-endian fields reversed,
// then the last eight as stored. A negative entry is a "-".
constexpr int kGuidTextOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1,
                                  10, 11, 12, 13, 14, 15};

}  // namespace

size_t Utf16ToUtf8(const char16_t* source, size_t units, char* destination,
                   size_t destination_size) {
    OsSetLastError(kErrorSuccess);
    size_t count = 0;
    if (!MeasureUtf16(source, units, &count)) {
        OsSetLastError(kErrorNoUnicodeTranslation);
        return 0;
    }
    if (destination_size == 0) return count;
    if (count > destination_size) {
        OsSetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    auto* out = reinterpret_cast<uint8_t*>(destination);
    for (size_t i = 0; i < units; ++i) {
        uint32_t unit = source[i];
        if (IsHighSurrogate(unit)) {
            uint32_t value = 0x10000 + ((unit - 0xD800) << 10) + (source[i + 1] - 0xDC00u);
            ++i;
            *out++ = static_cast<uint8_t>(0xF0 | (value >> 18));
            *out++ = static_cast<uint8_t>(0x80 | ((value >> 12) & 0x3F));
            *out++ = static_cast<uint8_t>(0x80 | ((value >> 6) & 0x3F));
            *out++ = static_cast<uint8_t>(0x80 | (value & 0x3F));
        } else if (unit >= 0x0800) {
            *out++ = static_cast<uint8_t>(0xE0 | (unit >> 12));
            *out++ = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
            *out++ = static_cast<uint8_t>(0x80 | (unit & 0x3F));
        } else if (unit >= 0x0080) {
            *out++ = static_cast<uint8_t>(0xC0 | (unit >> 6));
            *out++ = static_cast<uint8_t>(0x80 | (unit & 0x3F));
        } else {
            *out++ = static_cast<uint8_t>(unit);
        }
    }
    return count;
}

size_t Utf8ToUtf16(const char* source, size_t bytes, char16_t* destination,
                   size_t destination_units) {
    OsSetLastError(kErrorSuccess);
    size_t count = 0;
    if (!MeasureUtf8(source, bytes, &count)) {
        OsSetLastError(kErrorNoUnicodeTranslation);
        return 0;
    }
    if (destination_units == 0) return count;
    if (count > destination_units) {
        OsSetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    // The measure pass has checked lengths, continuation bytes and overlong
    // forms; what remains are the two value checks, which may stop the
    // conversion halfway with the units before the fault already written.
    const auto* in = reinterpret_cast<const uint8_t*>(source);
    char16_t* out = destination;
    size_t i = 0;
    while (i < bytes) {
        uint32_t lead = in[i];
        if (lead >= 0xF0) {
            uint32_t value = (((lead & 0x07) << 18) | ((in[i + 1] & 0x3Fu) << 12) |
                              ((in[i + 2] & 0x3Fu) << 6) | (in[i + 3] & 0x3Fu)) -
                             0x10000;
            if (value > 0xFFFFF) {
                OsSetLastError(kErrorNoUnicodeTranslation);
                return 0;
            }
            *out++ = static_cast<char16_t>(0xD800 | (value >> 10));
            *out++ = static_cast<char16_t>(0xDC00 | (value & 0x3FF));
            i += 4;
        } else if (lead >= 0xE0) {
            uint32_t value =
                ((lead & 0x0F) << 12) | ((in[i + 1] & 0x3Fu) << 6) | (in[i + 2] & 0x3Fu);
            if (value >= 0xD800 && value <= 0xDFFF) {
                OsSetLastError(kErrorNoUnicodeTranslation);
                return 0;
            }
            *out++ = static_cast<char16_t>(value);
            i += 3;
        } else if (lead >= 0xC0) {
            *out++ = static_cast<char16_t>(((lead & 0x1F) << 6) | (in[i + 1] & 0x3Fu));
            i += 2;
        } else {
            *out++ = static_cast<char16_t>(lead);
            i += 1;
        }
    }
    return count;
}

char* Utf16ToUtf8Alloc(const char16_t* source, size_t units) {
    // The measure leaves the last error as it was, so a failed allocation
    // (which sets none) shows the caller's previous value.
    size_t count = 0;
    if (!MeasureUtf16(source, units, &count)) {
        OsSetLastError(kErrorNoUnicodeTranslation);
        return nullptr;
    }
    auto* text = static_cast<char*>(OsHeapAlloc(count + 1));
    if (text == nullptr) return nullptr;
    if (count != 0 && Utf16ToUtf8(source, units, text, count) == 0) {
        free(text);
        return nullptr;
    }
    text[count] = '\0';
    return text;
}

char16_t* Utf8ToUtf16Alloc(const char* source) {
    if (source == nullptr) return nullptr;
    size_t bytes = strlen(source);
    size_t count = Utf8ToUtf16(source, bytes, nullptr, 0);
    if (count == 0 && OsGetLastError() != kErrorSuccess) return nullptr;
    auto* text = static_cast<char16_t*>(OsHeapAlloc(2 * count + 2));
    if (text == nullptr) return nullptr;
    if (count != 0 && Utf8ToUtf16(source, bytes, text, count) == 0) {
        free(text);
        return nullptr;
    }
    text[count] = 0;
    return text;
}

char* ByteToHexPair(uint8_t byte, char* destination) {
    destination[0] = kHexDigits[byte >> 4];
    destination[1] = kHexDigits[byte & 0x0F];
    return destination + 2;
}

int HexPairToByte(const char* pair, uint8_t* byte) {
    // The second character is not looked at when the first is not a digit,
    // so a pair cut short by a terminator is never read past.
    int high = HexValue(pair[0]);
    if (high < 0) return 0;
    int low = HexValue(pair[1]);
    if (low < 0) return 0;
    *byte = static_cast<uint8_t>(high * 16 + low);
    return 1;
}

void GuidToText(const Guid& guid, char* text) {
    char* out = text;
    *out++ = '{';
    for (int index : kGuidTextOrder) {
        if (index < 0)
            *out++ = '-';
        else
            out = ByteToHexPair(guid.bytes[index], out);
    }
    *out++ = '}';
    *out = '\0';
}

int GuidFromText(const char16_t* text, Guid* guid) {
    // A text longer than the braced form is refused without walking all of it.
    size_t length = 0;
    while (length <= 38 && text[length] != 0) ++length;
    if (length != 36 && length != 38) return 0;

    char narrow[38];
    for (size_t i = 0; i < length; ++i) {
        if (text[i] >= 0x80) return 0;
        narrow[i] = static_cast<char>(text[i]);
    }

    const char* in = narrow;
    if (length == 38) {
        if (narrow[0] != '{' || narrow[37] != '}') return 0;
        ++in;
    }

    // Parsed into scratch space: the destination changes only on success.
    Guid parsed{};
    for (int index : kGuidTextOrder) {
        if (index < 0) {
            if (*in != '-') return 0;
            ++in;
        } else {
            if (!HexPairToByte(in, &parsed.bytes[index])) return 0;
            in += 2;
        }
    }
    if (guid != nullptr) *guid = parsed;
    return 1;
}

}  // namespace qv
