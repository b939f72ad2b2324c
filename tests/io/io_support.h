// Helpers shared by the virtual disk I/O tests: owning handles, opens with a
// chosen back-end mode, caller buffers at chosen addresses, byte patterns and
// the shape of the level-2 lines a failure delivers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"

namespace qvtest::io {

// Releases without flushing, as an abandoned handle would be: tests that
// mean to flush call QvVhdxClose(disk.release()).
using Disk = qv::DiskOwner;  // releases without flushing

struct OpenOptions {
    bool read_only = false;
    bool unbuffered = false;
    // Unbuffered only: make the open's probe find this alignment (512 << k)
    // by failing its first k reads; 0 lets the storage decide.
    uint64_t forced_alignment = 0;
    bool dump = false;
};

inline QvVhdxOpenParams OpenParams(const OpenOptions& options, const QvVhdxLogSink& sink) {
    QvVhdxOpenParams params;
    std::memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.read_only = options.read_only;
    params.unbuffered = options.unbuffered;
    params.dump = options.dump;
    params.log_sink = sink;
    return params;
}

// Opens the file; the seam is disarmed afterwards when a probe was forced.
inline QvVhdxStatus OpenDisk(const std::string& path, const OpenOptions& options,
                             const QvVhdxLogSink& sink, Disk* disk) {
    QvVhdxOpenParams params = OpenParams(options, sink);
    bool forced = options.unbuffered && options.forced_alignment > 512;
    if (forced) {
        uint64_t failures = 0;
        for (uint64_t a = 512; a < options.forced_alignment; a *= 2) ++failures;
        qv::OsFaultPlan plan{qv::OsCallKind::kRead, 1, qv::kErrorInvalidParameter, false};
        plan.repeat = failures;
        qv::OsFaultArm(plan);
    }
    QvVhdxDisk* raw = nullptr;
    QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &raw);
    if (forced) qv::OsFaultDisarm();
    disk->reset(raw);
    return status;
}

// Counts every OS call from here on without failing any.
inline void CountOsCalls() { qv::OsFaultArm(qv::OsFaultPlan{}); }

inline uint64_t OsCalls(qv::OsCallKind kind) { return qv::OsFaultCalls(kind); }

// Reads, writes, size changes and flushes of files seen since arming.
// Allocations are left out: a delivered message allocates its text.
inline uint64_t FileCalls() {
    return OsCalls(qv::OsCallKind::kRead) + OsCalls(qv::OsCallKind::kWrite) +
           OsCalls(qv::OsCallKind::kSetSize) + OsCalls(qv::OsCallKind::kFlush);
}

// The level-2 lines cut behind the error number of a status report:
// "Failed to extend disk's file : error 112 : <system text>" becomes
// "Failed to extend disk's file : error 112"; plain lines stay whole.
inline std::vector<std::string> ErrorHeads(const qvtest::LogRecorder& log) {
    std::vector<std::string> heads;
    for (const std::string& text : log.At(2)) {
        size_t at = text.find(" : error ");
        if (at == std::string::npos) {
            heads.push_back(text);
            continue;
        }
        size_t end = text.find(" : ", at + 9);
        heads.push_back(end == std::string::npos ? text : text.substr(0, end));
    }
    return heads;
}

inline std::string Report(const std::string& message, uint32_t system_error = 0) {
    return message + " : error " + std::to_string(system_error);
}

// Page memory released with its owner, as an unbuffered disk needs from
// its caller.
class PageMemory {
public:
    explicit PageMemory(size_t size)
        : size_(size), memory_(static_cast<uint8_t*>(qv::OsPageAlloc(size))) {}
    ~PageMemory() { qv::OsPageFree(memory_, size_); }
    PageMemory(const PageMemory&) = delete;
    PageMemory& operator=(const PageMemory&) = delete;
    uint8_t* get() const { return memory_; }

private:
    size_t size_;
    uint8_t* memory_;
};

// Caller memory whose data() lies `misalignment` bytes past a multiple of
// `alignment`, with guard bytes around it.
class CallerBuffer {
public:
    static constexpr uint8_t kGuard = 0xE7;

    CallerBuffer(size_t length, size_t misalignment, size_t alignment = 4096)
        : storage_(length + misalignment + 3 * alignment, kGuard), length_(length) {
        uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
        size_t to_boundary = (alignment - base % alignment) % alignment;
        offset_ = to_boundary + alignment + misalignment;
    }

    uint8_t* data() { return storage_.data() + offset_; }
    size_t size() const { return length_; }
    std::vector<uint8_t> bytes() const {
        return {storage_.begin() + offset_, storage_.begin() + offset_ + length_};
    }
    void Fill(const uint8_t* bytes) { std::memcpy(data(), bytes, length_); }
    void Fill(uint8_t value) { std::memset(data(), value, length_); }
    bool GuardsIntact() const {
        for (size_t i = 0; i < offset_; ++i)
            if (storage_[i] != kGuard) return false;
        for (size_t i = offset_ + length_; i < storage_.size(); ++i)
            if (storage_[i] != kGuard) return false;
        return true;
    }

private:
    std::vector<uint8_t> storage_;
    size_t length_;
    size_t offset_;
};

// Deterministic bytes that differ from one place and one seed to the next.
inline void FillPattern(uint8_t* out, size_t length, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    for (size_t i = 0; i < length; ++i) {
        if (i % 8 == 0) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        out[i] = static_cast<uint8_t>(x >> (8 * (i % 8)));
    }
}

inline std::vector<uint8_t> Pattern(size_t length, uint64_t seed) {
    std::vector<uint8_t> bytes(length);
    FillPattern(bytes.data(), length, seed);
    return bytes;
}

// The first differing offset of two equally long byte runs, or -1; keeps
// failure output short where EXPECT_EQ on megabytes would not.
inline int64_t FirstDifference(const uint8_t* a, const uint8_t* b, size_t length) {
    if (std::memcmp(a, b, length) == 0) return -1;
    for (size_t i = 0; i < length; ++i)
        if (a[i] != b[i]) return static_cast<int64_t>(i);
    return -1;
}

// Reads the whole virtual disk through the library in one call, into memory
// that any storage alignment accepts.
inline std::vector<uint8_t> ReadVirtualDisk(QvVhdxDisk* disk) {
    CallerBuffer buffer(disk->virtual_disk_size, 0, 65536);
    QvVhdxStatus status = QvVhdxRead(disk, buffer.data(), 0, buffer.size());
    EXPECT_EQ(status.code, 0) << "whole-disk read";
    return buffer.bytes();
}

}  // namespace qvtest::io
