// Windows side of the tool's platform services: the C runtime's descriptors
// over wide paths, the wide command line, and the console's Ctrl-C.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform.h"

namespace qvtool::platform {
namespace {

// Implements the platform calls on C runtime descriptors, with Win32 calls for locking, the
// command line and console events. Paths arrive as UTF-8 and are widened before opening; transfers
// are capped, so a large request can finish short and the caller has to continue from the returned
// count. Services with no counterpart here return fixed answers. The console handler shares one
// flag with the command, which has to poll it.
constexpr size_t kMaxTransfer = size_t{1} << 30;

unsigned Clamp(size_t length) {
    return static_cast<unsigned>(length > kMaxTransfer ? kMaxTransfer : length);
}

// Going through u8string makes the path constructor decode UTF-8; a plain std::string would be
// read in the ANSI code page.
std::wstring Wide(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

}  // namespace

int Open(const std::string& path, OpenKind kind) {
    int flags = _O_RDONLY;
    switch (kind) {
    case OpenKind::kRead: flags = _O_RDONLY; break;
    case OpenKind::kCreate: flags = _O_RDWR | _O_CREAT | _O_TRUNC; break;
    case OpenKind::kCreateNew: flags = _O_RDWR | _O_CREAT | _O_EXCL; break;
    case OpenKind::kReadWrite: flags = _O_RDWR; break;
    case OpenKind::kWriteDirect: errno = EINVAL; return -1;
    }
    // Binary mode stops the runtime from translating line ends and treating Ctrl-Z as end of file,
    // which would corrupt disk data.
    return _wopen(Wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int Close(int fd) { return _close(fd); }

// Seek and read are two steps on the descriptor's single position, so calls sharing a descriptor
// must not overlap. Unlike a POSIX pread, this leaves the position after the bytes read.
long long ReadAt(int fd, void* buffer, size_t length, uint64_t offset) {
    if (_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
    return _read(fd, buffer, Clamp(length));
}

long long WriteAt(int fd, const void* buffer, size_t length, uint64_t offset) {
    if (_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
    return _write(fd, buffer, Clamp(length));
}

long long Read(int fd, void* buffer, size_t length) { return _read(fd, buffer, Clamp(length)); }

long long Write(int fd, const void* buffer, size_t length) {
    return _write(fd, buffer, Clamp(length));
}

void* MapForWriting(int, uint64_t) { return nullptr; }
void UnmapForWriting(void*, uint64_t) {}
bool WriteIntoMapping(void*, const void*, size_t, uint64_t) { return false; }

void EnlargePipe(int) {}

bool BlockDeviceSize(int, uint64_t*) { return false; }

bool Stat(int fd, uint64_t* size, bool* regular) {
    struct _stat64 info;
    if (_fstat64(fd, &info) != 0) return false;
    *size = static_cast<uint64_t>(info.st_size);
    *regular = (info.st_mode & _S_IFMT) == _S_IFREG;
    return true;
}

bool Resize(int fd, uint64_t size) { return _chsize_s(fd, static_cast<long long>(size)) == 0; }

bool LockWhole(int fd, bool exclusive) {
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) return errno = EBADF, false;
    // A zeroed OVERLAPPED starts the range at offset 0; the two MAXDWORD halves make its length
    // 2^64-1 bytes, so later growth of the file is covered too.
    OVERLAPPED from_start{};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &from_start)) return true;
    // Only a conflicting lock becomes EWOULDBLOCK, letting a caller tell a busy file from a real
    // failure.
    errno = GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EIO;
    return false;
}

bool Sync(int fd) {
    uint64_t size = 0;
    bool regular = false;
    // Pipes and consoles have nothing to make durable.
    if (!Stat(fd, &size, &regular) || !regular) return true;
    return _commit(fd) == 0;
}

bool SyncFolderOf(const std::string&) { return true; }

long long Position(int fd) { return _lseeki64(fd, 0, SEEK_CUR); }

void BinaryMode(int fd) { _setmode(fd, _O_BINARY); }

// With NextHole, presents the whole range as data: for 0 to 4096, data starts at 0 and the next
// hole is at 4096.
uint64_t NextData(int, uint64_t offset, uint64_t) { return offset; }

uint64_t NextHole(int, uint64_t, uint64_t end) { return end; }

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

// From the wide command line: argv holds the ANSI code page here.
std::vector<std::string> CommandWords(int, char**) {
    std::vector<std::string> words;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; wide && i < count; ++i) {
        // Length -1 makes the count include the terminating null: "ab" gives 3, and the resize
        // below trims it to 2. A failed conversion yields an empty word, keeping later arguments
        // in position.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string word(bytes > 0 ? static_cast<size_t>(bytes) : 1, '\0');
        if (bytes > 0)
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, word.data(), bytes, nullptr, nullptr);
        word.resize(word.size() - 1);
        words.push_back(word);
    }
    if (wide) LocalFree(wide);
    return words;
}

namespace {

std::atomic<bool> g_interrupted{false};

// Runs on a thread of its own: the command sees the flag at its next step
// and removes its files on the way out (an open file cannot be deleted here).
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_interrupted.store(true);
    // TRUE marks the event handled, so the default handler does not end the process before
    // cleanup.
    return TRUE;
}

}  // namespace

void InstallInterruptHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

int RegisterRemoval(const std::string&) { return kMaxRemovals; }

void UnregisterRemoval(int) {}

bool InterruptRequested() { return g_interrupted.load(); }

}  // namespace qvtool::platform
