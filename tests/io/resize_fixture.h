// Disks for the resize and set-parent tests: made, filled and compared with
// an in-memory model of the virtual disk, through the exported interface.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvvhdx.h"
#include "support/temp_dir.h"

namespace qvtest {

inline constexpr uint64_t kResizeMiB = uint64_t{1} << 20;

// The disk's bytes as the caller wrote them; `size` follows resizes. The
// first 256 MiB are held whole, pieces further out one by one (the rest
// reads zeros), so that disks of terabytes can be modelled.
struct DiskModel {
    static constexpr uint64_t kDense = 256 * kResizeMiB;
    uint64_t size = 0;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> far;

    void Resize(uint64_t new_size) {
        size = new_size;
        if (bytes.size() > new_size) bytes.resize(new_size);
        for (size_t i = far.size(); i-- > 0;) {
            if (far[i].first >= new_size) far.erase(far.begin() + static_cast<long>(i));
            else if (far[i].first + far[i].second.size() > new_size) far[i].second.resize(new_size - far[i].first);
        }
    }
    void Write(uint64_t offset, const std::vector<uint8_t>& data) {
        if (offset + data.size() > kDense) {
            far.emplace_back(offset, data);
            return;
        }
        if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), 0);
        std::memcpy(bytes.data() + offset, data.data(), data.size());
    }
    // What the model reads at [offset, offset + n), past the dense part.
    std::vector<uint8_t> Far(uint64_t offset, uint64_t n) const {
        std::vector<uint8_t> out(n, 0);
        for (const auto& piece : far) {
            const uint64_t begin = piece.first > offset ? piece.first : offset;
            const uint64_t end_piece = piece.first + piece.second.size();
            const uint64_t end = end_piece < offset + n ? end_piece : offset + n;
            if (begin < end)
                std::memcpy(out.data() + (begin - offset), piece.second.data() + (begin - piece.first), end - begin);
        }
        return out;
    }
};

inline std::vector<uint8_t> ResizePattern(uint64_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 97 + (i >> 9) * 7) & 0xFF) | 1;
    return bytes;
}

inline QvVhdxCreateParams ResizeCreateParams(uint32_t type, uint64_t size, uint32_t sector,
                                             uint32_t block_size, const char* parent = nullptr) {
    QvVhdxCreateParams params{};
    params.size = sizeof params;
    params.disk_type = type;
    params.block_size = block_size;
    params.virtual_disk_size = size;
    params.logical_sector_size = sector;
    params.physical_sector_size = 4096;
    params.parent_path = parent;
    return params;
}

inline QvVhdxOpenParams ResizeOpenParams(bool read_only) {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.read_only = read_only;
    return params;
}

// Opens read-write, writes each piece, closes.
inline void WritePieces(const std::string& path, DiskModel* model,
                        const std::vector<std::pair<uint64_t, uint64_t>>& pieces, uint32_t seed) {
    const QvVhdxOpenParams params = ResizeOpenParams(false);
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
    for (const auto& piece : pieces) {
        std::vector<uint8_t> data = ResizePattern(piece.second, seed++);
        model->Write(piece.first, data);
        ASSERT_EQ(QvVhdxWrite(disk, data.data(), piece.first, data.size()).code, 0);
    }
    QvVhdxClose(disk);
}

inline QvVhdxStatus ResizeFile(const std::string& path, uint64_t new_size, uint32_t flags = 0) {
    const QvVhdxOpenParams params = ResizeOpenParams(false);
    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &disk);
    if (status.code != 0) return status;
    QvVhdxResizeParams resize{sizeof resize, new_size, flags, 0};
    status = QvVhdxResize(disk, &resize);
    QvVhdxClose(disk);
    return status;
}

// Empty when the disk opens (read-only) with the model's size and reads as
// the model: the bytes it holds, compared whole, and zeros behind them,
// known from the extents where the disk is too large to read.
inline std::string CompareWithModel(const std::string& path, const DiskModel& model) {
    const QvVhdxOpenParams params = ResizeOpenParams(true);
    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &disk);
    if (status.code != 0) return "open failed with " + std::to_string(status.code);
    QvVhdxSizes sizes{};
    QvVhdxGetSize(disk, &sizes);
    std::string why;
    if (sizes.sector_count * sizes.sector_size != model.size) {
        why = "size " + std::to_string(sizes.sector_count * sizes.sector_size) + " instead of " +
              std::to_string(model.size);
    }
    // Read whole: what the model holds and a margin behind it.
    uint64_t read_end = model.bytes.size() + 8 * kResizeMiB;
    if (read_end > model.size) read_end = model.size;
    std::vector<uint8_t> bytes(read_end);
    if (why.empty() && read_end != 0) {
        status = QvVhdxRead(disk, bytes.data(), 0, read_end);
        if (status.code != 0) why = "read failed with " + std::to_string(status.code);
    }
    for (uint64_t at = 0; why.empty() && at < read_end; ++at) {
        const uint8_t expected = at < model.bytes.size() ? model.bytes[at] : 0;
        if (bytes[at] != expected) why = "byte " + std::to_string(at) + " differs";
    }
    // Behind: the runs that hold data read as the model's far pieces.
    for (uint64_t at = read_end; why.empty() && at < model.size;) {
        QvVhdxExtent extents[16];
        QvVhdxExtentList list{sizeof list, extents, 16, 0, 0};
        status = QvVhdxGetExtents(disk, at, model.size - at, &list);
        if (status.code != 0) {
            why = "extents failed with " + std::to_string(status.code);
            break;
        }
        for (uint32_t i = 0; i < list.count && why.empty(); ++i) {
            if (extents[i].source != QVVHDX_EXTENT_DATA) continue;
            std::vector<uint8_t> data(extents[i].length);
            status = QvVhdxRead(disk, data.data(), extents[i].offset, data.size());
            if (status.code != 0 || data != model.Far(extents[i].offset, data.size()))
                why = "data at " + std::to_string(extents[i].offset) + " is not the model's";
        }
        if (list.next_offset <= at) break;
        at = list.next_offset;
    }
    QvVhdxClose(disk);
    return why;
}

// The file's bytes, and the model written as a raw file for comparisons.
inline void WriteRawModel(const std::string& path, const DiskModel& model) {
    WriteWholeFile(path, std::string(model.bytes.begin(), model.bytes.end()));
    std::filesystem::resize_file(PathFromUtf8(path), model.size);
}

}  // namespace qvtest
