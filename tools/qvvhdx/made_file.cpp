/*
 * Ties a file on disk to the life of an object, so that it disappears unless the command declares
 * it finished, and creates temporary files beside a target. The path is registered with the
 * platform's interrupt handling while the object lives; Keep ends both that registration and the
 * removal on destruction.
 */
#include "made_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "file_io.h"
#include "options.h"
#include "platform.h"

namespace qvtool {

MadeFile::MadeFile(std::string path) : path_(std::move(path)) {
    slot_ = platform::RegisterRemoval(path_);
}

MadeFile::~MadeFile() {
    platform::UnregisterRemoval(slot_);
    if (!keep_) RemoveFile(path_);
}

void MadeFile::Keep() {
    keep_ = true;
    platform::UnregisterRemoval(slot_);
    // The slot may be reused by another file from now on, so the destructor must not release it a
    // second time.
    slot_ = -1;
}

std::string CreateSiblingName(const std::string& path) {
    const std::filesystem::path target = FsPath(path);
    const std::u8string folder = target.parent_path().u8string();
    const std::u8string name = target.filename().u8string();
    std::string prefix(folder.begin(), folder.end());
    if (!prefix.empty()) prefix += '/';
    prefix += '.';
    prefix.append(name.begin(), name.end());
    std::random_device device;
    std::mt19937_64 random(device() ^ static_cast<uint64_t>(
                                          std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(random()));
        const std::string candidate = prefix + suffix;
        // Creating the file is also the test that the name is free, which leaves no gap between
        // the two. For "/tmp/out.vhdx" a candidate looks like "/tmp/.out.vhdx.0012ab34.part".
        const int fd = platform::Open(candidate, platform::OpenKind::kCreateNew);
        if (fd >= 0) {
            platform::Close(fd);
            return candidate;
        }
        // Only a taken name is worth another try.
        if (errno != EEXIST)
            throw Failure("cannot create a file beside '" + path + "': " + std::strerror(errno));
    }
    throw Failure("cannot find a free name beside '" + path + "'");
}

void StopIfInterrupted() {
    if (platform::InterruptRequested()) throw Interrupted();
}

}  // namespace qvtool
