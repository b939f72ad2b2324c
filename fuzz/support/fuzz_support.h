// What every harness shares: a reader of the fuzzer's bytes, the checking
// log sink, a fatal report, and files in memory: the OS layer's memory files
// that the library opens by path, and byte vectors behind the library's
// back-end form.
//
// A harness must be deterministic: the same input always takes the same path
// through the library. Nothing here depends on time, randomness or the
// process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qvvhdx.h"

namespace qvfuzz {

// Consumes the fuzzer's input front to back. Past the end every value reads
// as zero, so any input decodes to something.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return position_ >= size_; }
    size_t Remaining() const { return Empty() ? 0 : size_ - position_; }

    uint8_t U8() { return Empty() ? 0 : data_[position_++]; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
    uint64_t U64() { return U32() | static_cast<uint64_t>(U32()) << 32; }

    // Up to `length` bytes (fewer at the end); *taken receives how many.
    const uint8_t* Take(size_t length, size_t* taken) {
        size_t available = Remaining();
        *taken = length < available ? length : available;
        const uint8_t* bytes = data_ + position_;
        position_ += *taken;
        return bytes;
    }
    // The rest of the input.
    const uint8_t* Rest(size_t* taken) { return Take(Remaining(), taken); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// Prints "qvvhdx fuzz: <text>" to the standard error stream and aborts, which
// the fuzzer records as a crash with the input that caused it.
[[noreturn]] void FuzzFail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A sink whose callback checks every line the library delivers: a level from
// 0 to 2 and a NUL-terminated text (read to its end, so a text that is not
// terminated shows as an out-of-bounds read). With QV_FUZZ_STRICT_UTF8=1 in
// the environment a line that is not UTF-8 is fatal as well; otherwise such
// lines are only counted.
QvVhdxLogSink CheckingSink();
// Lines delivered that were not valid UTF-8, since the process started.
uint64_t NonUtf8Lines();

// Turns on the OS layer's memory files under kMemoryPrefix (templates.h) for
// the calling thread; aborts when it cannot. The paths are the same in every
// process, so they are part of no input, and nothing is ever written to a
// file system.
void UseMemoryFiles();
// Makes the memory file `path` hold exactly `image`; aborts on failure.
void StoreMemoryFile(const char* path, const std::vector<uint8_t>& image);

// A status record as every operation must return it: code 0 with nothing else
// set, or a failure code with a module name the library knows. Aborts
// otherwise, naming `what`.
void CheckStatusRecord(const QvVhdxStatus& status, const char* what);

// Bytes that differ from one seed to the next, for writes that must read
// back. Lives here, outside the coverage-instrumented harnesses: a write of
// megabytes would otherwise cost a traced comparison per byte.
void FillPattern(uint8_t* bytes, size_t length, uint32_t seed);

// ---- in-memory files -------------------------------------------------------
// Back-ends of the library's form over a byte vector, behaving like the
// plain pair over a file: a read that reaches past the end copies what exists
// and fails with -23. The disk argument is not looked at: one memory file is
// current at a time (the harnesses are single-threaded).

void SetCurrentMemoryFile(std::vector<uint8_t>* file);
QvVhdxStatus MemoryReadAt(QvVhdxDisk* disk, void* buffer, uint64_t file_offset, uint64_t length);
// A write where none may happen (the metadata stage and the log check only
// read): fatal.
QvVhdxStatus MemoryWriteForbidden(QvVhdxDisk* disk, void* buffer, uint64_t file_offset,
                                  uint64_t length);

// Whether [offset, offset + length) touches a block in the undefined states
// 4 and 5, which reads and writes alike pass over, so that bytes written
// there do not read back.
bool TouchesPassedOverBlock(QvVhdxDisk* disk, uint64_t offset, uint64_t length);

}  // namespace qvfuzz
