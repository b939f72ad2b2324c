// The tools under SIGINT, SIGTERM and SIGKILL at random moments: convert
// never leaves a file under the output's name that is not the complete
// result (an older file there stays as it was), SIGINT and SIGTERM leave no
// temporary file either; a write killed part-way keeps what it flushed, and
// what it kept reads back as the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "tools/json_value.h"
#include "tools/tool_fixture.h"

extern char** environ;

namespace qvtest {
namespace {

constexpr uint64_t kMiB = 1 << 20;

class ToolInterruptTest : public ToolTest {
protected:
#if defined(QV_TOOL_PATH) && !defined(_WIN32)
    // Starts the tool with absolute paths, its output thrown away.
    pid_t Start(const std::vector<std::string>& args) {
        std::vector<std::string> words = {QV_TOOL_PATH};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int result = posix_spawn(&pid, QV_TOOL_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(result, 0);
        return pid;
    }

    // The signal that ended the process, or 0 after a normal exit (whose
    // status goes to *exit_code).
    static int Wait(pid_t pid, int* exit_code) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
#endif

    std::vector<std::string> PartFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
                names.push_back(name);
        }
        return names;
    }
};

TEST_F(ToolInterruptTest, ConvertLeavesTheWholeResultOrNothing) {
#if defined(QV_TOOL_PATH) && !defined(_WIN32)
    // 160 MiB, data in every other 2 MiB.
    constexpr uint64_t kSize = 160 * kMiB;
    std::string image(kSize, '\0');
    for (uint64_t at = 0; at < kSize; at += 4 * kMiB)
        image.replace(at, 2 * kMiB, Pattern(2 * kMiB, static_cast<uint32_t>(at / kMiB)));
    WriteWholeFile(File("in.img"), image);
    Ok({"convert", "-b", "2M", "in.img", "in.vhdx"});

    std::mt19937 random(20261224);
    const struct {
        const char* input;
        const char* format;
    } directions[] = {{"in.img", "vhdx"}, {"in.vhdx", "raw"}};
    int interrupted = 0;
    for (int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
        for (const auto& direction : directions) {
            for (int round = 0; round < 4; ++round) {
                SCOPED_TRACE(std::string(direction.input) + " signal " +
                             std::to_string(signal_number) + " round " + std::to_string(round));
                // Half the rounds have an older file under the output's name.
                const bool old_output = round % 2 == 1;
                std::filesystem::remove(File("out"));
                if (old_output) WriteWholeFile(File("out"), "older file");
                const pid_t pid =
                    Start({"convert", "--force", "-O", direction.format, File(direction.input), File("out")});
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 300000));
                kill(pid, signal_number);
                int exit_code = 0;
                const int ended_by = Wait(pid, &exit_code);
                const bool raw = std::string(direction.format) == "raw";
                const auto whole = [&] {
                    return (raw ? ReadWholeFile(File("out")) : ReadAll(File("out"))) == image;
                };
                if (ended_by == 0) {
                    // It finished first: the output is whole.
                    EXPECT_EQ(exit_code, 0);
                    EXPECT_TRUE(whole());
                } else {
                    ++interrupted;
                    EXPECT_EQ(ended_by, signal_number);
                    // The name holds what it held before, or the whole result
                    // when the signal came after the rename.
                    const bool before =
                        old_output ? ReadWholeFile(File("out")) == "older file"
                                   : !std::filesystem::exists(File("out"));
                    EXPECT_TRUE(before || whole());
                    if (signal_number != SIGKILL) {
                        EXPECT_EQ(PartFiles(), std::vector<std::string>{});
                    }
                }
                for (const std::string& part : PartFiles()) std::filesystem::remove(File(part));
            }
        }
    }
    // Most rounds land inside the copy; all of them finishing would test nothing.
    EXPECT_GT(interrupted, 0);
#endif
}

TEST_F(ToolInterruptTest, KilledWriteKeepsWhatItFlushed) {
#if defined(QV_TOOL_PATH) && !defined(_WIN32)
    constexpr uint64_t kSize = 256 * kMiB;
    Ok({"create", "-q", "-s", "256M", "-b", "1M", "d.vhdx"});
    const std::string data = Pattern(kSize, 21);
    WriteWholeFile(File("in.bin"), data);
    const pid_t pid = Start({"write", File("d.vhdx"), "-i", File("in.bin")});
    // Stopped long enough that the write flushes at its next step.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    kill(pid, SIGCONT);
    // Killed as soon as the file shows a flushed block.
    bool flushed = false;
    for (int attempt = 0; attempt < 2000 && !flushed; ++attempt) {
        const ToolResult info = Tool({"info", "-U", "--output", "json", "d.vhdx"});
        flushed = info.exit_code == 0 && ParseJson(info.out)["allocated-blocks"].number > 0;
    }
    kill(pid, SIGKILL);
    int exit_code = 0;
    const int ended_by = Wait(pid, &exit_code);
    EXPECT_TRUE(flushed);

    // The disk opens, and each block holds either nothing or the input.
    const std::string all = ReadAll(File("d.vhdx"));
    ASSERT_EQ(all.size(), kSize);
    const std::string zeros(kMiB, '\0');
    uint64_t kept = 0;
    for (uint64_t at = 0; at < kSize; at += kMiB) {
        const bool empty = all.compare(at, kMiB, zeros) == 0;
        const bool same = all.compare(at, kMiB, data, at, kMiB) == 0;
        EXPECT_TRUE(empty || same) << "block at " << at / kMiB << " MiB";
        kept += same ? 1 : 0;
    }
    if (ended_by == SIGKILL) {
        EXPECT_GT(kept, 0u);
    } else {
        EXPECT_EQ(exit_code, 0);
        EXPECT_EQ(kept, kSize / kMiB);
    }
#endif
}

}  // namespace
}  // namespace qvtest
