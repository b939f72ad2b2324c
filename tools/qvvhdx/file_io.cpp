#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "options.h"

namespace qvtool {
namespace {

#ifdef _WIN32
int OpenDescriptor(const std::string& path, int flags) {
    return _wopen(FsPath(path).wstring().c_str(), flags | _O_BINARY, _S_IREAD | _S_IWRITE);
}
constexpr int kReadOnly = _O_RDONLY;
constexpr int kReadWrite = _O_RDWR;
constexpr int kCreateFlags = _O_RDWR | _O_CREAT | _O_TRUNC;

// The C runtime has no positioned transfers: seek, then transfer. The tool
// uses each file from one thread.
long long ReadAtOffset(int fd, void* buffer, size_t length, uint64_t offset) {
    if (_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
    return _read(fd, buffer, static_cast<unsigned>(length > (1u << 30) ? (1u << 30) : length));
}
long long WriteAtOffset(int fd, const void* buffer, size_t length, uint64_t offset) {
    if (_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
    return _write(fd, buffer, static_cast<unsigned>(length > (1u << 30) ? (1u << 30) : length));
}
long long ReadHere(int fd, void* buffer, size_t length) {
    return _read(fd, buffer, static_cast<unsigned>(length > (1u << 30) ? (1u << 30) : length));
}
long long WriteHere(int fd, const void* buffer, size_t length) {
    return _write(fd, buffer, static_cast<unsigned>(length > (1u << 30) ? (1u << 30) : length));
}
int CloseDescriptor(int fd) { return _close(fd); }
bool FileSize(int fd, uint64_t* size, bool* regular) {
    struct _stat64 info;
    if (_fstat64(fd, &info) != 0) return false;
    *size = static_cast<uint64_t>(info.st_size);
    *regular = (info.st_mode & _S_IFMT) == _S_IFREG;
    return true;
}
bool ChangeSize(int fd, uint64_t size) { return _chsize_s(fd, static_cast<long long>(size)) == 0; }
void BinaryMode(int fd) { _setmode(fd, _O_BINARY); }
#else
int OpenDescriptor(const std::string& path, int flags) {
    return ::open(path.c_str(), flags | O_CLOEXEC, 0666);
}
constexpr int kReadOnly = O_RDONLY;
constexpr int kReadWrite = O_RDWR;
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_TRUNC;

long long ReadAtOffset(int fd, void* buffer, size_t length, uint64_t offset) {
    ssize_t got;
    do got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
}
long long WriteAtOffset(int fd, const void* buffer, size_t length, uint64_t offset) {
    ssize_t put;
    do put = ::pwrite(fd, buffer, length, static_cast<off_t>(offset));
    while (put < 0 && errno == EINTR);
    return put;
}
long long ReadHere(int fd, void* buffer, size_t length) {
    ssize_t got;
    do got = ::read(fd, buffer, length);
    while (got < 0 && errno == EINTR);
    return got;
}
long long WriteHere(int fd, const void* buffer, size_t length) {
    ssize_t put;
    do put = ::write(fd, buffer, length);
    while (put < 0 && errno == EINTR);
    return put;
}
int CloseDescriptor(int fd) { return ::close(fd); }
bool FileSize(int fd, uint64_t* size, bool* regular) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return false;
    *size = static_cast<uint64_t>(info.st_size);
    *regular = S_ISREG(info.st_mode);
    return true;
}
bool ChangeSize(int fd, uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }
void BinaryMode(int) {}
#endif

}  // namespace

std::filesystem::path FsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

File File::Open(const std::string& path, Mode mode) {
    const int flags = mode == Mode::kRead ? kReadOnly : mode == Mode::kCreate ? kCreateFlags : kReadWrite;
    const int fd = OpenDescriptor(path, flags);
    if (fd < 0) {
        const std::string reason = std::strerror(errno);
        throw Failure("cannot open '" + path + "': " + reason);
    }
    return File(fd, path, true);
}

File File::StandardInput() {
    BinaryMode(0);
    return File(0, "standard input", false);
}

File File::StandardOutput() {
    std::fflush(stdout);
    BinaryMode(1);
    return File(1, "standard output", false);
}

File::File(File&& other) noexcept
    : descriptor_(other.descriptor_), path_(std::move(other.path_)), owned_(other.owned_) {
    other.descriptor_ = -1;
    other.owned_ = false;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (owned_ && descriptor_ >= 0) CloseDescriptor(descriptor_);
        descriptor_ = other.descriptor_;
        path_ = std::move(other.path_);
        owned_ = other.owned_;
        other.descriptor_ = -1;
        other.owned_ = false;
    }
    return *this;
}

File::~File() {
    if (owned_ && descriptor_ >= 0) CloseDescriptor(descriptor_);
}

void File::Fail(const std::string& what) const {
    const std::string reason = std::strerror(errno);
    throw Failure(what + " '" + path_ + "': " + reason);
}

size_t File::ReadAt(void* buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < length) {
        const long long got = ReadAtOffset(descriptor_, bytes + done, length - done, offset + done);
        if (got < 0) Fail("cannot read");
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void File::WriteAt(const void* buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (done < length) {
        const long long put = WriteAtOffset(descriptor_, bytes + done, length - done, offset + done);
        if (put <= 0) Fail("cannot write");
        done += static_cast<size_t>(put);
    }
}

size_t File::Read(void* buffer, size_t length) {
    size_t done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < length) {
        const long long got = ReadHere(descriptor_, bytes + done, length - done);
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
        const long long put = WriteHere(descriptor_, bytes + done, length - done);
        if (put <= 0) Fail("cannot write");
        done += static_cast<size_t>(put);
    }
}

uint64_t File::Size() {
    uint64_t size = 0;
    bool regular = false;
    if (!FileSize(descriptor_, &size, &regular)) Fail("cannot get the size of");
    return size;
}

bool File::IsRegular() {
    uint64_t size = 0;
    bool regular = false;
    return FileSize(descriptor_, &size, &regular) && regular;
}

void File::SetSize(uint64_t size) {
    if (!ChangeSize(descriptor_, size)) Fail("cannot set the size of");
}

uint64_t File::NextData(uint64_t offset, uint64_t end) {
#if defined(SEEK_DATA) && !defined(_WIN32)
    const off_t data = ::lseek(descriptor_, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) return errno == ENXIO ? end : offset;
    return static_cast<uint64_t>(data) < end ? static_cast<uint64_t>(data) : end;
#else
    (void)end;
    return offset;
#endif
}

uint64_t File::NextHole(uint64_t offset, uint64_t end) {
#if defined(SEEK_HOLE) && !defined(_WIN32)
    const off_t hole = ::lseek(descriptor_, static_cast<off_t>(offset), SEEK_HOLE);
    if (hole < 0) return end;
    return static_cast<uint64_t>(hole) < end ? static_cast<uint64_t>(hole) : end;
#else
    (void)offset;
    return end;
#endif
}

bool StandardErrorIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}

bool WithoutWritePermission(const std::string& path) {
    std::error_code error;
    const std::filesystem::perms perms = std::filesystem::status(FsPath(path), error).permissions();
    if (error) return false;
    using std::filesystem::perms;
    return (perms & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none;
}

}  // namespace qvtool
