/*
 * Looks for external programs and runs command lines through the POSIX shell, handing back exit
 * code and output. RunCommand passes its text on as it stands, so a caller must put paths and
 * arguments through ShellQuote first. On Windows there is no peer, and RunCommand returns the
 * default result, exit code -1.
 */
#include "support/peers.h"

#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace qvtest {

#ifdef _WIN32

bool HavePeer(const std::string&) { return false; }
bool PeersRequired() { return false; }  // the tools exist on the Linux side only
CommandResult RunCommand(const std::string&) { return {}; }

#else

bool HavePeer(const std::string& program) {
    return std::system(("command -v " + ShellQuote(program) + " >/dev/null 2>&1").c_str()) == 0;
}

bool PeersRequired() {
    const char* value = std::getenv("QV_REQUIRE_PEERS");
    return value && std::string(value) == "1";
}

CommandResult RunCommand(const std::string& command_line) {
    CommandResult result;
    FILE* pipe = popen((command_line + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
    int status = pclose(pipe);
    // A command ended by a signal has no exit status and gives -1, like a failed popen.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

#endif

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Single quotes allow no escapes, so a quote closes the text, adds \' and reopens it: a'b
        // becomes 'a'\''b'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace qvtest
