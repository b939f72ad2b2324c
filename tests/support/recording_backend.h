// An in-memory file behind a pair of back-ends of the library's form
// (qv::BackEndFn), recording every transfer that reaches it.
//
// The disk argument of the trampolines is the recorder itself:
//     qv::test::RecordingBackend file(64 * 1024);
//     AlignerInit(&aligner, 4096, &RecordingBackend::WriteAt, &RecordingBackend::ReadAt,
//                 file.context());
// It behaves like a file opened with ReadFileAt / WriteFileAt: a read that reaches
// past the end copies what exists and fails with -23; a write past the end
// grows the image, zero-filling any gap. Failures can be injected for the
// N-th read or write, and a strict mode refuses (and fails the test on) any
// transfer whose offset, length or memory address is not a multiple of a unit,
// as a file opened without system caching does.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "qvvhdx.h"

namespace qv::test {

enum class TransferKind : uint8_t { kRead, kWrite };

struct Transfer {
    TransferKind kind;
    uint64_t offset;
    uint64_t length;
    // The memory address was a multiple of the recorder's unit (always true
    // when no unit is set).
    bool address_aligned;

    bool operator==(const Transfer&) const = default;
};

// Readable in failure messages: "read 4096@8192 (aligned)".
void PrintTo(const Transfer& transfer, std::ostream* out);

// Shorthands for expectations; `aligned` is the address flag.
inline Transfer ReadOf(uint64_t offset, uint64_t length, bool aligned = true) {
    return Transfer{TransferKind::kRead, offset, length, aligned};
}
inline Transfer WriteOf(uint64_t offset, uint64_t length, bool aligned = true) {
    return Transfer{TransferKind::kWrite, offset, length, aligned};
}

class RecordingBackend {
public:
    // The file starts with `size` bytes of a fixed pattern (PatternByte).
    explicit RecordingBackend(uint64_t size = 0);
    RecordingBackend(const RecordingBackend&) = delete;
    RecordingBackend& operator=(const RecordingBackend&) = delete;

    // The byte that offset i of a new image holds: varies within and
    // between units, so misplaced bytes show.
    static uint8_t PatternByte(uint64_t offset);

    // The back-end trampolines; `disk` must be context() of a recorder.
    static QvVhdxStatus ReadAt(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length);
    static QvVhdxStatus WriteAt(QvVhdxDisk* disk, void* buffer, uint64_t offset,
                                uint64_t length);

    // The disk argument that leads the trampolines to this recorder.
    QvVhdxDisk* context() { return reinterpret_cast<QvVhdxDisk*>(this); }
    static RecordingBackend* From(QvVhdxDisk* disk) {
        return reinterpret_cast<RecordingBackend*>(disk);
    }

    // The file's bytes; tests may read and change them at will.
    std::vector<uint8_t>& image() { return image_; }
    const std::vector<uint8_t>& image() const { return image_; }

    // Sets the unit against which address_aligned is recorded; 0 clears it.
    // With `strict`, a transfer misaligned in offset, length or address is
    // also refused (nothing moves, status -87 with system error 87 from
    // "qvos_win", as the system refuses it) and fails the running test.
    void SetAlignment(uint64_t unit, bool strict);

    // Makes the n-th read or write (1 = the next one, counted from this call)
    // return `status` without moving anything; 0 disarms. The failed transfer
    // is recorded.
    void FailNth(TransferKind kind, uint64_t nth, const QvVhdxStatus& status);
    // True once the armed failure of the kind was returned.
    bool FailureFired(TransferKind kind) const { return plan(kind).fired; }

    // Every transfer that reached the recorder, in order (refused and failed
    // ones included).
    const std::vector<Transfer>& transfers() const { return transfers_; }
    // The memory address of each recorded transfer, in the same order.
    const std::vector<const void*>& addresses() const { return addresses_; }
    void ClearTransfers() {
        transfers_.clear();
        addresses_.clear();
    }
    uint64_t reads() const { return plan(TransferKind::kRead).count; }
    uint64_t writes() const { return plan(TransferKind::kWrite).count; }

    QvVhdxStatus Read(void* buffer, uint64_t offset, uint64_t length);
    QvVhdxStatus Write(const void* buffer, uint64_t offset, uint64_t length);

private:
    struct Plan {
        uint64_t count = 0;  // transfers of the kind so far
        uint64_t fail_at = 0;
        QvVhdxStatus status{};
        bool fired = false;
    };

    Plan& plan(TransferKind kind) { return plans_[static_cast<int>(kind)]; }
    const Plan& plan(TransferKind kind) const { return plans_[static_cast<int>(kind)]; }

    // Records the transfer and says whether it may go ahead; *status is the
    // record to return otherwise.
    bool Admit(TransferKind kind, const void* buffer, uint64_t offset, uint64_t length,
               QvVhdxStatus* status);

    std::vector<uint8_t> image_;
    std::vector<Transfer> transfers_;
    std::vector<const void*> addresses_;
    Plan plans_[2];
    uint64_t unit_ = 0;
    bool strict_ = false;
};

}  // namespace qv::test
