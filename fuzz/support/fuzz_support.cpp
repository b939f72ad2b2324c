#include "support/fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/disk.h"
#include "frame/status.h"
#include "io/bat.h"
#include "io/bat_table.h"
#include "qvos_win/os_fault.h"
#include "support/templates.h"

namespace qvfuzz {
namespace {

bool StrictUtf8() {
    // Evaluated on the first call and kept, so a later change of the environment has no effect.
    // Only the exact value "1" turns it on.
    static const bool strict = [] {
        const char* value = std::getenv("QV_FUZZ_STRICT_UTF8");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return strict;
}

uint64_t g_non_utf8_lines = 0;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const char* text, size_t length) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    for (size_t i = 0; i < length;) {
        const uint8_t lead = bytes[i];
        size_t extra;
        // The smallest code point that needs this many bytes; anything below it is an overlong
        // form. Leads 0xC0 and 0xC1 could only start overlong forms, so they fall through to the
        // rejection.
        uint32_t low;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, low = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, low = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, low = 0x10000;
        } else {
            return false;
        }
        // Tested before the continuation bytes are read: a three-byte lead with 2 bytes left gives
        // 2 <= 2 and is refused.
        if (length - i <= extra) return false;
        // Keeps the lead's payload bits: the mask is 0x1F, 0x0F or 0x07 for one, two or three more
        // bytes.
        uint32_t code = lead & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = code << 6 | (bytes[i + k] & 0x3F);
        }
        // E0 80 80 decodes to 0, below 0x800; ED A0 80 to the surrogate 0xD800; F4 90 80 80 to
        // 0x110000. All three are refused.
        if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

void CheckLine(void*, uint32_t level, const char* text) {
    if (level > 2) FuzzFail("message at level %u", level);
    if (text == nullptr) FuzzFail("null message text");
    const size_t length = std::strlen(text);
    if (!IsUtf8(text, length)) {
        ++g_non_utf8_lines;
        if (StrictUtf8()) FuzzFail("message is not UTF-8: \"%s\"", text);
    }
}

std::vector<uint8_t>* g_memory_file = nullptr;

}  // namespace

void FuzzFail(const char* format, ...) {
    std::fputs("qvvhdx fuzz: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

QvVhdxLogSink CheckingSink() { return QvVhdxLogSink{CheckLine, nullptr}; }

uint64_t NonUtf8Lines() { return g_non_utf8_lines; }

void FillPattern(uint8_t* bytes, size_t length, uint32_t seed) {
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
}

void UseMemoryFiles() {
    if (!qv::OsMemoryFilesOn(kMemoryPrefix)) FuzzFail("memory files cannot be turned on");
}

void StoreMemoryFile(const char* path, const std::vector<uint8_t>& image) {
    if (!qv::OsMemoryFileStore(path, image.data(), image.size()))
        FuzzFail("memory file %s cannot hold %zu bytes", path, image.size());
}

void CheckStatusRecord(const QvVhdxStatus& status, const char* what) {
    if (status.code == 0) {
        const QvVhdxStatus ok{};
        // Compares the whole record, so a stray byte in any field, or in padding, counts as a
        // field set.
        if (std::memcmp(&status, &ok, sizeof ok) != 0)
            FuzzFail("%s: a success record with fields set", what);
        return;
    }
    // Failures are negative; the parent mismatch is the one positive code let through.
    if (status.code > 0 && status.code != QVVHDX_E_PARENT_MISMATCH)
        FuzzFail("%s: status code %d", what, status.code);
    // Must come before the strcmp calls, which would run past an unterminated name.
    if (std::memchr(status.file, 0, sizeof status.file) == nullptr)
        FuzzFail("%s: module name without a terminator", what);
    if (std::strcmp(status.file, "qvvhdx") != 0 && std::strcmp(status.file, "qvos_win") != 0 &&
        std::strcmp(status.file, "udstaligner") != 0)
        FuzzFail("%s: unknown module \"%s\"", what, status.file);
    if (status.has_system_error > 1) FuzzFail("%s: has_system_error %u", what, status.has_system_error);
    if (status.line == 0) FuzzFail("%s: a failure without a line", what);
}

void SetCurrentMemoryFile(std::vector<uint8_t>* file) { g_memory_file = file; }

QvVhdxStatus MemoryReadAt(QvVhdxDisk*, void* buffer, uint64_t file_offset, uint64_t length) {
    if (g_memory_file == nullptr) FuzzFail("read with no memory file");
    // The back-end form promises lengths below 2^32.
    if (length > 0xFFFFFFFFu) FuzzFail("read of %llu bytes", static_cast<unsigned long long>(length));
    const uint64_t size = g_memory_file->size();
    // Comparing first keeps the subtraction from wrapping when the offset lies past the end. With
    // a size of 1000, a read of 200 at 900 copies 100 bytes and then fails.
    uint64_t available = file_offset < size ? size - file_offset : 0;
    if (available > length) available = length;
    if (available > 0) std::memcpy(buffer, g_memory_file->data() + file_offset, available);
    if (available != length) return QV_FAIL(-23);
    return qv::StatusOk();
}

QvVhdxStatus MemoryWriteForbidden(QvVhdxDisk*, void*, uint64_t file_offset, uint64_t length) {
    FuzzFail("unexpected write of %llu bytes at %llu", static_cast<unsigned long long>(length),
             static_cast<unsigned long long>(file_offset));
}

bool TouchesPassedOverBlock(QvVhdxDisk* disk, uint64_t offset, uint64_t length) {
    const uint64_t first = offset / disk->block_size;
    // The length must not be 0: at offset 0 the sum would wrap to a huge last block. With 1 MiB
    // blocks, 1024 bytes starting 512 before 1 MiB touch blocks 0 and 1.
    const uint64_t last = (offset + length - 1) / disk->block_size;
    for (uint64_t block = first; block <= last; ++block) {
        // A payload block's number is not its BAT index, since the table has a sector bitmap entry
        // after each chunk_ratio payload entries.
        const uint64_t index = qv::BatIndex(block, disk->chunk_ratio);
        uint64_t entry = 0;
        // An entry outside the table or one that cannot be read counts as passed over, so the
        // caller expects no read-back there. The limit is tested first, so GetBatEntry is not
        // called for an index beyond it.
        if (index >= disk->bat.entry_limit || qv::Failed(qv::GetBatEntry(disk, index, &entry)))
            return true;
        const uint32_t state = qv::BatEntryState(entry);
        if (state == 4 || state == 5) return true;
    }
    return false;
}

}  // namespace qvfuzz
