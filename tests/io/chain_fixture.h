// Disks and chains made through the exported functions, for the tests of
// the description, extents and discard calls, with a model of which level
// of the chain decides every sector and what each sector reads as.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "io/io_support.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"

namespace qvtest::io {

struct ClosingReleaser {
    void operator()(QvVhdxDisk* disk) const { QvVhdxClose(disk); }
};
// Closes (and so flushes) the disk when it goes.
using ClosingDisk = std::unique_ptr<QvVhdxDisk, ClosingReleaser>;

// What one level's block table says about a block, as the model keeps it.
enum class ModelState { kAbsent, kData, kZero };

struct ModelLevel {
    uint64_t block_size = 0;
    std::map<uint64_t, ModelState> blocks;  // blocks not listed are absent
};

// A chain whose top is changed only through the library and whose levels
// are described by the model: levels[0] is the top.
struct ChainModel {
    uint64_t size = 0;
    uint64_t sector = 512;
    std::vector<ModelLevel> levels;
    std::vector<uint8_t> bytes;  // what the top reads as

    // The run list the extents call must give for [offset, offset+length),
    // built sector by sector.
    std::vector<QvVhdxExtent> Extents(uint64_t offset, uint64_t length) const {
        std::vector<QvVhdxExtent> runs;
        for (uint64_t at = offset; at < offset + length; at += sector) {
            uint32_t source = QVVHDX_EXTENT_ZERO;
            uint32_t depth = static_cast<uint32_t>(levels.size() - 1);
            for (size_t d = 0; d < levels.size(); ++d) {
                auto it = levels[d].blocks.find(at / levels[d].block_size);
                ModelState state = it == levels[d].blocks.end() ? ModelState::kAbsent : it->second;
                if (state == ModelState::kAbsent) continue;
                source = state == ModelState::kData ? QVVHDX_EXTENT_DATA : QVVHDX_EXTENT_ZERO;
                depth = static_cast<uint32_t>(d);
                break;
            }
            if (!runs.empty() && runs.back().source == source && runs.back().depth == depth)
                runs.back().length += sector;
            else
                runs.push_back({at, sector, source, depth});
        }
        return runs;
    }
};

class ChainTest : public TempDirTest {
protected:
    QvVhdxCreateParams Params(uint32_t type, uint64_t size, uint32_t block, uint32_t sector,
                              const char* parent = nullptr) {
        QvVhdxCreateParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.disk_type = type;
        params.block_size = block;
        params.virtual_disk_size = size;
        params.logical_sector_size = sector;
        params.physical_sector_size = 4096;
        params.parent_path = parent;
        params.log_sink = log.sink();
        return params;
    }

    std::string Create(const std::string& name, uint32_t type, uint64_t size, uint32_t block,
                       uint32_t sector) {
        const std::string path = File(name);
        // Block 0 asks for 1 MiB blocks.
        QvVhdxCreateParams params = Params(type, size, block ? block : uint32_t{1} << 20, sector);
        QvVhdxStatus status = QvVhdxCreate(path.c_str(), &params);
        EXPECT_EQ(status.code, 0) << name;
        return path;
    }

    std::string CreateChild(const std::string& name, const std::string& parent) {
        const std::string path = File(name);
        // The child takes its parent's size and sectors; these only pass
        // the parameter checks.
        QvVhdxCreateParams params =
            Params(QVVHDX_DISK_DIFFERENCING, uint64_t{8} << 20, uint32_t{2} << 20, 512, parent.c_str());
        QvVhdxStatus status = QvVhdxCreate(path.c_str(), &params);
        EXPECT_EQ(status.code, 0) << name;
        return path;
    }

    ClosingDisk Open(const std::string& path, bool read_only = false) {
        QvVhdxOpenParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.read_only = read_only;
        params.log_sink = log.sink();
        QvVhdxDisk* raw = nullptr;
        QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &raw);
        EXPECT_EQ(status.code, 0) << path;
        return ClosingDisk(raw);
    }

    // Writes a pattern and closes the disk again.
    void WritePattern(const std::string& path, uint64_t offset, uint64_t length, uint64_t seed) {
        ClosingDisk disk = Open(path);
        std::vector<uint8_t> bytes = Pattern(length, seed);
        ASSERT_EQ(QvVhdxWrite(disk.get(), bytes.data(), offset, length).code, 0);
    }

    // All runs of the range, asked for `capacity` at a time.
    std::vector<QvVhdxExtent> AllExtents(QvVhdxDisk* disk, uint64_t offset, uint64_t length,
                                         uint32_t capacity) {
        std::vector<QvVhdxExtent> all;
        std::vector<QvVhdxExtent> room(capacity);
        const uint64_t end = offset + length;
        for (uint64_t at = offset; at < end;) {
            QvVhdxExtentList list;
            std::memset(&list, 0, sizeof list);
            list.size = sizeof list;
            list.extents = room.data();
            list.capacity = capacity;
            QvVhdxStatus status = QvVhdxGetExtents(disk, at, end - at, &list);
            EXPECT_EQ(status.code, 0);
            if (status.code != 0 || list.count == 0 || list.next_offset <= at) {
                ADD_FAILURE() << "no progress at " << at;
                break;
            }
            EXPECT_LE(list.count, capacity);
            for (uint32_t i = 0; i < list.count; ++i) {
                // A run cut by the end of the list goes on in the next call.
                if (!all.empty() && i == 0 && all.back().source == room[0].source &&
                    all.back().depth == room[0].depth &&
                    all.back().offset + all.back().length == room[0].offset)
                    ADD_FAILURE() << "a run was split at " << room[0].offset;
                all.push_back(room[i]);
            }
            at = list.next_offset;
        }
        return all;
    }

    LogRecorder log;
};

inline std::string ExtentsText(const std::vector<QvVhdxExtent>& runs) {
    std::ostringstream text;
    for (const QvVhdxExtent& run : runs)
        text << "[" << run.offset << "+" << run.length << " s" << run.source << " d" << run.depth << "] ";
    return text.str();
}

inline bool SameExtents(const std::vector<QvVhdxExtent>& a, const std::vector<QvVhdxExtent>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].offset != b[i].offset || a[i].length != b[i].length ||
            a[i].source != b[i].source || a[i].depth != b[i].depth)
            return false;
    return true;
}

}  // namespace qvtest::io
