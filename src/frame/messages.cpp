#include "frame/messages.h"

#include <cstdio>
#include <cstring>

namespace qv {
namespace {

constexpr size_t kFirstSize = 128;
constexpr size_t kLargestSize = size_t{1} << 30;

// A format with the Microsoft "I64" length prefix rewritten to "ll", which
// every C library knows, so texts read as the Microsoft runtime prints them.
// Formats without it are used as they are.
class PortableFormat {
public:
    // A null format leaves text_ null, so callers see the same result as for a failed allocation.
    explicit PortableFormat(const char* format) : text_(format) {
        if (!format || !std::strstr(format, "I64")) return;
        size_t length = std::strlen(format);
        // "ll" is shorter than "I64", so the copy never outgrows the original: "0x%016I64X"
        // becomes "0x%016llX". The strict comparison keeps a byte of local_ for the terminator, so
        // up to 255 characters need no heap.
        char* copy = length < sizeof local_ ? local_ : static_cast<char*>(OsHeapAlloc(length + 1));
        if (!copy) {
            text_ = nullptr;
            return;
        }
        if (copy != local_) owned_.reset(copy);
        size_t out = 0;
        for (size_t in = 0; in < length;) {
            if (format[in] != '%') {
                copy[out++] = format[in++];
                continue;
            }
            copy[out++] = format[in++];
            // Flags, width and precision stand between '%' and the prefix.
            while (in < length && std::strchr("-+ #0123456789.*", format[in]))
                copy[out++] = format[in++];
            if (std::strncmp(format + in, "I64", 3) == 0) {
                copy[out++] = 'l';
                copy[out++] = 'l';
                in += 3;
            } else if (in < length) {
                // Taking the second '%' here keeps it from starting a new conversion, so "%%I64u"
                // stays literal text.
                copy[out++] = format[in++];  // the conversion, or the second '%' of "%%"
            }
        }
        copy[out] = '\0';
        text_ = copy;
    }
    // text_ may point into this object's own local_, so a copied object would point into the
    // original.
    PortableFormat(const PortableFormat&) = delete;
    PortableFormat& operator=(const PortableFormat&) = delete;

    // Null when the rewritten copy could not be allocated.
    const char* get() const { return text_; }

private:
    const char* text_;
    HeapText owned_;
    char local_[256];
};

}  // namespace

char* FormatAllocV(const char* format, va_list arguments) {
    PortableFormat portable(format);
    if (!portable.get()) return nullptr;
    for (size_t size = kFirstSize; size <= kLargestSize;) {
        char* buffer = static_cast<char*>(OsHeapAlloc(size));
        if (!buffer) return nullptr;
        va_list copy;
        // vsnprintf uses up the list it is given, and a longer text needs another pass, so each
        // pass works on a fresh copy.
        va_copy(copy, arguments);
        int length = std::vsnprintf(buffer, size, portable.get(), copy);
        va_end(copy);
        if (length < 0) {
            std::free(buffer);
            return nullptr;
        }
        // vsnprintf returns the full length without the terminator. A 200-character text fails at
        // 128 bytes and fits at 256; one of exactly 128 also needs 256.
        if (static_cast<size_t>(length) <= size - 1) return buffer;
        std::free(buffer);
        // The next buffer of the doubling series that holds the whole text.
        while (size <= static_cast<size_t>(length) && size <= kLargestSize) size *= 2;
    }
    return nullptr;
}

char* FormatAlloc(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char* text = FormatAllocV(format, arguments);
    va_end(arguments);
    return text;
}

void LogMessage(const QvVhdxLogSink* sink, uint32_t level, const char* format, ...) {
    if (!sink || !sink->callback) return;
    va_list arguments;
    va_start(arguments, format);
    HeapText text(FormatAllocV(format, arguments));
    va_end(arguments);
    if (text) sink->callback(sink->context, level, text.get());
}

char* SystemErrorText(const QvVhdxStatus* status) {
    // The signed cast suits "%d", so 0x80090352 prints as -2146892974.
    int error = static_cast<int>(status->system_error);
    HeapText system_text(OsSystemErrorText(status->system_error));
    if (!system_text) return FormatAlloc("error %d", error);
    return FormatAlloc("error %d : %s", error, system_text.get());
}

namespace {

void ReportStatusV(const QvVhdxLogSink* sink, const QvVhdxStatus* status, const char* format,
                   va_list arguments) {
    if (!sink || !sink->callback) return;
    uint32_t level = status->code != 0 ? QVVHDX_LEVEL_ERROR : QVVHDX_LEVEL_INFO;
    HeapText text(FormatAllocV(format, arguments));
    if (!text) return;
    if (status->code != 0) {
        HeapText system_part(SystemErrorText(status));
        if (system_part) {
            HeapText combined(FormatAlloc("%s : %s", text.get(), system_part.get()));
            if (combined) text = std::move(combined);
        }
    }
    sink->callback(sink->context, level, text.get());
}

}  // namespace

void ReportStatus(const QvVhdxLogSink* sink, const QvVhdxStatus* status, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ReportStatusV(sink, status, format, arguments);
    va_end(arguments);
}

QvVhdxStatus Reported(const QvVhdxLogSink* sink, QvVhdxStatus status, const char* message) {
    // Passing the message as an argument keeps any '%' in it from being read as a conversion.
    ReportStatus(sink, &status, "%s", message);
    return status;
}

QvVhdxStatus ReportedFormat(const QvVhdxLogSink* sink, QvVhdxStatus status, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ReportStatusV(sink, &status, format, arguments);
    va_end(arguments);
    return status;
}

void AssertPrint(const char* format, ...) {
    PortableFormat portable(format);
    if (!portable.get()) return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, portable.get(), arguments);
    va_end(arguments);
    std::fflush(stderr);
}

}  // namespace qv
