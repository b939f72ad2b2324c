#include "storage_chain.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "file_io.h"
#include "nbd_input.h"
#include "platform.h"

namespace qvtool {
namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorSharingViolation = 32;

// One local file as storage. Its descriptor is the storage's own; the
// library calls close once, which ends it.
struct LocalFile {
    LocalFile(std::shared_ptr<ParentSearch> search_in, std::string name_in, std::string path_in, int fd_in)
        : search(std::move(search_in)), name(std::move(name_in)), path(std::move(path_in)), fd(fd_in) {}
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    std::shared_ptr<ParentSearch> search;
    std::string name;  // the library's name for it
    std::string path;  // where it is
    int fd = -1;
#ifdef _WIN32
    // The C runtime seeks and transfers in two steps: one transfer at a time.
    std::mutex transfer;
#endif

    ~LocalFile() {
        if (fd >= 0) platform::Close(fd);
    }
};

LocalFile& Of(void* context) { return *static_cast<LocalFile*>(context); }

template <typename Transfer>
uint32_t Move(LocalFile& file, uint32_t length, uint32_t* done, Transfer transfer) {
#ifdef _WIN32
    std::lock_guard<std::mutex> hold(file.transfer);
#else
    (void)file;
#endif
    uint32_t moved = 0;
    while (moved < length) {
        const long long n = transfer(moved);
        if (n < 0) {
            *done = moved;
            return WindowsErrorOf(errno);
        }
        if (n == 0) break;
        moved += static_cast<uint32_t>(n);
    }
    *done = moved;
    return 0;
}

uint32_t FileRead(void* context, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    LocalFile& file = Of(context);
    return Move(file, length, done, [&](uint32_t moved) {
        return platform::ReadAt(file.fd, static_cast<char*>(buffer) + moved, length - moved, offset + moved);
    });
}

uint32_t FileWrite(void* context, const void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    LocalFile& file = Of(context);
    const uint32_t error = Move(file, length, done, [&](uint32_t moved) {
        return platform::WriteAt(file.fd, static_cast<const char*>(buffer) + moved, length - moved,
                                 offset + moved);
    });
    return error == 0 && *done != length ? WindowsErrorOf(ENOSPC) : error;
}

uint32_t FileFlush(void* context) { return platform::Sync(Of(context).fd) ? 0 : WindowsErrorOf(errno); }

uint32_t FileSize(void* context, uint64_t* size) {
    bool regular = false;
    return platform::Stat(Of(context).fd, size, &regular) ? 0 : WindowsErrorOf(errno);
}

uint32_t FileSetSize(void* context, uint64_t size) {
    return platform::Resize(Of(context).fd, size) ? 0 : WindowsErrorOf(errno);
}

uint32_t FileLock(void* context, uint32_t exclusive) {
    if (platform::LockWhole(Of(context).fd, exclusive != 0)) return 0;
    return errno == EWOULDBLOCK ? kErrorSharingViolation : WindowsErrorOf(errno);
}

// The parent beside the file's real place, or at the locator's absolute path.
uint32_t FileOpenParent(void* context, const char* place, QvVhdxStorage* parent) try {
    LocalFile& file = Of(context);
    const std::string relative = RelativePartOf(file.name, place);
    if (relative.empty()) return OpenParentStorage(file.search, place, place, ParentPlace::kLocalFile, parent);
    // The real place is the file's own, links followed, as the library reads
    // a relative path beside the disks it opens by their paths: a link to a
    // parent (--parent) leads to the folder the parent's parents are in.
    std::error_code unresolved;
    std::filesystem::path real = std::filesystem::canonical(FsPath(file.path), unresolved);
    if (unresolved) real = FsPath(file.path);
    const std::filesystem::path beside = real.parent_path() / FsPath(relative);
    const std::u8string text = beside.lexically_normal().u8string();
    return OpenParentStorage(file.search, place, std::string(text.begin(), text.end()), ParentPlace::kLocalFile,
                             parent);
} catch (...) {
    return kErrorNotEnoughMemory;  // nothing but an allocation throws here
}

void FileClose(void* context) { delete static_cast<LocalFile*>(context); }

bool Absolute(const std::string& path) {
    return !path.empty() && (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':'));
}

}  // namespace

uint32_t WindowsErrorOf(int errno_value) {
    switch (errno_value) {
    case ENOENT: case ENOTDIR: return kErrorFileNotFound;
    case EPERM: case EACCES: case EROFS: return 5;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL: case ERANGE: return 87;
    case ENOSPC: case EFBIG: return 112;
    default: return 1117;
    }
}

uint32_t FileStorage(const std::shared_ptr<ParentSearch>& search, const std::string& name,
                     const std::string& path, bool writable, QvVhdxStorage* storage) {
    const int fd = platform::Open(path, writable ? platform::OpenKind::kReadWrite : platform::OpenKind::kRead);
    if (fd < 0) {
        const int error = errno;
        search->failures.push_back("'" + path + "': " + std::strerror(error));
        return WindowsErrorOf(error);
    }
    auto* file = new LocalFile(search, name, path, fd);
    std::memset(storage, 0, sizeof *storage);
    storage->size = sizeof *storage;
    storage->version = QVVHDX_STORAGE_VERSION;
    storage->context = file;
    storage->read = FileRead;
    storage->write = writable ? FileWrite : nullptr;
    storage->flush = FileFlush;
    storage->get_size = FileSize;
    storage->set_size = writable ? FileSetSize : nullptr;
    storage->lock = FileLock;
    storage->open_parent = FileOpenParent;
    storage->close = FileClose;
    return 0;
}

std::string RelativePartOf(const std::string& name, const std::string& place) {
    // The library joins the locator's relative path, "\" made "/", to the
    // name's text up to its last "/".
    const size_t slash = name.rfind('/');
    const size_t folder = slash == std::string::npos ? 0 : slash + 1;
    if (place.size() <= folder || place.compare(0, folder, name, 0, folder) != 0) return "";
    const std::string rest = place.substr(folder);
    return Absolute(rest) ? "" : rest;
}

uint32_t OpenParentStorage(const std::shared_ptr<ParentSearch>& search, const std::string& name,
                           const std::string& target, ParentPlace kind, QvVhdxStorage* storage) {
    ParentSearch& found = *search;
    std::string place = target;
    bool from_server = kind == ParentPlace::kExport;
    const bool given = !found.parent.empty();
    if (given) {
        // --parent names the child's parent, and nothing else does: once it
        // failed, every other place the child's locator names is refused.
        if (found.parent_failed) return kErrorFileNotFound;
        if (!found.parent_taken) {
            place = found.parent;
            from_server = IsNbdUri(place);
        }
    }
    const bool from_option = given && !found.parent_taken;
    found.parent_taken = found.parent_taken || given;
    const uint32_t error = from_server ? NbdParentStorage(search, name, place, storage)
                                       : FileStorage(search, name, place, false, storage);
    if (error == 0)
        found.located[name] = place;
    else if (from_option)
        found.parent_failed = true;
    return error;
}

}  // namespace qvtool
