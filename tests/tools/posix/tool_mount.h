// One run of "qvvhdx mount DISK DIR", owned by the test: its process is
// started and ended by its own pid, and DIR is unmounted on every path out
// of the test, also when the process was killed or the mount never came up.
// Every wait is bounded; a mount that does not come up in time is reported
// as such (the test then skips), never left behind.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qvtest {

// Whether something is mounted at `dir`: its device differs from its
// parent's, or it is a mount whose server is gone (ENOTCONN).
inline bool IsMountPoint(const std::string& dir) {
    struct stat here {}, parent {};
    if (stat(dir.c_str(), &here) != 0) return errno == ENOTCONN;
    if (stat((dir + "/..").c_str(), &parent) != 0) return false;
    return here.st_dev != parent.st_dev;
}

class ToolMount {
public:
    static constexpr std::chrono::seconds kPatience{60};
    // What Stop and Unmount return when the process did not end in time.
    static constexpr int kDidNotEnd = -1000;

    // Starts `tool mount ARGS... DISK DIR`; its standard output and error go
    // to files beside DIR.
    ToolMount(const std::string& tool, std::vector<std::string> args, const std::string& disk,
              const std::string& dir)
        : dir_(dir), out_(dir + ".out"), err_(dir + ".err") {
        std::vector<std::string> words = {tool, "mount"};
        words.insert(words.end(), args.begin(), args.end());
        words.push_back(disk);
        words.push_back(dir);
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ToolMount(const ToolMount&) = delete;
    ToolMount& operator=(const ToolMount&) = delete;

    ~ToolMount() {
        if (pid_ > 0) Stop(SIGTERM);
        LetGo();
    }

    // Waits until the tool says the file stands (its path on standard
    // output). False, with the reason, when the process ended first (its
    // exit status in *exit_code) or the mount did not come up in time.
    bool WaitReady(std::string* why, int* exit_code) {
        *exit_code = kDidNotEnd;
        if (pid_ <= 0) {
            *why = "the tool did not start";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ReadWholeFile(out_).find('\n') != std::string::npos && IsMountPoint(dir_)) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                *why = "qvvhdx mount ended with status " + std::to_string(*exit_code) + ": " + err();
                LetGo();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        *why = "the mount did not come up within " + std::to_string(kPatience.count()) + " s: " + err();
        Stop(SIGKILL);
        LetGo();
        return false;
    }

    // Sends the signal and waits for the end: the exit status, the signal's
    // negative number when one ended it, or kDidNotEnd (the process is then
    // killed).
    int Stop(int signal_number) {
        if (pid_ <= 0) return kDidNotEnd;
        kill(pid_, signal_number);
        return Reap();
    }

    // Unmounts DIR as a user does (fusermount3 -u) and waits for the end.
    int Unmount() {
        if (pid_ <= 0) return kDidNotEnd;
        const CommandResult done = RunCommand("fusermount3 -u " + ShellQuote(dir_));
        if (done.exit_code != 0) return Stop(SIGTERM);
        return Reap();
    }

    // The end of a mount that no unmount precedes: the folder is left as a
    // mount without a server, which LetGo detaches.
    void Kill() {
        Stop(SIGKILL);
        LetGo();
    }

    bool running() const { return pid_ > 0; }
    const std::string& dir() const { return dir_; }
    std::string err() const { return ReadWholeFile(err_); }
    std::string out() const { return ReadWholeFile(out_); }

private:
    int Reap() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        int status = 0;
        for (;;) {
            const pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_ || (got < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                pid_ = -1;
                return kDidNotEnd;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    // Detaches what is still mounted at DIR once our process is gone: only
    // a mount whose server died can be left, and it is ours.
    void LetGo() {
        if (pid_ <= 0 && IsMountPoint(dir_))
            RunCommand("fusermount3 -u -z " + ShellQuote(dir_) + " || umount -l " + ShellQuote(dir_));
    }

    std::string dir_;
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
};

}  // namespace qvtest
