// qvvhdx mount through libfuse3's high-level interface: the folder holds
// one regular file of the virtual disk's size. Requests are served one at a
// time on the loop's thread (fuse_loop); the disk's flusher is the only
// other thread, and it takes no signals, so that SIGINT, SIGTERM and SIGHUP
// reach the loop, which then ends and the folder is unmounted.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fuse_serve.h"
#include "options.h"

namespace qvtool {
namespace {

struct Served {
    DiskFile* file;
    std::string file_path;  // "/NAME"
    std::string shown_path;
    uid_t uid;
    gid_t gid;
    struct timespec mounted_at;
};

Served& Current() { return *static_cast<Served*>(fuse_get_context()->private_data); }

// No exception may cross libfuse's frames.
template <typename Call>
int Guarded(Call call) noexcept {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (const std::exception& error) {
        PrintError(error.what());
        return -EIO;
    }
}

bool IsDisk(const char* path) { return Current().file_path == path; }

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
    return Guarded([&] {
        const Served& served = Current();
        std::memset(st, 0, sizeof *st);
        st->st_uid = served.uid;
        st->st_gid = served.gid;
        st->st_atim = st->st_mtim = st->st_ctim = served.mounted_at;
        const mode_t write = served.file->read_only() ? 0 : S_IWUSR;
        if (std::strcmp(path, "/") == 0) {
            st->st_mode = S_IFDIR | 0555 | write;
            st->st_nlink = 2;
            return 0;
        }
        if (!IsDisk(path)) return -ENOENT;
        st->st_mode = S_IFREG | 0444 | write;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(served.file->size());
        st->st_blocks = static_cast<blkcnt_t>(served.file->size() / 512);
        return 0;
    });
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
    return Guarded([&] {
        if (std::strcmp(path, "/") != 0) return -ENOTDIR;
        const auto none = static_cast<enum fuse_fill_dir_flags>(0);
        fill(buffer, ".", nullptr, 0, none);
        fill(buffer, "..", nullptr, 0, none);
        fill(buffer, Current().file_path.c_str() + 1, nullptr, 0, none);
        return 0;
    });
}

int Open(const char* path, struct fuse_file_info* info) {
    return Guarded([&] {
        if (!IsDisk(path)) return -ENOENT;
        if (Current().file->read_only() && (info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
        return 0;
    });
}

int Read(const char*, char* buffer, size_t length, off_t offset, struct fuse_file_info*) {
    return Guarded([&] {
        return static_cast<int>(Current().file->Read(buffer, length, static_cast<uint64_t>(offset)));
    });
}

int Write(const char*, const char* buffer, size_t length, off_t offset, struct fuse_file_info*) {
    return Guarded([&] {
        return static_cast<int>(Current().file->Write(buffer, length, static_cast<uint64_t>(offset)));
    });
}

int Fsync(const char*, int, struct fuse_file_info*) {
    return Guarded([&] { return Current().file->Flush(); });
}

// The file keeps the disk's size: a truncate to it (an open with O_TRUNC
// of an empty disk's worth) is nothing, any other is refused.
int Truncate(const char* path, off_t size, struct fuse_file_info*) {
    return Guarded([&] {
        if (!IsDisk(path)) return -ENOENT;
        const Served& served = Current();
        if (static_cast<uint64_t>(size) == served.file->size()) return 0;
        PrintError("refused to change the size of '" + served.shown_path + "' to " +
                   std::to_string(size) + " bytes: the virtual disk keeps its size of " +
                   std::to_string(served.file->size()) + " (dd needs conv=notrunc)");
        return -EPERM;
    });
}

// Punching a hole, or zeroing a range, makes it read as zeros: whole blocks
// are discarded. Reserving space is not offered.
int Fallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info*) {
    return Guarded([&] {
        if (!IsDisk(path)) return -ENOENT;
        DiskFile& file = *Current().file;
        const int kind = mode & ~FALLOC_FL_KEEP_SIZE;
        if (kind != FALLOC_FL_PUNCH_HOLE && kind != FALLOC_FL_ZERO_RANGE) return -EOPNOTSUPP;
        if (offset < 0 || length <= 0) return -EINVAL;
        const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(length);
        if (!(mode & FALLOC_FL_KEEP_SIZE) && end > file.size()) return -ENOSPC;
        return file.Zero(static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
    });
}

void* Init(struct fuse_conn_info* connection, struct fuse_config* config) {
    connection->max_write = 1u << 20;
    connection->max_readahead = 1u << 20;
    // Only this mount changes the disk, so what the kernel keeps of the
    // file stays true from one open to the next.
    config->kernel_cache = 1;
    return fuse_get_context()->private_data;
}

struct FuseCloser {
    void operator()(struct fuse* fuse) const { fuse_destroy(fuse); }
};

// libfuse's handlers end the loop on SIGINT, SIGTERM and SIGHUP. They take
// a signal only from its default action, so the tool's own handlers (which
// would end the process with the folder still mounted) are set back first;
// a signal the parent had ignored stays ignored.
class SignalHandlers {
public:
    explicit SignalHandlers(struct fuse_session* session) : session_(session) {
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction previous;
            if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
                continue;
            ::signal(signal_number, SIG_DFL);
        }
        if (fuse_set_signal_handlers(session_) != 0)
            throw Failure("cannot install the handlers of SIGINT and SIGTERM");
    }
    ~SignalHandlers() { fuse_remove_signal_handlers(session_); }
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

private:
    struct fuse_session* session_;
};

class Mounted {
public:
    Mounted(struct fuse* fuse, const std::string& mount_point) : fuse_(fuse) {
        if (fuse_mount(fuse_, mount_point.c_str()) != 0)
            throw Failure("cannot mount a FUSE file system at '" + mount_point +
                          "' (see the message above; FUSE needs /dev/fuse and fusermount3)");
    }
    ~Mounted() { fuse_unmount(fuse_); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

private:
    struct fuse* fuse_;
};

// Mount options are separated by commas; a comma or backslash in a value
// is escaped with a backslash.
std::string OptionValue(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == ',' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Starts the disk's flusher with SIGINT, SIGTERM and SIGHUP blocked, so
// that the thread inherits a mask without them.
void StartFlusherWithoutSignals(DiskFile& file) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    try {
        file.StartFlusher();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void ServeThroughFuse(DiskFile& file, const MountRequest& request, const std::string& shown_path) {
    Served served{&file, "/" + request.name, shown_path, ::getuid(), ::getgid(), {}};
    clock_gettime(CLOCK_REALTIME, &served.mounted_at);

    struct fuse_operations operations;
    std::memset(&operations, 0, sizeof operations);
    operations.getattr = GetAttr;
    operations.readdir = ReadDir;
    operations.open = Open;
    operations.read = Read;
    operations.write = Write;
    operations.fsync = Fsync;
    operations.truncate = Truncate;
    operations.fallocate = Fallocate;
    operations.init = Init;

    // default_permissions: the kernel checks the modes, so that a mount
    // that others may enter (allow_other) lets only its owner write.
    std::string options = "fsname=" + OptionValue(file.path()) + ",subtype=qvvhdx,default_permissions";
    if (file.read_only()) options += ",ro";
    if (!request.extra_options.empty()) options += "," + request.extra_options;
    std::vector<std::string> words = {"qvvhdx", "-o", options};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    std::unique_ptr<struct fuse, FuseCloser> fuse(fuse_new(&args, &operations, sizeof operations, &served));
    fuse_opt_free_args(&args);
    if (!fuse) throw Failure("cannot set up the FUSE file system (see the message above)");

    SignalHandlers handlers(fuse_get_session(fuse.get()));
    Mounted mounted(fuse.get(), request.mount_point);
    StartFlusherWithoutSignals(file);
    std::printf("%s\n", shown_path.c_str());
    std::fflush(stdout);
    const int result = fuse_loop(fuse.get());
    if (result < 0)
        throw Failure("serving '" + shown_path + "' failed: " + std::strerror(-result));
}

}  // namespace qvtool
