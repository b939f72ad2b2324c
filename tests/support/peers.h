// The independent VHDX tools the tests check our files with: qemu-img,
// qemu-io and vhdiinfo. A test that needs one calls QV_REQUIRE_PEER: when the
// tool is missing the test is skipped with the reason shown, or fails when
// QV_REQUIRE_PEERS=1 (as under CI). They run on Linux only.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qvtest {

// True when the program is on the PATH.
bool HavePeer(const std::string& program);

// Whether a missing peer must fail the test rather than skip it.
bool PeersRequired();

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Runs a shell command line and collects what it prints.
CommandResult RunCommand(const std::string& command_line);

// Quotes a path or argument for the shell.
std::string ShellQuote(const std::string& text);

}  // namespace qvtest

#define QV_REQUIRE_PEER(program)                                                        \
    do {                                                                                \
        if (!::qvtest::HavePeer(program)) {                                             \
            if (::qvtest::PeersRequired()) FAIL() << "required tool missing: " program; \
            GTEST_SKIP() << "tool not installed: " program;                            \
        }                                                                               \
    } while (0)
