// Runs the built qvvhdx binary as a user would, on files in a fresh
// temporary directory, and keeps its exit status, standard output and
// standard error apart. CMake passes the binary's path as QV_TOOL_PATH; the
// tests run on Linux only (the Windows build has no shell to run it from).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "support/peers.h"
#include "support/temp_dir.h"

namespace qvtest {

struct ToolResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class ToolTest : public TempDirTest {
protected:
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "the tool's tests run on Linux only (on Windows: ctest -R tool_main_job)";
#elif !defined(QV_TOOL_PATH)
        GTEST_SKIP() << "the qvvhdx tool is not built (QVVHDX_TOOLS=OFF)";
#endif
    }

    // Runs "qvvhdx ARGS..." in the temporary directory; standard input is
    // the file `input` when given, else empty.
    ToolResult Tool(const std::vector<std::string>& args, const std::string& input = "") {
        ToolResult result;
#if defined(QV_TOOL_PATH) && !defined(_WIN32)
        std::string command = "cd ";
        command += ShellQuote(dir().string());
        command += " && ";
        command += ShellQuote(QV_TOOL_PATH);
        for (const std::string& arg : args) {
            command += ' ';
            command += ShellQuote(arg);
        }
        const std::string out = File("tool.stdout"), err = File("tool.stderr");
        command += " <";
        command += input.empty() ? std::string("/dev/null") : ShellQuote(input);
        command += " >";
        command += ShellQuote(out);
        command += " 2>";
        command += ShellQuote(err);
        const int status = std::system(command.c_str());
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = ReadWholeFile(out);
        result.err = ReadWholeFile(err);
        std::remove(out.c_str());
        std::remove(err.c_str());
#else
        (void)args;
        (void)input;
#endif
        return result;
    }

    // Runs the tool and expects success.
    ToolResult Ok(const std::vector<std::string>& args, const std::string& input = "") {
        ToolResult result = Tool(args, input);
        EXPECT_EQ(result.exit_code, 0) << "qvvhdx " << Joined(args) << "\n" << result.err;
        return result;
    }

    // Writes `bytes` at `offset` of the disk through "qvvhdx write".
    void WriteAt(const std::string& disk, uint64_t offset, const std::string& bytes) {
        const std::string piece = File("piece.bin");
        WriteWholeFile(piece, bytes);
        Ok({"write", disk, "--offset", std::to_string(offset), "-i", piece});
    }

    // The whole virtual disk, through "qvvhdx read".
    std::string ReadAll(const std::string& disk) {
        const std::string out = File("all.bin");
        Ok({"read", disk, "-o", out});
        std::string bytes = ReadWholeFile(out);
        std::remove(out.c_str());
        return bytes;
    }

    static std::string Joined(const std::vector<std::string>& args) {
        std::string text;
        for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
        return text;
    }
};

// Bytes that differ from position to position and from seed to seed.
inline std::string Pattern(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random() | 1);
    return bytes;
}

// Blocks of 512 bytes the file system holds for the file.
inline uint64_t AllocatedBytes(const std::string& path) {
#ifndef _WIN32
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) return static_cast<uint64_t>(info.st_blocks) * 512;
#endif
    (void)path;
    return UINT64_MAX;
}

}  // namespace qvtest
