#include "udstaligner/aligner.h"

#include <cstring>
#include <memory>

#include "frame/bits.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "qvos_win/os.h"
#include "udstaligner/aligner_internal.h"

// Broken preconditions are printed and, as far as it is safe, gone on with:
// no caller in the library breaks one. Where going on would read or write
// outside the unit, the caller's memory or a null pointer, the operation ends
// with -87 and no effect instead, after the line is printed. Each such place
// says so.

namespace qv {
namespace {

// File ranges end at or below 2^63: file offsets are signed 64-bit values on
// every platform, and the unit arithmetic then never overflows.
constexpr uint64_t kFileSpaceEnd = uint64_t{1} << 63;

void Violated(const char* text) { AssertPrint("ASSERT: %s!\n", text); }


// Unit arithmetic; the alignment is a power of two.
uint64_t Down(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }
uint64_t Up(uint64_t value, uint64_t alignment) { return Down(value + alignment - 1, alignment); }
bool IsMultiple(uint64_t value, uint64_t alignment) { return (value & (alignment - 1)) == 0; }

bool IsEmpty(const UdstAligner* aligner) { return aligner->buffer_end == aligner->buffer_start; }

// An aligner that AlignerInit set up with a usable alignment and both
// back-ends. Anything else cannot make an aligned transfer.
bool IsUsable(const UdstAligner* aligner) {
    return aligner != nullptr && IsPowerOfTwo(aligner->alignment) && aligner->write_fn != nullptr &&
           aligner->read_fn != nullptr;
}

bool RangeFits(uint64_t offset, uint64_t length) {
    return offset <= kFileSpaceEnd && length <= kFileSpaceEnd - offset;
}

struct AlignedFreeDeleter {
    void operator()(uint8_t* memory) const { OsAlignedFree(memory); }
};

// A temporary unit, released on every path.
using AlignedUnit = std::unique_ptr<uint8_t, AlignedFreeDeleter>;

uint8_t* AllocateUnit(uint64_t alignment) {
    return static_cast<uint8_t*>(
        OsAlignedAlloc(static_cast<size_t>(alignment), static_cast<size_t>(alignment)));
}

QvVhdxStatus EnsureBuffer(UdstAligner* aligner) {
    if (aligner->buffer != nullptr) return StatusOk();
    aligner->buffer = AllocateUnit(aligner->alignment);
    if (aligner->buffer == nullptr) return QV_NO_MEMORY();
    return StatusOk();
}

// Reads the piece [begin, end) of one unit through the buffer and leaves the
// aligner empty, whatever the fill gives.
QvVhdxStatus ReadPiece(UdstAligner* aligner, uint8_t* destination, uint64_t begin,
                       uint64_t end) {
    const uint64_t alignment = aligner->alignment;
    const uint64_t unit = Down(begin, alignment);
    if (end <= begin) Violated("Input range is empty");
    if (end - begin >= alignment) Violated("Range is not small");
    if (IsMultiple(begin, alignment) && IsMultiple(end, alignment)) Violated("Range is aligned");
    if (Up(end, alignment) - unit > alignment) Violated("Range crosses alignment boundary");
    if (!IsEmpty(aligner)) Violated("Aligner's buffer is not empty");
    // A reversed piece, or one that reaches past the unit, would copy from
    // outside the buffer. An empty piece, a whole unit and a non-empty
    // aligner (whose held bytes are dropped) are gone on with.
    if (end < begin || end - unit > alignment) return QV_INVALID();

    aligner->buffer_start = aligner->buffer_end = unit;
    QvVhdxStatus status = AlignerFill(aligner);
    if (!Failed(status) && end > begin)
        std::memcpy(destination, aligner->buffer + (begin - unit), end - begin);
    aligner->buffer_end = aligner->buffer_start;
    return status;
}

}  // namespace

// ---- inner steps ------------------------------------------------------------

QvVhdxStatus AlignerFill(UdstAligner* aligner) {
    const uint64_t alignment = aligner->alignment;
    if (!IsMultiple(aligner->buffer_start, alignment))
        Violated("Start offset is not aligned properly");
    const uint64_t held = aligner->buffer_end - aligner->buffer_start;
    // Not a precondition but the invariant every step keeps: a held range
    // beyond one unit would make the merge below copy outside the buffer.
    if (aligner->buffer_end < aligner->buffer_start || held > alignment) return QV_INVALID();

    QvVhdxStatus status = EnsureBuffer(aligner);
    if (Failed(status)) return status;
    if (held == alignment) return StatusOk();

    if (held == 0) {
        status = aligner->read_fn(aligner->context, aligner->buffer, aligner->buffer_start,
                                  alignment);
    } else {
        // The held prefix is newer than the file: read the unit aside and
        // take only the bytes past it.
        AlignedUnit unit(AllocateUnit(alignment));
        if (!unit) return QV_NO_MEMORY();
        status = aligner->read_fn(aligner->context, unit.get(), aligner->buffer_start, alignment);
        if (!Failed(status))
            std::memcpy(aligner->buffer + held, unit.get() + held, alignment - held);
    }
    if (!Failed(status)) aligner->buffer_end = aligner->buffer_start + alignment;
    return status;
}

QvVhdxStatus AlignerCopyIn(UdstAligner* aligner, uint64_t position, const void* source,
                           uint64_t length) {
    const uint64_t alignment = aligner->alignment;
    bool refuse = false;
    if (length == 0) Violated("Zero length to copy");
    // Both would write outside the buffer (or through a null one).
    if (length > alignment || position > alignment - length) {
        Violated("Copy is out of range");
        refuse = true;
    }
    if (aligner->buffer == nullptr && position != 0) {
        Violated("Copy to the middle of unallocated buffer");
        refuse = true;
    }
    if (refuse) return QV_INVALID();

    QvVhdxStatus status = EnsureBuffer(aligner);
    if (Failed(status)) return status;
    if (length != 0) std::memcpy(aligner->buffer + position, source, length);
    const uint64_t end = aligner->buffer_start + position + length;
    if (end > aligner->buffer_end) aligner->buffer_end = end;
    return StatusOk();
}

QvVhdxStatus AlignerWriteHeld(UdstAligner* aligner) {
    QvVhdxStatus status = aligner->write_fn(aligner->context, aligner->buffer,
                                            aligner->buffer_start,
                                            aligner->buffer_end - aligner->buffer_start);
    if (!Failed(status)) aligner->buffer_start = aligner->buffer_end;
    return status;
}

QvVhdxStatus AlignerTransferUnits(UdstAligner* aligner, AlignerDirection direction, void* memory,
                                  uint64_t begin, uint64_t end) {
    const uint64_t alignment = aligner->alignment;
    const bool short_range = end < begin || end - begin < alignment;
    if (short_range || !IsMultiple(begin, alignment) || !IsMultiple(end, alignment)) {
        Violated("Called with unaligned range");
        // The bounce needs one whole unit inside the caller's memory; with
        // less it would move bytes before or past it. Misaligned ends alone
        // are gone on with (the back-end sees them).
        if (short_range) return QV_INVALID();
    }
    const uint64_t length = end - begin;
    uint8_t* const caller = static_cast<uint8_t*>(memory);

    const uint64_t misalignment = reinterpret_cast<uintptr_t>(caller) & (alignment - 1);
    if (misalignment == 0) {
        BackEndFn transfer =
            direction == AlignerDirection::kReading ? aligner->read_fn : aligner->write_fn;
        return transfer(aligner->context, caller, begin, length);
    }

    // The first aligned address inside the caller's memory; the bulk (all
    // units but the last) fits between it and the end of that memory. The
    // last unit's bytes lie at `last` and go through the aligner's buffer.
    uint8_t* const aligned = caller + (alignment - misalignment);
    const uint64_t bulk = length - alignment;
    uint8_t* const last = caller + bulk;
    QvVhdxStatus status;

    if (direction == AlignerDirection::kWriting) {
        // Keep a copy of the last unit first: moving the bulk up overwrites
        // its first bytes.
        aligner->buffer_start = aligner->buffer_end = end - alignment;
        status = AlignerCopyIn(aligner, 0, last, alignment);
        if (Failed(status)) return status;
        if (bulk > 0) {
            std::memmove(aligned, caller, bulk);
            status = aligner->write_fn(aligner->context, aligned, begin, bulk);
            // The caller's memory stays moved: the failure is reported as it
            // is, with no further work.
            if (Failed(status)) return status;
            std::memmove(caller, aligned, bulk);
            std::memcpy(last, aligner->buffer, alignment);
        }
        // Empty from here on, whatever the write gives: a failure of the
        // last unit is the caller's to repeat, the aligner does not keep it.
        aligner->buffer_end = aligner->buffer_start;
        return aligner->write_fn(aligner->context, aligner->buffer, aligner->buffer_start,
                                 alignment);
    }

    if (bulk > 0) {
        status = aligner->read_fn(aligner->context, aligned, begin, bulk);
        if (Failed(status)) return status;
        std::memmove(caller, aligned, bulk);
    }
    status = EnsureBuffer(aligner);
    if (Failed(status)) return status;
    // Only the buffer's bytes are used; the held range is left as it is (the
    // callers read only while the aligner is empty).
    status = aligner->read_fn(aligner->context, aligner->buffer, begin + bulk, alignment);
    if (!Failed(status)) std::memcpy(last, aligner->buffer, alignment);
    return status;
}

QvVhdxStatus AlignerReadRange(UdstAligner* aligner, void* destination, uint64_t begin,
                              uint64_t end) {
    const uint64_t alignment = aligner->alignment;
    uint8_t* cursor = static_cast<uint8_t*>(destination);
    if (IsMultiple(begin, alignment) && IsMultiple(end, alignment))
        return AlignerTransferUnits(aligner, AlignerDirection::kReading, cursor, begin, end);

    const uint64_t unit = Down(begin, alignment);
    const bool small = end <= unit + alignment;
    if (!IsMultiple(begin, alignment) || small) {
        const uint64_t piece_end = small ? end : unit + alignment;
        QvVhdxStatus status = ReadPiece(aligner, cursor, begin, piece_end);
        if (Failed(status) || small) return status;
        cursor += piece_end - begin;
        begin = piece_end;
    }
    if (end - begin >= alignment) {
        const uint64_t middle_end = Down(end, alignment);
        QvVhdxStatus status = AlignerTransferUnits(aligner, AlignerDirection::kReading, cursor,
                                                   begin, middle_end);
        if (Failed(status)) return status;
        cursor += middle_end - begin;
        begin = middle_end;
    }
    if (IsMultiple(end, alignment)) return StatusOk();
    return ReadPiece(aligner, cursor, begin, end);
}

// ---- public operations ------------------------------------------------------

QvVhdxStatus AlignerInit(UdstAligner* aligner, uint64_t alignment, BackEndFn write_fn,
                         BackEndFn read_fn, QvVhdxDisk* context) {
    if (alignment == 0) Violated("Zero alignment");
    if (!IsPowerOfTwo(alignment)) Violated("Alignment is not a power of 2");
    if (aligner == nullptr) {
        Violated("Bad aligner object");
        return QV_INVALID();
    }
    aligner->alignment = alignment;
    aligner->write_fn = write_fn;
    aligner->read_fn = read_fn;
    aligner->context = context;
    aligner->buffer = nullptr;
    aligner->buffer_start = 0;
    aligner->buffer_end = 0;
    return StatusOk();
}

QvVhdxStatus AlignerRead(UdstAligner* aligner, void* destination, uint64_t file_offset,
                         uint64_t length) {
    // A missing or unusable aligner and a null destination cannot be gone on
    // with; a zero length can (it reads at most one unit and copies nothing).
    bool refuse = false;
    if (!IsUsable(aligner)) {
        Violated("Bad aligner object");
        refuse = true;
    }
    if (destination == nullptr) {
        Violated("Called with null buffer");
        refuse = true;
    }
    if (length == 0) Violated("Called with zero length");
    if (refuse || !RangeFits(file_offset, length)) return QV_INVALID();

    uint8_t* const out = static_cast<uint8_t*>(destination);
    const uint64_t end = file_offset + length;
    if (IsEmpty(aligner)) return AlignerReadRange(aligner, out, file_offset, end);

    // The overlap of the request with the held unit.
    const uint64_t unit_end = aligner->buffer_start + aligner->alignment;
    const uint64_t low = file_offset > aligner->buffer_start ? file_offset : aligner->buffer_start;
    const uint64_t high = end < unit_end ? end : unit_end;
    QvVhdxStatus status;
    if (low >= high) {
        status = AlignerFlush(aligner);
        if (Failed(status)) return status;
        return AlignerReadRange(aligner, out, file_offset, end);
    }

    // The caller sees the held bytes, which the file does not have yet.
    if (high > aligner->buffer_end) {
        status = AlignerFill(aligner);
        if (Failed(status)) return status;
    }
    std::memcpy(out + (low - file_offset), aligner->buffer + (low - aligner->buffer_start),
                high - low);
    status = AlignerFlush(aligner);
    if (Failed(status)) return status;
    if (file_offset < low) {
        status = AlignerReadRange(aligner, out, file_offset, low);
        if (Failed(status)) return status;
    }
    if (high < end) return AlignerReadRange(aligner, out + (high - file_offset), high, end);
    return StatusOk();
}

QvVhdxStatus AlignerWrite(UdstAligner* aligner, void* source, uint64_t file_offset,
                          uint64_t length) {
    // As in AlignerRead. The aligner test is not listed for writes, but a
    // write through a missing aligner could not go on either.
    bool refuse = false;
    if (!IsUsable(aligner)) {
        Violated("Bad aligner object");
        refuse = true;
    }
    if (source == nullptr) {
        Violated("Called with null buffer");
        refuse = true;
    }
    if (length == 0) Violated("Called with zero length");
    if (refuse || !RangeFits(file_offset, length)) return QV_INVALID();

    const uint64_t alignment = aligner->alignment;
    uint8_t* in = static_cast<uint8_t*>(source);
    uint64_t offset = file_offset;
    uint64_t remaining = length;
    uint64_t unit_end = 0;
    bool into_held_unit = false;
    QvVhdxStatus status;

    if (!IsEmpty(aligner)) {
        unit_end = aligner->buffer_start + alignment;
        if (aligner->buffer_start <= offset && offset < unit_end) {
            // The write continues or overlaps the held bytes, or leaves a
            // gap after them that the file fills.
            if (offset > aligner->buffer_end) {
                status = AlignerFill(aligner);
                if (Failed(status)) return status;
            }
            into_held_unit = true;
        } else {
            status = AlignerFlush(aligner);
            if (Failed(status)) return status;
        }
    }
    if (!into_held_unit && !IsMultiple(offset, alignment)) {
        aligner->buffer_start = aligner->buffer_end = Down(offset, alignment);
        unit_end = aligner->buffer_start + alignment;
        status = AlignerFill(aligner);
        if (Failed(status)) return status;
        into_held_unit = true;
    }

    if (into_held_unit) {
        const uint64_t head = remaining > unit_end - offset ? unit_end - offset : remaining;
        status = AlignerCopyIn(aligner, offset - aligner->buffer_start, in, head);
        if (Failed(status)) return status;
        remaining -= head;
        // A write that ends inside the unit waits in the buffer.
        if (remaining == 0) return StatusOk();
        // Otherwise the held unit is whole now.
        status = AlignerWriteHeld(aligner);
        if (Failed(status)) return status;
        in += head;
        offset += head;
    }

    const uint64_t whole = Down(remaining, alignment);
    if (whole > 0) {
        status = AlignerTransferUnits(aligner, AlignerDirection::kWriting, in, offset,
                                      offset + whole);
        if (Failed(status)) return status;
        remaining -= whole;
    }
    if (remaining > 0) {
        // The tail is held without reading the file; AlignerFlush completes
        // the unit when it must be written.
        aligner->buffer_start = aligner->buffer_end = offset + whole;
        status = AlignerCopyIn(aligner, 0, in + whole, remaining);
        if (Failed(status)) return status;
    }
    return StatusOk();
}

QvVhdxStatus AlignerFlush(UdstAligner* aligner) {
    if (aligner == nullptr) {
        Violated("Bad aligner object");
        return QV_INVALID();
    }
    if (IsEmpty(aligner)) return StatusOk();
    // A held range exists only in an aligner that wrote, which a usable one
    // did; a damaged record is refused rather than written from.
    if (!IsUsable(aligner)) {
        Violated("Bad aligner object");
        return QV_INVALID();
    }
    if (aligner->buffer_end - aligner->buffer_start < aligner->alignment) {
        QvVhdxStatus status = AlignerFill(aligner);
        if (Failed(status)) return status;
    }
    QvVhdxStatus status = aligner->write_fn(aligner->context, aligner->buffer,
                                            aligner->buffer_start, aligner->alignment);
    if (!Failed(status)) aligner->buffer_start = aligner->buffer_end;
    return status;
}

void AlignerReleaseBuffer(UdstAligner* aligner) {
    if (aligner == nullptr) return;
    OsAlignedFree(aligner->buffer);
    aligner->buffer = nullptr;
    // Whatever was held is dropped with the memory that held it.
    aligner->buffer_end = aligner->buffer_start;
}

}  // namespace qv
