// The aligner driven by a sequence of reads, writes and flushes of any
// offset, length and memory address, checked against a plain model of the
// file.
//
// Input: byte 0 the unit, 512 << (byte % 8); then operations to the end:
//   op % 4 == 0  write  u32 offset, u16 length, u8 address skew
//   op % 4 == 1  read   u32 offset, u16 length, u8 address skew
//   op % 4 == 2  flush
//   op % 4 == 3  write and read back at once (same fields)
// Offsets are taken modulo the file's 512 KiB, lengths cut at its end (a
// length 0 counts as 1).
// Checks, after every operation: the aligner's invariants; the back-ends see
// only whole units at aligned offsets and addresses inside the file; a read
// returns the model's bytes and touches no byte outside its destination; a
// write leaves the caller's bytes as they were; after a flush the file is
// the model.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/status.h"
#include "support/fuzz_support.h"
#include "udstaligner/aligner.h"

namespace {

using namespace qvfuzz;

constexpr uint64_t kFileSize = 512 * 1024;
constexpr uint8_t kGuard = 0xE5;

std::vector<uint8_t> g_file;
uint64_t g_unit = 0;

void CheckTransfer(const void* buffer, uint64_t offset, uint64_t length, const char* what) {
    const uint64_t address = reinterpret_cast<uintptr_t>(buffer);
    if (offset % g_unit || length % g_unit || address % g_unit || length == 0)
        FuzzFail("%s of %llu bytes at %llu from address %% unit %llu: not whole units", what,
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(address % g_unit));
    if (offset > kFileSize || length > kFileSize - offset)
        FuzzFail("%s of %llu bytes at %llu: outside the file", what,
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
}

QvVhdxStatus FileRead(QvVhdxDisk*, void* buffer, uint64_t offset, uint64_t length) {
    CheckTransfer(buffer, offset, length, "read");
    std::memcpy(buffer, g_file.data() + offset, length);
    return qv::StatusOk();
}

QvVhdxStatus FileWrite(QvVhdxDisk*, void* buffer, uint64_t offset, uint64_t length) {
    CheckTransfer(buffer, offset, length, "write");
    std::memcpy(g_file.data() + offset, buffer, length);
    return qv::StatusOk();
}

void CheckInvariants(const qv::UdstAligner& aligner) {
    if (aligner.buffer_start % aligner.alignment != 0) FuzzFail("held unit not aligned");
    if (aligner.buffer_end < aligner.buffer_start ||
        aligner.buffer_end > aligner.buffer_start + aligner.alignment)
        FuzzFail("held bytes [%llu, %llu) outside one unit",
                 static_cast<unsigned long long>(aligner.buffer_start),
                 static_cast<unsigned long long>(aligner.buffer_end));
}

// Caller memory: the transfer's bytes at `skew` past an address aligned to
// 64 KiB, guard bytes around them.
struct CallerMemory {
    std::vector<uint8_t> storage;
    uint8_t* base = nullptr;
    uint8_t* bytes = nullptr;
    size_t length = 0;

    void Make(size_t n, uint8_t skew) {
        storage.assign(n + 2 * 65536 + 256, kGuard);
        uintptr_t address = reinterpret_cast<uintptr_t>(storage.data()) + 65535;
        base = reinterpret_cast<uint8_t*>(address & ~uintptr_t{65535});
        bytes = base + skew;
        length = n;
    }
    void CheckGuards(const char* what) const {
        const uint8_t* end = storage.data() + storage.size();
        if (!AllGuard(storage.data(), bytes) || !AllGuard(bytes + length, end))
            FuzzFail("%s changed caller memory outside its range", what);
    }
    static bool AllGuard(const uint8_t* from, const uint8_t* to) {
        static const std::vector<uint8_t> guard(4 * 65536, kGuard);
        while (from < to) {
            const size_t n = std::min<size_t>(guard.size(), static_cast<size_t>(to - from));
            if (std::memcmp(from, guard.data(), n) != 0) return false;
            from += n;
        }
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    g_unit = uint64_t{512} << (in.U8() % 8);
    static const std::vector<uint8_t> initial = [] {
        std::vector<uint8_t> bytes(kFileSize);
        for (uint64_t i = 0; i < kFileSize; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
        return bytes;
    }();
    g_file = initial;
    static std::vector<uint8_t> model;
    model = initial;

    qv::UdstAligner aligner{};
    qv::AlignerInit(&aligner, g_unit, FileWrite, FileRead, nullptr);
    CallerMemory memory;
    uint32_t seed = 0;
    size_t steps = 0;
    while (!in.Empty() && steps++ < 64) {
        const uint8_t op = in.U8() % 4;
        if (op == 2) {
            const QvVhdxStatus status = qv::AlignerFlush(&aligner);
            CheckStatusRecord(status, "flush");
            if (status.code != 0) FuzzFail("flush failed with %d", status.code);
            if (aligner.buffer_end != aligner.buffer_start) FuzzFail("flush left bytes held");
            if (g_file != model) FuzzFail("the file differs from the model after a flush");
            continue;
        }
        const uint64_t offset = in.U32() % kFileSize;
        // A zero length breaks the aligner's preconditions; no caller makes one.
        const uint64_t length = std::max<uint64_t>(1, std::min<uint64_t>(in.U16(), kFileSize - offset));
        const uint8_t skew = in.U8();
        if (op == 0 || op == 3) {
            memory.Make(length, skew);
            ++seed;
            static const std::vector<uint8_t> pattern = [] {
                std::vector<uint8_t> bytes(2 * 65536);
                for (size_t i = 0; i < bytes.size(); ++i)
                    bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 8) + (i >> 16) * 101);
                return bytes;
            }();
            std::memcpy(memory.bytes, pattern.data() + (seed * 257) % 65536, length);
            const std::vector<uint8_t> source(memory.bytes, memory.bytes + length);
            const QvVhdxStatus status = qv::AlignerWrite(&aligner, memory.bytes, offset, length);
            CheckStatusRecord(status, "write");
            if (status.code != 0) FuzzFail("write failed with %d", status.code);
            if (!std::equal(source.begin(), source.end(), memory.bytes))
                FuzzFail("a successful write changed the caller's bytes");
            memory.CheckGuards("write");
            std::copy(source.begin(), source.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
            CheckInvariants(aligner);
        }
        if (op == 1 || op == 3) {
            memory.Make(length, op == 3 ? static_cast<uint8_t>(skew * 3 + 1) : skew);
            const QvVhdxStatus status = qv::AlignerRead(&aligner, memory.bytes, offset, length);
            CheckStatusRecord(status, "read");
            if (status.code != 0) FuzzFail("read failed with %d", status.code);
            if (!std::equal(memory.bytes, memory.bytes + length,
                            model.begin() + static_cast<std::ptrdiff_t>(offset)))
                FuzzFail("%llu bytes read at %llu differ from the model",
                         static_cast<unsigned long long>(length),
                         static_cast<unsigned long long>(offset));
            memory.CheckGuards("read");
            CheckInvariants(aligner);
            if (aligner.buffer_end != aligner.buffer_start) FuzzFail("a read left bytes held");
        }
    }
    const QvVhdxStatus status = qv::AlignerFlush(&aligner);
    CheckStatusRecord(status, "final flush");
    if (g_file != model) FuzzFail("the file differs from the model after the final flush");
    qv::AlignerReleaseBuffer(&aligner);
    return 0;
}
