#include "disk_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "options.h"

namespace qvtool {
namespace {

// The most that one library call moves; longer requests go in pieces, so
// the scratch buffer stays this size.
constexpr uint64_t kPiece = uint64_t{1} << 20;

// The errno value that a file's reader or writer sees for a failed status.
int ErrnoOf(const QvVhdxStatus& status) {
    switch (status.code) {
    case QVVHDX_E_INVALID_PARAMETER: return EINVAL;
    case QVVHDX_E_NOT_ENOUGH_MEMORY: return ENOMEM;
    case QVVHDX_E_NOT_SUPPORTED: return EOPNOTSUPP;
    case QVVHDX_E_ACCESS_DENIED: return EACCES;
    case -19: return EROFS;    // write protected
    case -112: return ENOSPC;  // the file system of the VHDX file is full
    default: return EIO;
    }
}

std::string RangeText(uint64_t offset, uint64_t length) {
    return std::to_string(length) + " bytes at offset " + std::to_string(offset);
}

}  // namespace

DiskFile::DiskFile(DiskHandle disk, std::string path, bool read_only)
    : disk_(std::move(disk)), path_(std::move(path)), read_only_(read_only) {
    const DiskSize size = SizeOf(disk_.get(), path_);
    size_ = size.bytes;
    sector_ = size.sector_size;
    scratch_.resize(static_cast<size_t>(kPiece + 2 * sector_));  // a piece and its cut sectors
}

DiskFile::~DiskFile() { StopFlusher(); }

void DiskFile::StartFlusher() {
    if (read_only_ || flusher_.joinable()) return;
    try {
        flusher_ = std::thread([this] { FlushLoop(); });
    } catch (const std::system_error& error) {
        throw Failure(std::string("cannot start the thread that flushes the disk: ") + error.what());
    }
}

void DiskFile::StopFlusher() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (flusher_.joinable()) flusher_.join();
}

void DiskFile::FlushLoop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || dirty_; });
        // Changes wait for the delay, so that a burst of writes costs one
        // flush; the lock is free meanwhile.
        if (!stopping_) wake_.wait_for(hold, kFlushDelay, [this] { return stopping_; });
        if (stopping_) return;
        if (!dirty_) continue;
        dirty_ = false;
        const QvVhdxStatus status = QvVhdxFlush(disk_.get());
        if (status.code != QVVHDX_OK) Failed(status, "cannot flush '" + path_ + "'");
    }
}

int DiskFile::Failed(const QvVhdxStatus& status, const std::string& what) {
    PrintError(what + ": " + StatusText(status));
    return -ErrnoOf(status);
}

void DiskFile::Changed() {
    dirty_ = true;
    wake_.notify_one();
}

int DiskFile::ReadScratch(size_t place, uint64_t first, uint64_t length) {
    // Blocks without contents leave the buffer as it was: they read as zeros.
    unsigned char* into = scratch_.data() + place;
    std::memset(into, 0, static_cast<size_t>(length));
    const QvVhdxStatus status = QvVhdxRead(disk_.get(), into, first, length);
    return status.code == QVVHDX_OK ? 0
                                    : Failed(status, "cannot read " + RangeText(first, length) +
                                                         " of '" + path_ + "'");
}

int DiskFile::WriteScratch(uint64_t first, uint64_t length) {
    const QvVhdxStatus status = QvVhdxWrite(disk_.get(), scratch_.data(), first, length);
    return status.code == QVVHDX_OK ? 0
                                    : Failed(status, "cannot write " + RangeText(first, length) +
                                                         " of '" + path_ + "'");
}

long long DiskFile::Read(void* buffer, size_t length, uint64_t offset) {
    if (offset >= size_) return 0;
    length = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
    std::lock_guard<std::mutex> hold(lock_);
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t done = 0; done < length;) {
        const uint64_t at = offset + done;
        const uint64_t first = at - at % sector_;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, length - done));
        const uint64_t last = std::min(size_, (at + n + sector_ - 1) / sector_ * sector_);
        if (const int error = ReadScratch(0, first, last - first)) return error;
        std::memcpy(out + done, scratch_.data() + (at - first), n);
        done += n;
    }
    return static_cast<long long>(length);
}

long long DiskFile::Write(const void* buffer, size_t length, uint64_t offset) {
    if (read_only_) return -EROFS;
    if (length == 0) return 0;
    if (offset >= size_) return -ENOSPC;
    length = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
    const auto* in = static_cast<const unsigned char*>(buffer);
    std::lock_guard<std::mutex> hold(lock_);
    // Pieces start where the last one ended, so only the first and the last
    // can cut a sector, whose other bytes are read first and kept. The data
    // is copied in: the library's write takes writable memory.
    for (size_t done = 0; done < length;) {
        const uint64_t at = offset + done;
        const uint64_t first = at - at % sector_;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, length - done));
        const uint64_t end = at + n;
        const uint64_t last = (end + sector_ - 1) / sector_ * sector_;
        if (first != at) {
            if (const int error = ReadScratch(0, first, sector_)) return error;
        }
        if (last != end && (last - sector_ != first || first == at)) {
            const size_t place = static_cast<size_t>(last - sector_ - first);
            if (const int error = ReadScratch(place, last - sector_, sector_)) return error;
        }
        if (in)
            std::memcpy(scratch_.data() + (at - first), in + done, n);
        else
            std::memset(scratch_.data() + (at - first), 0, n);
        Changed();
        if (const int error = WriteScratch(first, last - first)) return error;
        done += n;
    }
    return static_cast<long long>(length);
}

int DiskFile::Zero(uint64_t offset, uint64_t length) {
    if (read_only_) return -EROFS;
    if (offset >= size_ || length == 0) return 0;
    length = std::min(length, size_ - offset);
    const uint64_t start = (offset + sector_ - 1) / sector_ * sector_;
    const uint64_t end = (offset + length) / sector_ * sector_;
    if (start >= end) {
        const long long put = Write(nullptr, static_cast<size_t>(length), offset);
        return put < 0 ? static_cast<int>(put) : 0;
    }
    // The cut sectors at the edges are written; the whole ones between are
    // discarded, with zeros written where the disk would still read
    // something else (pieces of blocks that show a parent).
    if (start != offset) {
        const long long put = Write(nullptr, static_cast<size_t>(start - offset), offset);
        if (put < 0) return static_cast<int>(put);
    }
    if (end != offset + length) {
        const long long put = Write(nullptr, static_cast<size_t>(offset + length - end), end);
        if (put < 0) return static_cast<int>(put);
    }
    std::lock_guard<std::mutex> hold(lock_);
    Changed();
    try {
        ZeroSectors(disk_.get(), start, end - start, path_);
    } catch (const Failure& failure) {
        PrintError(failure.what());
        return -EIO;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return 0;
}

int DiskFile::Flush() {
    if (read_only_) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    dirty_ = false;
    const QvVhdxStatus status = QvVhdxFlush(disk_.get());
    return status.code == QVVHDX_OK ? 0 : Failed(status, "cannot flush '" + path_ + "'");
}

void DiskFile::FinalFlush() {
    StopFlusher();
    if (read_only_) return;
    std::lock_guard<std::mutex> hold(lock_);
    FlushDisk(disk_.get(), path_);
}

}  // namespace qvtool
