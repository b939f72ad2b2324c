#include "qvos_win/paths.h"

#include "qvos_win/os.h"

namespace qv {

const char* PathFileName(const char* path) {
    if (!path) return nullptr;
    const char* name = nullptr;
    const auto* at = reinterpret_cast<const unsigned char*>(path);
    while (*at != 0) {
        unsigned char lead = *at;
        size_t step;
        if (lead < 0x80) {
            step = 1;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            step = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            step = 3;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            step = 4;
        } else {
            OsSetLastError(kErrorNoUnicodeTranslation);
            return nullptr;
        }
        if (lead == '/' || lead == '\\') name = reinterpret_cast<const char*>(at + 1);
        // The separators are single bytes; a longer sequence is passed over
        // whole, but never past the terminator.
        for (size_t i = 1; i < step; ++i) {
            if (at[i] == 0) {
                OsSetLastError(kErrorNoUnicodeTranslation);
                return nullptr;
            }
        }
        at += step;
    }
    return name;
}

}  // namespace qv
