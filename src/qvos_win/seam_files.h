// What the seam's memory files and its power-cut journal share. Internal to
// the OS layer: the platform files and the tests use os_fault.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {
namespace seam {

// A growable run of bytes on the C heap, held in chunks: a chunk that was
// never written (or was cut away) is not made and reads as zeros, so that a
// file grown by a large block, or written far from its other bytes, costs
// only what was written.
struct Bytes {
    static constexpr uint64_t kChunkSize = 64 * 1024;
    uint8_t** chunks = nullptr;  // null entries read as zeros
    uint64_t table_length = 0;
    uint64_t size = 0;
};

// Gives the run its size; a growth reads as zeros.
bool BytesResize(Bytes* bytes, uint64_t size);
// The calls below return false when memory runs out (the run may then hold
// part of what was asked) or the size does not fit the address space.
bool BytesAssign(Bytes* bytes, const void* data, uint64_t size);
bool BytesCopy(Bytes* bytes, const Bytes& from);
// Copies `length` bytes in at `offset`, growing the run as a file grows.
bool BytesWrite(Bytes* bytes, uint64_t offset, const void* data, uint64_t length);
// Copies out `length` bytes at `offset`, all inside the run's size.
void BytesRead(const Bytes& bytes, uint64_t offset, void* data, uint64_t length);
void BytesFree(Bytes* bytes);
// Frees the chunks that freed runs left for reuse.
void BytesReleaseSpares();

inline constexpr int kMaxMemoryFiles = 16;
inline constexpr int kMaxWrittenRanges = 16;

struct MemoryFile {
    bool used = false;
    char* name = nullptr;  // heap, UTF-8
    Bytes bytes;
    uint32_t readers = 0;  // open shared handles
    bool writer = false;   // an exclusive handle is open
    // The ranges the layer's calls changed since they were last taken; more
    // than fit set `written_overflow`.
    uint64_t written_begin[kMaxWrittenRanges] = {};
    uint64_t written_end[kMaxWrittenRanges] = {};
    int written_count = 0;
    bool written_overflow = false;
    // A power-cut landing left the file's directory entry out: the file is
    // not there for opens and existence checks until a create or store
    // makes it again.
    bool absent = false;
};

// The thread's memory files, kMaxMemoryFiles of them.
MemoryFile* MemoryFiles();

// Journal hooks of the memory files (they do nothing unless recording).
void JournalCreated(int file);
void JournalWrite(int file, uint64_t offset, const void* data, uint32_t length, bool durable);
void JournalSetSize(int file, uint64_t size);
void JournalBarrier(int file);
// The directory entry of the file made durable.
void JournalEntryBarrier(int file);
// Drops the journal and its copies.
void JournalReset();

}  // namespace seam
}  // namespace qv
