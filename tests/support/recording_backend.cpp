/*
 * Serves reads and writes from a byte vector and logs each one. The static trampolines turn the
 * disk argument back into the recorder and call Read or Write, which both pass through Admit
 * before a byte moves. Admit logs and counts the transfer, then may refuse it for misalignment, an
 * armed failure or excessive length. Counts run per kind for the recorder's lifetime, and
 * ClearTransfers leaves them alone.
 */
#include "support/recording_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "frame/status.h"

namespace qv::test {

void PrintTo(const Transfer& transfer, std::ostream* out) {
    *out << (transfer.kind == TransferKind::kRead ? "read " : "write ") << transfer.length << "@"
         << transfer.offset << (transfer.address_aligned ? " (aligned)" : " (misaligned memory)");
}

RecordingBackend::RecordingBackend(uint64_t size) : image_(static_cast<size_t>(size)) {
    for (uint64_t i = 0; i < size; ++i) image_[static_cast<size_t>(i)] = PatternByte(i);
}

uint8_t RecordingBackend::PatternByte(uint64_t offset) {
    // Mixes the unit number in, so that equal places of different units differ.
    uint64_t x = offset * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>((x >> 56) ^ (offset >> 12) ^ offset);
}

QvVhdxStatus RecordingBackend::ReadAt(QvVhdxDisk* disk, void* buffer, uint64_t offset,
                                      uint64_t length) {
    return From(disk)->Read(buffer, offset, length);
}

QvVhdxStatus RecordingBackend::WriteAt(QvVhdxDisk* disk, void* buffer, uint64_t offset,
                                       uint64_t length) {
    return From(disk)->Write(buffer, offset, length);
}

void RecordingBackend::SetAlignment(uint64_t unit, bool strict) {
    unit_ = unit;
    strict_ = strict && unit != 0;
}

void RecordingBackend::FailNth(TransferKind kind, uint64_t nth, const QvVhdxStatus& status) {
    Plan& p = plan(kind);
    // The target is stored as an absolute count: after 3 reads, nth = 2 gives fail_at = 5, the
    // second read from now.
    p.fail_at = nth == 0 ? 0 : p.count + nth;
    p.status = status;
    p.fired = false;
}

bool RecordingBackend::Admit(TransferKind kind, const void* buffer, uint64_t offset,
                             uint64_t length, QvVhdxStatus* status) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
    const bool address_aligned = unit_ == 0 || address % unit_ == 0;
    // Logging and counting come before the checks, so refused transfers appear in the log and use
    // up a number.
    transfers_.push_back(Transfer{kind, offset, length, address_aligned});
    addresses_.push_back(buffer);
    Plan& p = plan(kind);
    ++p.count;
    if (strict_ && (!address_aligned || offset % unit_ != 0 || length % unit_ != 0)) {
        ADD_FAILURE() << "misaligned transfer reached the back-end: "
                      << ::testing::PrintToString(transfers_.back()) << " with unit " << unit_;
        *status = MakeSystemFailure(87, "qvos_win", __LINE__);
        return false;
    }
    // Counts only rise, so equality makes an armed failure fire once, without disarming it.
    if (p.fail_at != 0 && p.count == p.fail_at) {
        p.fired = true;
        *status = p.status;
        return false;
    }
    if (length >= (uint64_t{1} << 32)) {
        ADD_FAILURE() << "a single transfer of " << length << " bytes";
        *status = MakeSystemFailure(87, "qvos_win", __LINE__);
        return false;
    }
    return true;
}

QvVhdxStatus RecordingBackend::Read(void* buffer, uint64_t offset, uint64_t length) {
    QvVhdxStatus status{};
    if (!Admit(TransferKind::kRead, buffer, offset, length, &status)) return status;
    const uint64_t size = image_.size();
    // The offset is compared first because size - offset would wrap past the end. With size 100, a
    // read of 20 at 90 copies 10 bytes and then fails.
    const uint64_t available = offset >= size ? 0 : std::min(length, size - offset);
    if (available != 0)
        std::memcpy(buffer, image_.data() + offset, static_cast<size_t>(available));
    // As ReadFileAt: a read past the end is short, with no system error.
    if (available != length) return MakeFailure(-23, "qvvhdx", __LINE__);
    return StatusOk();
}

QvVhdxStatus RecordingBackend::Write(const void* buffer, uint64_t offset, uint64_t length) {
    QvVhdxStatus status{};
    if (!Admit(TransferKind::kWrite, buffer, offset, length, &status)) return status;
    // An empty write returns before the resize, so it does not grow the image even when its offset
    // lies past the end.
    if (length == 0) return StatusOk();
    if (offset + length > image_.size()) image_.resize(static_cast<size_t>(offset + length));
    std::memcpy(image_.data() + offset, buffer, static_cast<size_t>(length));
    return StatusOk();
}

}  // namespace qv::test
