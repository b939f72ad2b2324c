// Files that a command makes and that must not outlive its failure. A
// MadeFile removes its file when it is destroyed before Keep (a failure or
// an exception on the way), and while it lives an interrupt removes it too
// (SIGINT, SIGTERM; on Windows at the command's next step), so that a
// command that does not finish leaves nothing that looks like its result.
// It is given only names the command itself created.
#pragma once

#include <string>

namespace qvtool {

class MadeFile {
public:
    explicit MadeFile(std::string path);
    ~MadeFile();
    MadeFile(const MadeFile&) = delete;
    MadeFile& operator=(const MadeFile&) = delete;

    // The command finished: the file stays.
    void Keep();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int slot_ = -1;
    bool keep_ = false;
};

// A name in the folder of `path` that nothing has yet, created there as an
// empty file ("DIR/.NAME.XXXXXXXX.part"); throws Failure.
std::string CreateSiblingName(const std::string& path);

// Throws Interrupted when the user asked the command to stop.
void StopIfInterrupted();

}  // namespace qvtool
