// Test ground for creating disks: create records, the file's bytes read back
// by range (fixed disks are large, their payload is never read), reopening
// with QvVhdxOpen, and QV_VHDX_FIXED set for one test and restored after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace qvtest {

inline constexpr uint64_t kCreateMiB = uint64_t{1} << 20;
inline constexpr uint64_t kCreateGiB = uint64_t{1} << 30;
inline constexpr uint64_t kCreateTiB = uint64_t{1} << 40;

using DiskPtr = qv::DiskOwner;  // releases without flushing

// Closes (flushing) a handle from QvVhdxOpen or QvVhdxCreateEx.
struct DiskCloser {
    void operator()(QvVhdxDisk* disk) const { QvVhdxClose(disk); }
};
using ClosingDisk = std::unique_ptr<QvVhdxDisk, DiskCloser>;

inline QvVhdxCreateParams CreateParams(uint32_t disk_type, uint32_t block_size,
                                       uint64_t virtual_disk_size, uint32_t logical = 512,
                                       uint32_t physical = 512,
                                       QvVhdxLogSink sink = QvVhdxLogSink{}) {
    QvVhdxCreateParams params;
    std::memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.disk_type = disk_type;
    params.block_size = block_size;
    params.virtual_disk_size = virtual_disk_size;
    params.logical_sector_size = logical;
    params.physical_sector_size = physical;
    params.log_sink = sink;
    return params;
}

// `length` bytes of the file from `offset` (fewer at its end).
inline std::string ReadRange(const std::string& path, uint64_t offset, uint64_t length) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

inline uint64_t FileSizeOf(const std::string& path) {
    std::error_code error;
    uint64_t size = std::filesystem::file_size(PathFromUtf8(path), error);
    return error ? UINT64_MAX : size;
}

inline bool FileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(PathFromUtf8(path), error);
}

// A little-endian value at the offset of a byte string.
template <typename T>
T Load(const std::string& bytes, size_t offset) {
    T value{};
    if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

inline bool AllZero(const std::string& bytes, size_t from = 0, size_t to = std::string::npos) {
    if (to > bytes.size()) to = bytes.size();
    for (size_t i = from; i < to; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

inline std::string GuidBytes(const qv::Guid& guid) {
    return std::string(reinterpret_cast<const char*>(guid.bytes), 16);
}

// Sets QV_VHDX_FIXED (or removes it, for nullopt) and restores the value it
// had when the guard goes away.
class FixedVariable {
public:
    explicit FixedVariable(std::optional<std::string> value) {
        const char* old = std::getenv(kName);
        if (old) saved_ = std::string(old);
        Set(value);
    }
    ~FixedVariable() { Set(saved_); }
    FixedVariable(const FixedVariable&) = delete;
    FixedVariable& operator=(const FixedVariable&) = delete;

private:
    static constexpr const char* kName = "QV_VHDX_FIXED";
    static void Set(const std::optional<std::string>& value) {
#ifdef _WIN32
        // An empty value removes the variable, from the runtime's copy and
        // from the process environment alike.
        _putenv_s(kName, value ? value->c_str() : "");
#else
        if (value)
            setenv(kName, value->c_str(), 1);
        else
            unsetenv(kName);
#endif
    }
    std::optional<std::string> saved_;
};

// A fixture with a temporary directory, a log recorder and the fault seam
// disarmed after each test.
class CreateTest : public TempDirTest {
protected:
    void TearDown() override { qv::OsFaultDisarm(); }

    QvVhdxCreateParams Params(uint32_t disk_type, uint32_t block_size, uint64_t size,
                              uint32_t logical = 512, uint32_t physical = 512) {
        return CreateParams(disk_type, block_size, size, logical, physical, log.sink());
    }

    QvVhdxStatus Open(const std::string& path, bool read_only, DiskPtr* disk) {
        QvVhdxOpenParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.read_only = read_only ? 1 : 0;
        params.log_sink = log.sink();
        QvVhdxDisk* raw = nullptr;
        QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &raw);
        disk->reset(raw);
        return status;
    }

    // The last error line, which names the step that failed.
    std::string LastError() const {
        std::vector<std::string> errors = log.At(2);
        return errors.empty() ? std::string() : errors.back();
    }

    LogRecorder log;
};

// True when the text starts with the prefix: failure lines carry the step's
// message, then " : " and the system's text.
inline bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace qvtest
