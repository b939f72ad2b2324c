// Files in memory for a test: the OS layer's seam serves every path under
// the volume's prefix without the file system, on the calling thread. The
// volume drops every memory file (and the power-cut journal) when it goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvos_win/os_fault.h"
#include "qvos_win/paths.h"

namespace qvtest {

class MemoryVolume {
public:
    MemoryVolume() : prefix_(std::string(1, qv::kPathSeparator) + "qv-memory" + qv::kPathSeparator) {
        ok_ = qv::OsMemoryFilesOn(prefix_.c_str());
    }
    ~MemoryVolume() { qv::OsMemoryFilesOff(); }
    MemoryVolume(const MemoryVolume&) = delete;
    MemoryVolume& operator=(const MemoryVolume&) = delete;

    bool ok() const { return ok_; }
    std::string File(const std::string& name) const { return prefix_ + name; }

    // The bytes of a memory file (empty when there is none).
    std::vector<uint8_t> Bytes(const std::string& path) const {
        uint64_t size = 0;
        if (!qv::OsMemoryFileSize(path.c_str(), &size)) return {};
        std::vector<uint8_t> bytes(size);
        uint64_t done = 0;
        if (!qv::OsMemoryFileRead(path.c_str(), 0, bytes.data(), size, &done)) return {};
        bytes.resize(done);
        return bytes;
    }
    bool Store(const std::string& path, const std::vector<uint8_t>& bytes) const {
        return qv::OsMemoryFileStore(path.c_str(), bytes.data(), bytes.size());
    }

private:
    std::string prefix_;
    bool ok_ = false;
};

}  // namespace qvtest
