// Message formatting and delivery to a caller's log sink.
//
// Formats follow the Microsoft runtime's printf conventions: "I64" is the
// length prefix of a 64-bit integer ("%I64u", "0x%016I64X"). Texts are UTF-8.
// The message functions never fail visibly: a text that cannot be made is
// dropped, and the status being reported is never changed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "qvos_win/os.h"
#include "qvvhdx.h"

namespace qv {

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

// A heap text released with free().
using HeapText = std::unique_ptr<char, FreeDeleter>;

// Formats into a new heap text, starting with 128 bytes and doubling up to
// 2^30; null when the text does not fit into that, the formatting fails or
// memory runs out.
char* FormatAllocV(const char* format, va_list arguments);
char* FormatAlloc(const char* format, ...) QV_MS_PRINTF(1, 2);

// Delivers a formatted line at the level; nothing when the sink or its
// callback is null.
void LogMessage(const QvVhdxLogSink* sink, uint32_t level, const char* format, ...)
    QV_MS_PRINTF(3, 4);

// Delivers a message about a status: level 2 with " : " and the system's text
// of its system_error appended for a failure, level 0 for a success.
void ReportStatus(const QvVhdxLogSink* sink, const QvVhdxStatus* status, const char* format, ...)
    QV_MS_PRINTF(3, 4);

// Reports `status` with the message, a plain text (as ReportStatus does with
// "%s"), and returns it: the one way a place that detects a failure says so
// and hands it on.
QvVhdxStatus Reported(const QvVhdxLogSink* sink, QvVhdxStatus status, const char* message);

// The same with a formatted message.
QvVhdxStatus ReportedFormat(const QvVhdxLogSink* sink, QvVhdxStatus status, const char* format, ...)
    QV_MS_PRINTF(3, 4);

// "error %d : <system text>" for the status's system_error, or "error %d"
// when the system has no text; heap text or null.
char* SystemErrorText(const QvVhdxStatus* status);

// Writes to the standard error stream; used as AssertPrint("ASSERT: %s!\n",
// text). Execution goes on.
void AssertPrint(const char* format, ...) QV_MS_PRINTF(1, 2);

}  // namespace qv
