// The locks other programs see on POSIX: every open holds a flock lock and an
// open-file-description byte-range lock over the whole file, and either kind
// held by another opener is the sharing violation.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "qvos_win/file_ops.h"
#include "qvos_win/os.h"
#include "support/temp_dir.h"

namespace {

using qv::kInvalidHandle;
using qv::OsHandle;
using qv::OsOpenMode;

// A descriptor of the test's own, as another program would hold it.
class Fd {
public:
    Fd(const std::string& path, int flags) : fd_(open(path.c_str(), flags | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Our own open, released by the library's owner of OS handles.
using Handle = qv::FileHandle;

bool Valid(const Handle& handle) { return handle.get() != kInvalidHandle; }

OsHandle Open(const std::string& path, OsOpenMode mode) {
    qv::OsPath native;
    if (!native.Assign(path.c_str())) return kInvalidHandle;
    return qv::OsOpenFile(native, mode);
}

OsHandle Create(const std::string& path) {
    qv::OsPath native;
    if (!native.Assign(path.c_str())) return kInvalidHandle;
    return qv::OsCreateFile(native);
}

struct flock Range(short type, off_t start, off_t length) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;
}

// True when `fd` can take the lock now (it is taken and left held).
bool CanLock(int fd, short type, off_t start, off_t length) {
    struct flock range = Range(type, start, length);
    return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

class PosixLocksTest : public qvtest::TempDirTest {
protected:
    void SetUp() override {
        path_ = File("disk.vhdx");
        qvtest::WriteWholeFile(path_, std::string(8192, 'x'));
    }
    std::string path_;
};

// Another program's byte-range lock, on the whole file or on a few bytes as
// qemu takes them, against each of our open modes.
TEST_F(PosixLocksTest, AnotherProgramsRangeLockDecidesOurOpen) {
    struct Case {
        short type;
        off_t start;
        off_t length;  // 0: to the end
        OsOpenMode mode;
        bool opens;
    };
    const Case cases[] = {
        {F_RDLCK, 0, 0, OsOpenMode::kReadShared, true},
        {F_RDLCK, 0, 0, OsOpenMode::kReadSharedUnbuffered, true},
        {F_RDLCK, 0, 0, OsOpenMode::kReadWriteExclusive, false},
        {F_RDLCK, 0, 0, OsOpenMode::kReadWriteUnbuffered, false},
        {F_WRLCK, 0, 0, OsOpenMode::kReadShared, false},
        {F_WRLCK, 0, 0, OsOpenMode::kReadWriteExclusive, false},
        // One byte far inside the file, or past its end: still ours to meet.
        {F_RDLCK, 100, 1, OsOpenMode::kReadShared, true},
        {F_RDLCK, 100, 1, OsOpenMode::kReadWriteExclusive, false},
        {F_WRLCK, 201, 1, OsOpenMode::kReadShared, false},
        {F_RDLCK, 1 << 20, 1, OsOpenMode::kReadWriteExclusive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.type == F_RDLCK ? "F_RDLCK " : "F_WRLCK ")
                                        << c.start << "+" << c.length << " then mode "
                                        << static_cast<int>(c.mode));
        Fd other(path_, O_RDWR);
        ASSERT_GE(other.get(), 0);
        ASSERT_TRUE(CanLock(other.get(), c.type, c.start, c.length));
        Handle ours(Open(path_, c.mode));
        EXPECT_EQ(Valid(ours), c.opens);
        if (!c.opens) {
            EXPECT_EQ(qv::OsGetLastError(), qv::kErrorSharingViolation);
        }
    }
}

// What another program sees of our opens: a read-only open lets others read
// and lock for reading but not for writing; a read-write open and a newly
// created file let nobody lock any byte. The locks end with our handle.
TEST_F(PosixLocksTest, OurOpensAreSeenByRangeLocks) {
    struct Case {
        const char* what;
        bool create;
        OsOpenMode mode;
        bool others_read_lock;
    };
    const Case cases[] = {
        {"read-only", false, OsOpenMode::kReadShared, true},
        {"read-only unbuffered", false, OsOpenMode::kReadSharedUnbuffered, true},
        {"read-write", false, OsOpenMode::kReadWriteExclusive, false},
        {"read-write unbuffered", false, OsOpenMode::kReadWriteUnbuffered, false},
        {"created", true, OsOpenMode::kReadShared, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Handle ours(c.create ? Create(path_) : Open(path_, c.mode));
            ASSERT_TRUE(Valid(ours));
            Fd other(path_, O_RDWR);
            ASSERT_GE(other.get(), 0);
            EXPECT_EQ(CanLock(other.get(), F_RDLCK, 100, 1), c.others_read_lock);
            // A conflict of a read lock tells of a write lock behind it.
            EXPECT_FALSE(CanLock(other.get(), F_WRLCK, 0, 0));
            EXPECT_FALSE(CanLock(other.get(), F_WRLCK, 1 << 30, 1));
        }
        Fd after(path_, O_RDWR);
        EXPECT_TRUE(CanLock(after.get(), F_WRLCK, 0, 0)) << "the lock outlived the handle";
    }
}

// Both kinds are held: a flock of another opener refuses us as before, and
// our two read-only opens still share the file with each other and with a
// third program's read lock.
TEST_F(PosixLocksTest, FlockStillCountsAndReadersShare) {
    {
        Fd other(path_, O_RDONLY);
        ASSERT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
        Handle ours(Open(path_, OsOpenMode::kReadShared));
        EXPECT_FALSE(Valid(ours));
        EXPECT_EQ(qv::OsGetLastError(), qv::kErrorSharingViolation);
    }
    Fd third(path_, O_RDONLY);
    ASSERT_TRUE(CanLock(third.get(), F_RDLCK, 0, 0));
    Handle first(Open(path_, OsOpenMode::kReadShared));
    Handle second(Open(path_, OsOpenMode::kReadSharedUnbuffered));
    EXPECT_TRUE(Valid(first));
    EXPECT_TRUE(Valid(second));
    Handle writer(Open(path_, OsOpenMode::kReadWriteExclusive));
    EXPECT_FALSE(Valid(writer));
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorSharingViolation);
}

// A file that another program holds with a range lock is not emptied by a
// creation over it.
TEST_F(PosixLocksTest, CreationOverARangeLockedFileKeepsItsBytes) {
    Fd other(path_, O_RDONLY);
    ASSERT_TRUE(CanLock(other.get(), F_RDLCK, 100, 1));
    Handle created(Create(path_));
    EXPECT_FALSE(Valid(created));
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorSharingViolation);
    EXPECT_EQ(qvtest::ReadWholeFile(path_), std::string(8192, 'x'));
}

}  // namespace
