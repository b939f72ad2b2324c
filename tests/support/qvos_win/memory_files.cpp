// Files in memory behind the OS layer's calls: the wrapper's stand-in for a
// file system, for tests that rebuild files at every cut of a power-cut sweep and
// for fuzz harnesses that must not pay for real files. Each thread has its
// own files and handles; nothing is shared or locked.
#include <cstdlib>
#include <cstring>

#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "qvos_win/seam_files.h"

namespace qv {
namespace seam {

namespace {

constexpr uint64_t kChunk = Bytes::kChunkSize;

// Rounds up: 0 bytes need no chunk, 1 and kChunk bytes need one, kChunk + 1 bytes need two.
uint64_t ChunksFor(uint64_t size) { return (size + kChunk - 1) / kChunk; }

// Room in the table for `count` chunks; the new ones read as zeros.
bool Reserve(Bytes* bytes, uint64_t count) {
    if (count <= bytes->table_length) return true;
    // Doubling ends below twice the count, so halving the limit here keeps both the length and the
    // byte size passed to realloc from overflowing.
    if (count > SIZE_MAX / sizeof(uint8_t*) / 2) return false;
    // The table starts at 64 entries and doubles: for 200 chunks it goes 64, 128, 256.
    uint64_t length = bytes->table_length < 64 ? 64 : bytes->table_length;
    while (length < count) length *= 2;
    // When realloc fails the old table is still valid and still owned by bytes, so the caller
    // loses nothing.
    void* grown = realloc(bytes->chunks, static_cast<size_t>(length) * sizeof(uint8_t*));
    if (!grown) return false;
    bytes->chunks = static_cast<uint8_t**>(grown);
    // A null entry stands for a chunk of zeros, so the added entries must be cleared before
    // anything reads them.
    for (uint64_t i = bytes->table_length; i < length; ++i) bytes->chunks[i] = nullptr;
    bytes->table_length = length;
    return true;
}

// Chunks given back wait here for the next file that grows, so that files
// rewritten again and again (a fuzzer's) do not take fresh memory each time.
constexpr int kSpareChunks = 4096;
thread_local uint8_t* g_spare[kSpareChunks];
thread_local int g_spare_count = 0;

// Returns a zeroed chunk, or null when memory runs out. Spares keep their old bytes while they
// wait and are cleared here, so that a dropped chunk costs no memset unless it is used again.
uint8_t* NewChunk() {
    if (g_spare_count == 0) return static_cast<uint8_t*>(calloc(1, kChunk));
    uint8_t* chunk = g_spare[--g_spare_count];
    memset(chunk, 0, kChunk);
    return chunk;
}

// Takes ownership of the chunk; null is accepted because tables have holes where nothing was
// written. Once the spare list is full, the chunk goes back to the heap.
void DropChunk(uint8_t* chunk) {
    if (!chunk) return;
    if (g_spare_count < kSpareChunks)
        g_spare[g_spare_count++] = chunk;
    else
        free(chunk);
}

// The chunk, made (zeroed) when it reads as zeros so far.
uint8_t* ChunkAt(Bytes* bytes, uint64_t index) {
    if (!bytes->chunks[index]) bytes->chunks[index] = NewChunk();
    return bytes->chunks[index];
}

// Compares in pieces of up to 4096 bytes against a block of zeros and stops at the first piece
// that differs. A length of 0 counts as all zeros.
bool AllZero(const uint8_t* data, uint64_t length) {
    static const uint8_t zeros[4096] = {};
    for (uint64_t at = 0; at < length; at += sizeof zeros) {
        const uint64_t n = length - at < sizeof zeros ? length - at : sizeof zeros;
        if (memcmp(data + at, zeros, static_cast<size_t>(n)) != 0) return false;
    }
    return true;
}

// Copies in without growing the size; chunks that would only hold zeros
// and hold nothing yet stay unmade.
bool CopyIn(Bytes* bytes, uint64_t offset, const uint8_t* data, uint64_t length) {
    if (!Reserve(bytes, ChunksFor(offset + length))) return false;
    while (length != 0) {
        const uint64_t index = offset / kChunk;
        const uint64_t in_chunk = offset % kChunk;
        const uint64_t n = kChunk - in_chunk < length ? kChunk - in_chunk : length;
        // Zeros must still be copied into a chunk that exists, since it may hold other bytes; only
        // a hole can be left as it is.
        if (bytes->chunks[index] || !AllZero(data, n)) {
            uint8_t* chunk = ChunkAt(bytes, index);
            if (!chunk) return false;
            memcpy(chunk + in_chunk, data, static_cast<size_t>(n));
        }
        offset += n;
        data += n;
        length -= n;
    }
    return true;
}

}  // namespace

// Sets the size without touching the table on a growth: the new range has no chunks and reads as
// zeros. Only a shrink has work to do, and it keeps the rule that bytes past the size are zero.
bool BytesResize(Bytes* bytes, uint64_t size) {
    if (size < bytes->size) {
        // What lies past the new end is dropped, so that a growth reads
        // zeros there.
        const uint64_t kept = ChunksFor(size);
        // A file grown without writes can be larger than its table covers, hence the second bound.
        for (uint64_t i = kept; i < ChunksFor(bytes->size) && i < bytes->table_length; ++i) {
            DropChunk(bytes->chunks[i]);
            bytes->chunks[i] = nullptr;
        }
        // The last chunk kept may be cut in the middle: a shrink to kChunk + 10 keeps two chunks
        // and clears the second from byte 10 on. Without this a later growth would show the old
        // bytes again.
        if (size % kChunk != 0 && size / kChunk < bytes->table_length && bytes->chunks[size / kChunk])
            memset(bytes->chunks[size / kChunk] + size % kChunk, 0, static_cast<size_t>(kChunk - size % kChunk));
    }
    bytes->size = size;
    return true;
}

// Replaces the whole contents. Emptying first turns every old chunk into a hole, so CopyIn can
// skip the zero parts of the new data; the size is set last, so a failed copy leaves the size at
// 0.
bool BytesAssign(Bytes* bytes, const void* data, uint64_t size) {
    BytesResize(bytes, 0);
    if (!CopyIn(bytes, 0, static_cast<const uint8_t*>(data), size)) return false;
    bytes->size = size;
    return true;
}

// Makes a deep copy that shares no chunk with the source. Holes in the source stay holes, so a
// large sparse file is cheap to copy.
bool BytesCopy(Bytes* bytes, const Bytes& from) {
    BytesResize(bytes, 0);
    const uint64_t count = ChunksFor(from.size);
    if (!Reserve(bytes, count)) return false;
    // The source's table may be shorter than its size asks for; what lies beyond it is zeros and
    // needs no copy.
    for (uint64_t i = 0; i < count && i < from.table_length; ++i) {
        if (!from.chunks[i]) continue;
        uint8_t* chunk = ChunkAt(bytes, i);
        if (!chunk) return false;
        memcpy(chunk, from.chunks[i], kChunk);
    }
    bytes->size = from.size;
    return true;
}

// Writes at the offset and grows the size when the end passes it. A gap between the old end and
// the offset gets no data and reads as zeros. Unlike CopyIn, this makes a chunk for zeros too.
bool BytesWrite(Bytes* bytes, uint64_t offset, const void* data, uint64_t length) {
    // An empty write never grows the file, even at an offset past the end.
    if (length == 0) return true;
    // The sum has wrapped around 64 bits.
    if (offset + length < offset) return false;
    if (!Reserve(bytes, ChunksFor(offset + length))) return false;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    for (uint64_t at = offset, left = length; left != 0;) {
        const uint64_t in_chunk = at % kChunk;
        const uint64_t n = kChunk - in_chunk < left ? kChunk - in_chunk : left;
        uint8_t* chunk = ChunkAt(bytes, at / kChunk);
        if (!chunk) return false;
        memcpy(chunk + in_chunk, in, static_cast<size_t>(n));
        at += n;
        in += n;
        left -= n;
    }
    if (offset + length > bytes->size) bytes->size = offset + length;
    return true;
}

// Fills the whole buffer and takes no notice of the file's size: holes and anything beyond the
// table come out as zeros. Callers that must stop at the end of the file clamp the length first.
void BytesRead(const Bytes& bytes, uint64_t offset, void* data, uint64_t length) {
    uint8_t* out = static_cast<uint8_t*>(data);
    while (length != 0) {
        const uint64_t index = offset / kChunk;
        const uint64_t in_chunk = offset % kChunk;
        const uint64_t n = kChunk - in_chunk < length ? kChunk - in_chunk : length;
        const uint8_t* chunk = index < bytes.table_length ? bytes.chunks[index] : nullptr;
        if (chunk)
            memcpy(out, chunk + in_chunk, static_cast<size_t>(n));
        else
            memset(out, 0, static_cast<size_t>(n));
        offset += n;
        out += n;
        length -= n;
    }
}

// Frees the calling thread's spare chunks. It has to come after the files are freed, because
// BytesFree puts their chunks on this same list.
void BytesReleaseSpares() {
    while (g_spare_count > 0) free(g_spare[--g_spare_count]);
}

// Hands the chunks to the spare list, frees the table and resets the struct, so that it can be
// used again as an empty file.
void BytesFree(Bytes* bytes) {
    for (uint64_t i = 0; i < bytes->table_length; ++i) DropChunk(bytes->chunks[i]);
    free(bytes->chunks);
    *bytes = Bytes{};
}

namespace {

// A file's index in this array is its identity: handles store it and the journal calls are given
// it, so a file must not move to another slot while it is in use.
thread_local MemoryFile g_files[kMaxMemoryFiles];

}  // namespace

MemoryFile* MemoryFiles() { return g_files; }

}  // namespace seam

namespace {

using seam::MemoryFile;

// The largest memory file: a growth beyond it fails as a full disk would.
constexpr uint64_t kLargestFile = uint64_t{2} << 30;
// Transfers through an unbuffered handle must be aligned to this.
constexpr uint64_t kDirectAlignment = 4096;
// Must stay within the 16 bits that HandleOf takes from a handle as its slot number.
constexpr int kMaxHandles = 64;
// The identity's volume of every memory file.
constexpr uint64_t kMemoryVolume = 0x51EA51EA51EA51EAull;

// One open file. Clearing a slot to the defaults frees it, as file is then -1. The exclusive and
// unlocked flags tell the close which count on the file to undo.
struct MemoryHandle {
    int file = -1;  // index into the thread's files; -1: slot free
    bool can_read = false;
    bool can_write = false;
    bool exclusive = false;
    bool unbuffered = false;
    bool write_through = false;
    bool unlocked = false;  // neither counted as a reader nor stopped by a writer
    uint64_t position = 0;
};

// The prefix is owned here and freed by OsMemoryFilesOff. While it is null no path counts as a
// memory path.
struct MemoryState {
    char* prefix = nullptr;
    size_t prefix_length = 0;
    MemoryHandle handles[kMaxHandles];
};

thread_local MemoryState g_memory;

bool Fail(uint32_t windows_error) {
    OsSetLastError(windows_error);
    return false;
}

// Clears the last error as well, so that a caller who reads it after a success does not see an
// earlier failure.
bool Succeed() {
    OsSetLastError(kErrorSuccess);
    return true;
}

// Compares byte for byte: case and separators must match the prefix exactly.
bool HasPrefix(const char* path) {
    return g_memory.prefix && path && strncmp(path, g_memory.prefix, g_memory.prefix_length) == 0;
}

// Also finds a file marked absent; callers that act as a file system must check that mark
// themselves.
int FindFile(const char* name) {
    MemoryFile* files = seam::MemoryFiles();
    for (int i = 0; i < seam::kMaxMemoryFiles; ++i)
        if (files[i].used && strcmp(files[i].name, name) == 0) return i;
    return -1;
}

// The file of that name, made empty when missing; -1 when no slot or memory
// is left.
int FindOrAddFile(const char* name) {
    int found = FindFile(name);
    if (found >= 0) return found;
    MemoryFile* files = seam::MemoryFiles();
    for (int i = 0; i < seam::kMaxMemoryFiles; ++i) {
        if (files[i].used) continue;
        size_t length = strlen(name);
        // The name is copied before the slot is touched, so running out of memory leaves the slot
        // free.
        char* copy = static_cast<char*>(malloc(length + 1));
        if (!copy) return -1;
        memcpy(copy, name, length + 1);
        files[i] = MemoryFile{};
        files[i].used = true;
        files[i].name = copy;
        return i;
    }
    return -1;
}

// Notes [begin, end) as changed through a handle.
void NoteWritten(MemoryFile* file, uint64_t begin, uint64_t end) {
    if (begin >= end || file->written_overflow) return;
    for (int i = 0; i < file->written_count; ++i) {
        // Ranges that merely touch are merged too. With [0, 10) and [20, 30) held, adding [10, 20)
        // first makes [0, 20) and then, in the second pass, [0, 30).
        if (end < file->written_begin[i] || begin > file->written_end[i]) continue;
        begin = file->written_begin[i] < begin ? file->written_begin[i] : begin;
        end = file->written_end[i] > end ? file->written_end[i] : end;
        // The merged range may now touch others: take it out and go again.
        --file->written_count;
        file->written_begin[i] = file->written_begin[file->written_count];
        file->written_end[i] = file->written_end[file->written_count];
        // The recursion ends because each round has one range fewer to look at.
        NoteWritten(file, begin, end);
        return;
    }
    // A range that touches none of the held ones finds the list full. From here on the list is
    // incomplete, and the overflow mark stays until ForgetWritten clears it.
    if (file->written_count == seam::kMaxWrittenRanges) {
        file->written_overflow = true;
        return;
    }
    file->written_begin[file->written_count] = begin;
    file->written_end[file->written_count] = end;
    ++file->written_count;
}

void ForgetWritten(MemoryFile* file) {
    file->written_count = 0;
    file->written_overflow = false;
}

// Frees the name and contents and leaves the slot free for the next file added.
void DropFile(int index) {
    MemoryFile& file = seam::MemoryFiles()[index];
    free(file.name);
    seam::BytesFree(&file.bytes);
    file = MemoryFile{};
}

// Turns a handle back into its slot, or null when it lacks the memory tag, its slot number is out
// of range or the slot is free. The pointer refers to the table itself, so changes through it
// last.
MemoryHandle* HandleOf(OsHandle file) {
    if (!OsIsMemoryHandle(file)) return nullptr;
    uint64_t slot = static_cast<uint64_t>(file) & 0xFFFF;
    if (slot >= kMaxHandles || g_memory.handles[slot].file < 0) return nullptr;
    return &g_memory.handles[slot];
}

// Takes the lowest free slot; slot 3 becomes the tag with 3 in its low bits, which HandleOf masks
// out again. Sets the last error only on failure.
OsHandle NewHandle(const MemoryHandle& handle) {
    for (int slot = 0; slot < kMaxHandles; ++slot) {
        if (g_memory.handles[slot].file >= 0) continue;
        g_memory.handles[slot] = handle;
        return static_cast<OsHandle>(kOsMemoryHandleTag | static_cast<uint64_t>(slot));
    }
    OsSetLastError(4);  // too many open files
    return kInvalidHandle;
}

// Applies the sharing rules: a writer keeps out every other locked open, and an exclusive open
// also needs that there are no readers. With two readers open, kReadWriteExclusive fails with a
// sharing violation while kReadShared becomes the third.
OsHandle Open(const char* name, OsOpenMode mode) {
    // The plan is asked first, so an open of a missing file counts as a call too.
    if (!seam::PlanAllows(OsCallKind::kOpen)) return kInvalidHandle;
    int index = FindFile(name);
    if (index < 0 || seam::MemoryFiles()[index].absent) {
        Fail(kErrorFileNotFound);
        return kInvalidHandle;
    }
    MemoryFile& file = seam::MemoryFiles()[index];
    MemoryHandle handle;
    handle.file = index;
    handle.can_read = true;
    switch (mode) {
    case OsOpenMode::kReadShared: break;
    case OsOpenMode::kReadSharedUnbuffered: handle.unbuffered = true; break;
    case OsOpenMode::kReadWriteExclusive: handle.can_write = handle.exclusive = true; break;
    case OsOpenMode::kReadWriteUnbuffered:
        handle.can_write = handle.exclusive = handle.unbuffered = handle.write_through = true;
        break;
    case OsOpenMode::kReadUnlocked: handle.unlocked = true; break;
    case OsOpenMode::kReadUnlockedUnbuffered: handle.unlocked = handle.unbuffered = true; break;
    }
    // An unlocked open ignores a writer and leaves the reader count alone; the close must match
    // this.
    if (handle.unlocked) {
        OsHandle result = NewHandle(handle);
        if (result != kInvalidHandle) Succeed();
        return result;
    }
    if (file.writer || (handle.exclusive && file.readers != 0)) {
        Fail(kErrorSharingViolation);
        return kInvalidHandle;
    }
    OsHandle result = NewHandle(handle);
    // The file's counts change only once a slot is taken, so running out of handles does not leave
    // the file locked.
    if (result == kInvalidHandle) return result;
    if (handle.exclusive)
        file.writer = true;
    else
        ++file.readers;
    Succeed();
    return result;
}

// Creates the file or empties an existing one, and always opens it exclusively. Every check that
// can fail comes before the truncation, so a refused create keeps the old bytes.
OsHandle Create(const char* name, OsCreateAccess access) {
    if (!seam::PlanAllows(OsCallKind::kOpen)) return kInvalidHandle;
    int index = FindOrAddFile(name);
    if (index < 0) {
        Fail(kErrorNotEnoughMemory);
        return kInvalidHandle;
    }
    MemoryFile& file = seam::MemoryFiles()[index];
    // A file that another opener holds keeps its bytes.
    if (file.writer || file.readers != 0) {
        Fail(kErrorSharingViolation);
        return kInvalidHandle;
    }
    MemoryHandle handle;
    handle.file = index;
    handle.can_read = access == OsCreateAccess::kReadWrite;
    handle.can_write = handle.exclusive = true;
    OsHandle result = NewHandle(handle);
    if (result == kInvalidHandle) return result;
    file.writer = true;
    file.absent = false;
    // Noted before the truncation, while the old size is still known, since all of the old bytes
    // are changed by it.
    NoteWritten(&file, 0, file.bytes.size);
    seam::BytesResize(&file.bytes, 0);
    seam::JournalCreated(index);
    Succeed();
    return result;
}

// Offset, length and address must each be a multiple of 4096 on an unbuffered handle; other
// handles take anything.
bool Aligned(const MemoryHandle& handle, const void* buffer, uint32_t length, uint64_t offset) {
    if (!handle.unbuffered) return true;
    return offset % kDirectAlignment == 0 && length % kDirectAlignment == 0 &&
           reinterpret_cast<uintptr_t>(buffer) % kDirectAlignment == 0;
}

// The common path of both write calls, for every kind of handle. The bytes change first, then the
// range is noted and the journal told, so a write that fails leaves no trace in either.
bool WriteThrough(MemoryHandle* handle, const void* buffer, uint32_t length, uint64_t offset,
                  uint32_t* done) {
    *done = 0;
    bool short_transfer = false;
    if (!seam::PlanAllows(OsCallKind::kWrite, &short_transfer)) return false;
    // Halved before anything else uses the length: a short write of 1000 bytes stores, notes,
    // journals and reports 500.
    if (short_transfer) length /= 2;
    if (!handle->can_write) return Fail(kErrorAccessDenied);
    if (!Aligned(*handle, buffer, length, offset)) return Fail(kErrorInvalidParameter);
    // With the offset at most INT64_MAX and a 32-bit length, the sums below cannot overflow.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return Fail(kErrorInvalidParameter);
    MemoryFile& file = seam::MemoryFiles()[handle->file];
    if (length != 0 && (offset + length > kLargestFile ||
                        !seam::BytesWrite(&file.bytes, offset, buffer, length)))
        return Fail(kErrorDiskFull);
    NoteWritten(&file, offset, offset + length);
    // The handle's flag tells the journal whether the write is durable at once or waits for a
    // flush.
    seam::JournalWrite(handle->file, offset, buffer, length, handle->write_through);
    *done = length;
    return Succeed();
}

}  // namespace

bool OsMemoryFilesOn(const char* prefix) {
    InstallTestCalls();
    size_t length = strlen(prefix);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) return false;
    memcpy(copy, prefix, length + 1);
    // The old prefix is freed only after the copy is made, so a failure leaves it in force.
    free(g_memory.prefix);
    g_memory.prefix = copy;
    g_memory.prefix_length = length;
    return true;
}

void OsMemoryFilesOff() {
    seam::JournalReset();
    for (int i = 0; i < seam::kMaxMemoryFiles; ++i)
        if (seam::MemoryFiles()[i].used) DropFile(i);
    // Dropping the files above has just filled the spare list, so it is emptied after them.
    seam::BytesReleaseSpares();
    free(g_memory.prefix);
    // Resetting the state also closes every handle of the thread.
    g_memory = MemoryState{};
}

// Sets up contents from the test's side, past the fault plan and the journal. The written ranges
// start afresh, and a file that a power cut left absent exists again.
bool OsMemoryFileStore(const char* path, const void* bytes, uint64_t size) {
    if (!HasPrefix(path)) return false;
    int index = FindOrAddFile(path);
    if (index < 0) return false;
    ForgetWritten(&seam::MemoryFiles()[index]);
    seam::MemoryFiles()[index].absent = false;
    return seam::BytesAssign(&seam::MemoryFiles()[index].bytes, bytes, size);
}

bool OsMemoryFileTakeWritten(const char* path, OsMemoryRange ranges[kOsMemoryWrittenRanges],
                             int* count) {
    // The caller's array has to hold as many ranges as a file can keep.
    static_assert(kOsMemoryWrittenRanges == seam::kMaxWrittenRanges);
    *count = 0;
    int index = FindFile(path);
    if (index < 0) return false;
    MemoryFile& file = seam::MemoryFiles()[index];
    const bool listed = !file.written_overflow;
    if (listed) {
        for (int i = 0; i < file.written_count; ++i)
            ranges[i] = OsMemoryRange{file.written_begin[i], file.written_end[i]};
        *count = file.written_count;
    }
    // Forgotten even when the list had overflowed, so the next take covers only what changes after
    // this one.
    ForgetWritten(&file);
    return listed;
}

// Changes the size directly: the fault plan, the written ranges and the journal see nothing of it.
bool OsMemoryFileResize(const char* path, uint64_t size) {
    int index = FindFile(path);
    return index >= 0 && size <= kLargestFile &&
           seam::BytesResize(&seam::MemoryFiles()[index].bytes, size);
}

bool OsMemoryFileSize(const char* path, uint64_t* size) {
    int index = FindFile(path);
    if (index < 0) return false;
    *size = seam::MemoryFiles()[index].bytes.size;
    return true;
}

bool OsMemoryFileWrite(const char* path, uint64_t offset, const void* bytes, uint64_t length) {
    int index = FindFile(path);
    return index >= 0 && offset + length <= kLargestFile &&
           seam::BytesWrite(&seam::MemoryFiles()[index].bytes, offset, bytes, length);
}

bool OsMemoryFileRead(const char* path, uint64_t offset, void* bytes, uint64_t length, uint64_t* done) {
    *done = 0;
    int index = FindFile(path);
    if (index < 0) return false;
    const seam::Bytes& file = seam::MemoryFiles()[index].bytes;
    // With a size of 100, an offset of 90 and a length of 20 give 10 bytes; an offset at or past
    // the end gives 0 and still succeeds.
    uint64_t available = offset < file.size ? file.size - offset : 0;
    if (available > length) available = length;
    seam::BytesRead(file, offset, bytes, available);
    *done = available;
    return true;
}

// Frees the slot, which the next new file may take. Handles hold the slot's index, so those on
// this file must be closed first.
bool OsMemoryFileRemove(const char* path) {
    int index = FindFile(path);
    if (index < 0) return false;
    DropFile(index);
    return true;
}

bool OsIsMemoryPath(const char* utf8_path) { return HasPrefix(utf8_path); }

OsHandle OsMemoryOpenFile(const char* utf8_path, OsOpenMode mode) { return Open(utf8_path, mode); }

OsHandle OsMemoryCreateFile(const char* utf8_path, OsCreateAccess access) {
    return Create(utf8_path, access);
}

bool OsMemoryPathExists(const char* utf8_path) {
    // The prefix itself is the memory volume's root directory.
    if (strlen(utf8_path) == g_memory.prefix_length) return Succeed();
    const int index = FindFile(utf8_path);
    if (index >= 0 && !seam::MemoryFiles()[index].absent) return Succeed();
    return Fail(kErrorFileNotFound);
}

// Undoes what the open counted: an exclusive handle releases the writer mark, a shared one its
// place among the readers, an unlocked one nothing. An unknown handle is ignored.
void OsMemoryCloseFile(OsHandle file) {
    MemoryHandle* handle = HandleOf(file);
    if (!handle) return;
    MemoryFile& memory_file = seam::MemoryFiles()[handle->file];
    if (handle->exclusive)
        memory_file.writer = false;
    else if (!handle->unlocked && memory_file.readers != 0)
        --memory_file.readers;
    *handle = MemoryHandle{};
}

bool OsMemoryReadAt(OsHandle file, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    *done = 0;
    bool short_transfer = false;
    if (!seam::PlanAllows(OsCallKind::kRead, &short_transfer)) return false;
    if (short_transfer) length /= 2;
    MemoryHandle* handle = HandleOf(file);
    if (!handle || !handle->can_read) return Fail(kErrorAccessDenied);
    if (!Aligned(*handle, buffer, length, offset)) return Fail(kErrorInvalidParameter);
    if (offset > static_cast<uint64_t>(INT64_MAX)) return Fail(kErrorInvalidParameter);
    const seam::Bytes& bytes = seam::MemoryFiles()[handle->file].bytes;
    // A read at or past the end succeeds with *done at 0, and one that crosses the end returns the
    // bytes up to it.
    uint64_t available = offset < bytes.size ? bytes.size - offset : 0;
    if (available > length) available = length;
    seam::BytesRead(bytes, offset, buffer, available);
    *done = static_cast<uint32_t>(available);
    return Succeed();
}

bool OsMemoryWriteAt(OsHandle file, const void* buffer, uint32_t length, uint64_t offset,
                     uint32_t* done) {
    *done = 0;
    MemoryHandle* handle = HandleOf(file);
    if (!handle) return Fail(kErrorAccessDenied);
    return WriteThrough(handle, buffer, length, offset, done);
}

// Writes at the handle's own position, which only this call and OsMemorySetFileSize move. It
// advances by the bytes really written, so the next write continues correctly after a short one.
bool OsMemoryWrite(OsHandle file, const void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    MemoryHandle* handle = HandleOf(file);
    if (!handle) return Fail(kErrorAccessDenied);
    if (!WriteThrough(handle, buffer, length, handle->position, done)) return false;
    handle->position += *done;
    return true;
}

bool OsMemorySetFileSize(OsHandle file, uint64_t size) {
    if (!seam::PlanAllows(OsCallKind::kSetSize)) return false;
    MemoryHandle* handle = HandleOf(file);
    if (!handle || !handle->can_write) return Fail(kErrorAccessDenied);
    // A size that no signed 64-bit offset can hold is a bad argument; one that is merely above
    // kLargestFile fails below as a full disk.
    if (size > static_cast<uint64_t>(INT64_MAX)) return Fail(kErrorInvalidParameter);
    MemoryFile& memory_file = seam::MemoryFiles()[handle->file];
    const uint64_t old_size = memory_file.bytes.size;
    if (size > kLargestFile || !seam::BytesResize(&memory_file.bytes, size)) return Fail(kErrorDiskFull);
    // The range between the two sizes has changed in either direction: 100 to 300 and 300 to 100
    // both note [100, 300).
    NoteWritten(&memory_file, old_size < size ? old_size : size, old_size < size ? size : old_size);
    seam::JournalSetSize(handle->file, size);
    // Sequential writes through this handle go on from the new end.
    handle->position = size;
    return Succeed();
}

bool OsMemoryGetFileSize(OsHandle file, uint64_t* size) {
    if (!seam::PlanAllows(OsCallKind::kQuerySize)) return false;
    MemoryHandle* handle = HandleOf(file);
    if (!handle) return Fail(kErrorAccessDenied);
    *size = seam::MemoryFiles()[handle->file].bytes.size;
    return Succeed();
}

bool OsMemoryFlushFile(OsHandle file) {
    if (!seam::PlanAllows(OsCallKind::kFlush)) return false;
    MemoryHandle* handle = HandleOf(file);
    // FlushFileBuffers refuses a handle without write access.
    if (!handle || !handle->can_write) return Fail(kErrorAccessDenied);
    // The barrier makes the file's pending writes durable in the journal; the bytes in memory do
    // not change.
    seam::JournalBarrier(handle->file);
    return Succeed();
}

// Makes the file's directory entry durable rather than its contents. It works by path, needs no
// open handle and counts as a flush in the fault plan.
bool OsMemoryFlushFileEntry(const char* utf8_path) {
    if (!seam::PlanAllows(OsCallKind::kFlush)) return false;
    const int index = FindFile(utf8_path);
    if (index < 0 || seam::MemoryFiles()[index].absent) return Fail(kErrorFileNotFound);
    seam::JournalEntryBarrier(index);
    return Succeed();
}

bool OsMemoryGetFileIdentity(OsHandle file, OsFileIdentity* identity) {
    MemoryHandle* handle = HandleOf(file);
    if (!handle) return Fail(kErrorAccessDenied);
    identity->volume = kMemoryVolume;
    // Adding 1 keeps the number from being 0. Two handles on the same file get the same identity,
    // which is how callers can tell that two paths or handles meet in one file.
    identity->file = static_cast<uint64_t>(handle->file) + 1;
    return Succeed();
}

// The path is already canonical, so an existing one is simply copied. The caller owns the copy,
// which comes from OsHeapAlloc; null means a missing path or no memory, and the last error says
// which.
char* OsMemoryCanonicalPath(const char* utf8_path) {
    if (!OsMemoryPathExists(utf8_path)) return nullptr;
    size_t length = strlen(utf8_path);
    char* copy = static_cast<char*>(OsHeapAlloc(length + 1));
    if (!copy) {
        Fail(kErrorNotEnoughMemory);
        return nullptr;
    }
    memcpy(copy, utf8_path, length + 1);
    return copy;
}

char* OsMemoryVolume() { return OsMemoryCanonicalPath(g_memory.prefix ? g_memory.prefix : ""); }

}  // namespace qv
