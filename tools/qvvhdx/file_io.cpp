/*
 * Turns the platform layer's descriptor calls into a File that closes what it owns and reports
 * most errors as Failure with the system's reason. Reads and writes loop over partial transfers,
 * so callers see a short count only at the end of the input. FileMapping offers a second way to
 * write, through memory, and falls back on File when the mapping can't take the bytes. The free
 * functions at the end work on paths and need no open file.
 */
#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "options.h"
#include "platform.h"

namespace qvtool {

using namespace platform;

std::filesystem::path FsPath(const std::string& utf8) {
    // The char8_t string makes the path read the bytes as UTF-8, whatever the system's narrow
    // encoding is.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

File File::Open(const std::string& path, Mode mode) {
    OpenKind kind = OpenKind::kRead;
    switch (mode) {
    case Mode::kRead: kind = OpenKind::kRead; break;
    case Mode::kCreate: kind = OpenKind::kCreate; break;
    case Mode::kCreateNew: kind = OpenKind::kCreateNew; break;
    case Mode::kReadWrite: kind = OpenKind::kReadWrite; break;
    }
    const int fd = platform::Open(path, kind);
    if (fd < 0) {
        // Copied before the message is built, since the allocations there may change errno.
        const std::string reason = std::strerror(errno);
        throw Failure("cannot open '" + path + "': " + reason);
    }
    return File(fd, path, true);
}

File File::OpenDirect(const std::string& path) {
    const int fd = platform::Open(path, OpenKind::kWriteDirect);
    // Failure gives an empty File instead of an exception, so the caller has to test the result
    // and can choose another way to write.
    return fd < 0 ? File() : File(fd, path, true);
}

File File::StandardInput() {
    BinaryMode(0);
    // Not owned: the destructor leaves the process's standard descriptors open.
    return File(0, "standard input", false);
}

File File::StandardOutput() {
    // Text still in stdio's buffer has to go out before bytes written straight to the descriptor,
    // or the output would change order.
    std::fflush(stdout);
    BinaryMode(1);
    return File(1, "standard output", false);
}

File::File(File&& other) noexcept
    : descriptor_(other.descriptor_), path_(std::move(other.path_)), owned_(other.owned_) {
    // The source gives up the descriptor, so that it is closed once only.
    other.descriptor_ = -1;
    other.owned_ = false;
}

File& File::operator=(File&& other) noexcept {
    // Moving a File onto itself would otherwise close the descriptor it is about to keep.
    if (this != &other) {
        if (owned_ && descriptor_ >= 0) platform::Close(descriptor_);
        descriptor_ = other.descriptor_;
        path_ = std::move(other.path_);
        owned_ = other.owned_;
        other.descriptor_ = -1;
        other.owned_ = false;
    }
    return *this;
}

File::~File() {
    if (owned_ && descriptor_ >= 0) platform::Close(descriptor_);
}

// Reads errno, so it must be called right after the failed call, with nothing between that could
// change it.
void File::Fail(const std::string& what) const {
    const std::string reason = std::strerror(errno);
    throw Failure(what + " '" + path_ + "': " + reason);
}

size_t File::ReadAt(void* buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < length) {
        const long long got = platform::ReadAt(descriptor_, bytes + done, length - done, offset + done);
        if (got < 0) Fail("cannot read");
        // End of file: asking for 100 bytes where 40 remain returns 40, and the caller compares
        // the count with what it wanted.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void File::WriteAt(const void* buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (done < length) {
        const long long put = platform::WriteAt(descriptor_, bytes + done, length - done, offset + done);
        // Zero counts as failure too, since a write that makes no progress would loop forever.
        if (put <= 0) Fail("cannot write");
        done += static_cast<size_t>(put);
    }
}

// Keeps a reference to the file, which therefore must outlive the mapping. A null map is allowed:
// each write then goes through the file.
FileMapping::FileMapping(File& file, uint64_t size)
    : file_(file), size_(size), map_(platform::MapForWriting(file.descriptor(), size)) {}

FileMapping::~FileMapping() { platform::UnmapForWriting(map_, size_); }

void FileMapping::WriteAt(const void* buffer, size_t length, uint64_t offset) {
    // The offset is tested before the subtraction, which could otherwise wrap. A range that
    // crosses the mapped size goes to the file whole, not split at the border.
    if (map_ && offset <= size_ && length <= size_ - offset &&
        platform::WriteIntoMapping(map_, buffer, length, offset))
        return;
    file_.WriteAt(buffer, length, offset);
}

// Reads from the descriptor's current position, so it also serves pipes, where one call often
// delivers less than was asked.
size_t File::Read(void* buffer, size_t length) {
    size_t done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < length) {
        const long long got = platform::Read(descriptor_, bytes + done, length - done);
        if (got < 0) Fail("cannot read");
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void File::Write(const void* buffer, size_t length) {
    size_t done = 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (done < length) {
        const long long put = platform::Write(descriptor_, bytes + done, length - done);
        if (put <= 0) Fail("cannot write");
        done += static_cast<size_t>(put);
    }
}

uint64_t File::Size() {
    uint64_t size = 0;
    bool regular = false;
    if (!Stat(descriptor_, &size, &regular)) Fail("cannot get the size of");
    return size;
}

bool File::IsRegular() {
    uint64_t size = 0;
    bool regular = false;
    // A failed query counts as not regular, whereas Size throws.
    return Stat(descriptor_, &size, &regular) && regular;
}

void File::SetSize(uint64_t size) {
    if (!Resize(descriptor_, size)) Fail("cannot set the size of");
}

void File::Sync() {
    if (!platform::Sync(descriptor_)) Fail("cannot flush");
}

uint64_t File::Position() {
    const long long position = platform::Position(descriptor_);
    // A negative position, as from input that cannot seek, becomes 0.
    return position > 0 ? static_cast<uint64_t>(position) : 0;
}

bool File::BlockDeviceSize(uint64_t* size) { return platform::BlockDeviceSize(descriptor_, size); }

void File::EnlargePipe() { platform::EnlargePipe(descriptor_); }

uint64_t File::NextData(uint64_t offset, uint64_t end) {
    return platform::NextData(descriptor_, offset, end);
}

uint64_t File::NextHole(uint64_t offset, uint64_t end) {
    return platform::NextHole(descriptor_, offset, end);
}

bool StandardErrorIsTerminal() { return platform::StandardErrorIsTerminal(); }

bool NameExists(const std::string& path) {
    std::error_code error;
    // Links are not followed, so a dangling link still counts as a taken name. So does a path
    // whose status fails for a reason other than absence.
    return std::filesystem::symlink_status(FsPath(path), error).type() !=
           std::filesystem::file_type::not_found;
}

bool RemoveFile(const std::string& path) {
    std::error_code error;
    // False covers both a missing file and a failed removal; the reason is dropped.
    return std::filesystem::remove(FsPath(path), error);
}

void RenameFile(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::rename(FsPath(from), FsPath(to), error);
    if (error) throw Failure("cannot rename '" + from + "' to '" + to + "': " + error.message());
    // The new name is durable before the command reports its result.
    if (!platform::SyncFolderOf(to)) throw Failure("cannot flush the folder of '" + to + "'");
}

bool WithoutWritePermission(const std::string& path) {
    std::error_code error;
    const std::filesystem::perms perms = std::filesystem::status(FsPath(path), error).permissions();
    // An unreadable status is no proof of a read-only file, so the open that follows gets to
    // report the trouble.
    if (error) return false;
    using std::filesystem::perms;
    // True only when nobody has a write bit: mode 0444 gives true, 0644 false, even for a user
    // whom those bits don't let write.
    return (perms & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none;
}

}  // namespace qvtool
