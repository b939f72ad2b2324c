// The virtual disk as a file of bytes, for `qvvhdx mount`: reads and writes
// at any offset and length over the library's whole-sector calls, zeroing
// and discarding, and flushes, both on request and by a thread of its own
// within two seconds of a change, so that a killed mount keeps what was
// written before that. A handle is used by one thread at a time: every call
// takes the one lock. Failures return a negative errno value, and the
// library's messages and the failure's text go to standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library.h"

namespace qvtool {

class DiskFile {
public:
    static constexpr std::chrono::seconds kFlushDelay{2};

    // Takes the open disk; `path` names it in messages.
    DiskFile(DiskHandle disk, std::string path, bool read_only);
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;
    // Stops the flusher; the handle's close flushes once more.
    ~DiskFile();

    uint64_t size() const { return size_; }
    uint64_t sector_size() const { return sector_; }
    bool read_only() const { return read_only_; }
    const std::string& path() const { return path_; }

    // Starts the thread that flushes changes after kFlushDelay. The caller
    // decides which signals that thread may take.
    void StartFlusher();

    // The bytes read (fewer at the end of the disk, 0 past it) or -errno.
    long long Read(void* buffer, size_t length, uint64_t offset);
    // The bytes written (fewer where the disk ends) or -errno; ENOSPC for a
    // write that starts at or past the end, since the disk cannot grow.
    long long Write(const void* buffer, size_t length, uint64_t offset);
    // Makes [offset, offset + length) read as zeros: whole blocks are
    // discarded, the rest written with zeros; 0 or -errno.
    int Zero(uint64_t offset, uint64_t length);
    // Makes every change durable; 0 or -errno.
    int Flush();

    // The last flush, for the end of a mount: stops the flusher and throws
    // Failure when the flush fails.
    void FinalFlush();

private:
    // Whole sectors [first, first + length) of the disk read into the
    // scratch buffer at `place`, or written from its start; 0 or -errno.
    // The lock is held.
    int ReadScratch(size_t place, uint64_t first, uint64_t length);
    int WriteScratch(uint64_t first, uint64_t length);
    int Failed(const QvVhdxStatus& status, const std::string& what);
    void Changed();
    void StopFlusher();
    void FlushLoop();

    DiskHandle disk_;
    std::string path_;
    bool read_only_;
    uint64_t size_ = 0;
    uint64_t sector_ = 0;

    std::mutex lock_;  // the disk, the scratch buffer and the flusher's state
    std::vector<unsigned char> scratch_;
    bool dirty_ = false;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread flusher_;
};

}  // namespace qvtool
