#include "support/vhdi_mount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "support/peers.h"
#include "support/temp_dir.h"

namespace qvtest {

std::string VhdiMount::Level(int n) const { return mount_point_ + "/vhdi" + std::to_string(n); }

#ifdef _WIN32

VhdiMount::VhdiMount(const std::string&, const std::string&, const std::string&) {
    refused_ = true;
    why_not_ = "vhdimount runs on Linux only";
}

VhdiMount::~VhdiMount() = default;

bool IsMountPoint(const std::string&) { return false; }

#else

namespace {

using Clock = std::chrono::steady_clock;

// How long a mount may take to appear, and a daemon to end once asked to,
// on a loaded machine. Only a machine far too busy waits that long; the
// waits end as soon as the mount table or the daemon answers.
constexpr auto kMountWait = std::chrono::seconds(30);
constexpr auto kExitWait = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(20);
// A plain unmount fails while anything on the machine has a file or its
// working folder in the mount; such a visit passes, so it is tried again.
constexpr int kUnmountTries = 5;
constexpr auto kUnmountPause = std::chrono::milliseconds(200);

// A path as the mount table writes it: space, tab, newline and backslash
// as a backslash and three octal digits.
std::string Unescape(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                text += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

// The file actions of one spawn, released on every path.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

std::string DescribeExit(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

bool IsMountPoint(const std::string& absolute_path) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // mount id, parent id, device, root within the file system, mount point, ...
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && Unescape(point) == absolute_path)
            return true;
    }
    return false;
}

VhdiMount::VhdiMount(const std::string& image, const std::string& mount_point,
                     const std::string& work_dir) {
    refused_ = true;
    std::error_code error;
    std::filesystem::create_directories(PathFromUtf8(mount_point), error);
    const std::filesystem::path absolute = std::filesystem::canonical(PathFromUtf8(mount_point), error);
    if (error) {
        why_not_ = "no mount point " + mount_point + ": " + error.message();
        return;
    }
    const std::string point = PathToUtf8(absolute);
    if (IsMountPoint(point)) {
        // Not this owner's mount: it is left alone.
        why_not_ = point + " is already a mount point";
        return;
    }
    mount_point_ = point;
    log_ = mount_point_ + ".log";

    // In the foreground (-v), so that the process started here is the
    // daemon itself; what it prints goes to the log.
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&spawn.actions, 1, 2);
    if (!work_dir.empty()) posix_spawn_file_actions_addchdir_np(&spawn.actions, work_dir.c_str());
    std::string program = "vhdimount", verbose = "-v", image_arg = image, point_arg = mount_point_;
    char* argv[] = {program.data(), verbose.data(), image_arg.data(), point_arg.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "vhdimount", &spawn.actions, nullptr, argv, environ);
    if (spawned != 0) {
        why_not_ = "vhdimount could not start: " + std::string(std::strerror(spawned));
        return;
    }
    pid_ = pid;

    const Clock::time_point deadline = Clock::now() + kMountWait;
    for (;;) {
        if (IsMountPoint(mount_point_)) {
            ready_ = true;
            refused_ = false;
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_not_ = "vhdimount ended (" + DescribeExit(status) + ") before its mount at " +
                       mount_point_ + " appeared: " + Output();
            return;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPoll);
    }
    refused_ = false;
    why_not_ = "the mount at " + mount_point_ + " did not appear in the mount table within " +
               std::to_string(std::chrono::seconds(kMountWait).count()) +
               " s (a busy machine?), so nothing was compared through it; vhdimount printed: " +
               Output();
}

VhdiMount::~VhdiMount() {
    if (mount_point_.empty()) return;
    const bool unmounted = !IsMountPoint(mount_point_) || Unmount();
    // With its mount gone the daemon ends by itself; one that does not, or
    // whose mount never appeared, is ended here by its id.
    if (pid_ > 0) EndDaemon(ready_ && unmounted);
    // A daemon ended by a signal may leave its mount behind (one that came
    // up too late), cut off from it: that unmounts now, and a lazy unmount
    // takes away whatever still holds a mount.
    if (IsMountPoint(mount_point_) && !Unmount())
        RunCommand("fusermount -u -z " + ShellQuote(mount_point_) + " || umount -l " +
                   ShellQuote(mount_point_));
    if (!unmounted || IsMountPoint(mount_point_))
        ADD_FAILURE() << "the vhdimount at " << mount_point_ << " did not unmount"
                      << (IsMountPoint(mount_point_) ? ", and is still mounted" : "")
                      << "; vhdimount printed: " << Output();
}

bool VhdiMount::Unmount() const {
    for (int attempt = 0; attempt < kUnmountTries; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kUnmountPause);
        RunCommand("fusermount -u " + ShellQuote(mount_point_) + " || umount " +
                   ShellQuote(mount_point_));
        if (!IsMountPoint(mount_point_)) return true;
    }
    return false;
}

void VhdiMount::EndDaemon(bool after_unmount) {
    auto ended_within = [this](Clock::duration wait) {
        const Clock::time_point deadline = Clock::now() + wait;
        for (;;) {
            const pid_t got = waitpid(pid_, nullptr, WNOHANG);
            if (got == pid_ || got < 0) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(kPoll);
        }
    };
    if (!(after_unmount && ended_within(kExitWait))) {
        kill(pid_, SIGTERM);
        if (!ended_within(kExitWait)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_ = -1;
}

std::string VhdiMount::Output() const {
    std::string text = ReadWholeFile(log_);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "(nothing)" : text;
}

#endif

}  // namespace qvtest
