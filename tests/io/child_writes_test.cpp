// A child's writes against an in-memory model of the whole chain: first
// writes that continue each other, leave gaps, cross blocks, equal the
// parent's bytes, meet reads, flushes, discards and the disk's cut-off last
// block. After every script the disk is closed, reopened and read whole, its
// description must count the blocks the model says the child holds, its file
// must have grown by those blocks alone, and vhdimount must read the same
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "io/io_support.h"
#include "frame/status.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/vhdi_mount.h"

namespace {

using qvtest::io::PageMemory;

constexpr uint64_t kMiB = uint64_t{1} << 20;

constexpr uint64_t kChildBlock = 2 * kMiB;
// Seven child blocks, the last of them cut off after 512 KiB.
constexpr uint64_t kSize = 12 * kMiB + 512 * 1024;

enum class Op { kWrite, kWriteParentsBytes, kRead, kFlush, kTrim, kReopen };

struct Step {
    Op op;
    uint64_t at = 0;
    uint64_t length = 0;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

Step W(uint64_t at, uint64_t length) { return {Op::kWrite, at, length}; }
Step P(uint64_t at, uint64_t length) { return {Op::kWriteParentsBytes, at, length}; }
Step R(uint64_t at, uint64_t length) { return {Op::kRead, at, length}; }
Step T(uint64_t at, uint64_t length) { return {Op::kTrim, at, length}; }
const Step kFlush{Op::kFlush};
const Step kReopen{Op::kReopen};

std::vector<Step> FrontToBack(uint64_t call) {
    std::vector<Step> steps;
    for (uint64_t at = 0; at < kSize; at += call) steps.push_back(W(at, std::min(call, kSize - at)));
    return steps;
}

std::vector<Step> Random(uint32_t seed, uint32_t sector) {
    std::mt19937_64 random(seed);
    std::vector<Step> steps;
    uint64_t next = 0;  // where a stream of continued writes goes on
    for (int i = 0; i < 160; ++i) {
        const uint64_t sectors = kSize / sector;
        const uint64_t length = sector * (1 + random() % (3 * 65536 / sector));
        uint64_t at = sector * (random() % sectors);
        const uint32_t kind = random() % 16;
        if (kind < 7) at = next;  // continue the last write
        if (kind == 12) at = next + sector;  // just short of continuing it
        if (at + length > kSize) at = kSize - length;
        switch (kind) {
            case 7: steps.push_back(R(at, length)); break;
            case 8: steps.push_back(kFlush); break;
            case 9: steps.push_back(T(at, length)); break;
            case 10: steps.push_back(P(at, length)); break;
            case 11: {
                const uint64_t start = at - at % kChildBlock;
                steps.push_back(T(start, std::min(kChildBlock, kSize - start)));
                break;
            }
            default: steps.push_back(W(at, length)); break;
        }
        next = at + length;
        if (next >= kSize) next = 0;
    }
    steps.push_back(kReopen);
    steps.push_back(W(0, sector));
    return steps;
}

// What the chain reads as and what the child holds, as the library's rules
// say: a write into a block the child does not hold changes nothing when
// its bytes equal what the block reads as; otherwise the child takes the
// block (a new place in its file). A whole block discarded reads as zeros
// and is no longer the child's; a discarded piece of a block the child holds
// becomes zeros, elsewhere it already reads as the parent or as zeros.
struct Model {
    std::vector<uint8_t> bytes;
    std::vector<bool> held;
    uint64_t placed = 0;  // blocks the child's file grew by

    void Write(uint64_t at, const uint8_t* data, uint64_t length) {
        for (uint64_t done = 0; done < length;) {
            const uint64_t block = (at + done) / kChildBlock;
            const uint64_t block_end = std::min((block + 1) * kChildBlock, kSize);
            const uint64_t n = std::min(length - done, block_end - (at + done));
            if (!held[block] && std::memcmp(&bytes[at + done], data + done, n) != 0) {
                held[block] = true;
                ++placed;
            }
            std::memcpy(&bytes[at + done], data + done, n);
            done += n;
        }
    }

    void Trim(uint64_t at, uint64_t length) {
        for (uint64_t done = 0; done < length;) {
            const uint64_t block = (at + done) / kChildBlock;
            const uint64_t block_start = block * kChildBlock;
            const uint64_t block_end = std::min(block_start + kChildBlock, kSize);
            const uint64_t n = std::min(length - done, block_end - (at + done));
            const bool whole = at + done == block_start && n == block_end - block_start;
            if (whole || held[block]) std::memset(&bytes[at + done], 0, n);
            if (whole) held[block] = false;
            done += n;
        }
    }

    uint64_t HeldCount() const {
        uint64_t count = 0;
        for (bool h : held) count += h;
        return count;
    }
};

struct Config {
    const char* name;
    uint32_t sector;
    bool unbuffered;
};

const Config kConfigs[] = {{"Cached512", 512, false},
                           {"Cached4096", 4096, false},
                           {"Unbuffered512", 512, true},
                           {"Unbuffered4096", 4096, true}};

class ChildWritesTest : public qvtest::TempDirTest, public testing::WithParamInterface<Config> {
protected:
    QvVhdxCreateParams Params(uint32_t type, uint32_t block, const char* parent) {
        QvVhdxCreateParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.disk_type = type;
        params.block_size = block;
        params.virtual_disk_size = kSize;
        params.logical_sector_size = GetParam().sector;
        params.physical_sector_size = 4096;
        params.parent_path = parent;
        params.log_sink = log.sink();
        return params;
    }

    QvVhdxDisk* Open(const std::string& path, bool read_only) {
        QvVhdxOpenParams params;
        std::memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.read_only = read_only;
        params.unbuffered = GetParam().unbuffered;
        params.log_sink = log.sink();
        QvVhdxDisk* disk = nullptr;
        EXPECT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0) << LogText();
        return disk;
    }

    // A parent with 1 MiB blocks holding data in [0, 5 MiB), [9 MiB, 10 MiB)
    // and its last 512 KiB; the rest reads as zeros.
    void MakeParent() {
        parent_ = File("parent" + std::to_string(++run_) + ".vhdx");
        QvVhdxCreateParams params = Params(QVVHDX_DISK_DYNAMIC, kMiB, nullptr);
        ASSERT_EQ(QvVhdxCreate(parent_.c_str(), &params).code, 0);
        QvVhdxDisk* disk = Open(parent_, false);
        ASSERT_NE(disk, nullptr);
        model_ = Model{};
        model_.bytes.assign(kSize, 0);
        model_.held.assign((kSize + kChildBlock - 1) / kChildBlock, false);
        for (auto [at, length] : {std::pair<uint64_t, uint64_t>{0, 5 * kMiB}, {9 * kMiB, kMiB},
                                  {12 * kMiB, 512 * 1024}}) {
            qvtest::io::FillPattern(&model_.bytes[at], length, at + 1);
            PageMemory buffer(length);
            std::memcpy(buffer.get(), &model_.bytes[at], length);
            ASSERT_EQ(QvVhdxWrite(disk, buffer.get(), at, length).code, 0);
        }
        QvVhdxClose(disk);
    }

    void Run(const std::vector<Step>& steps) {
        const std::string name = "child" + std::to_string(run_) + ".vhdx";
        const std::string child = File(name);
        QvVhdxCreateParams params = Params(QVVHDX_DISK_DIFFERENCING, kChildBlock, parent_.c_str());
        ASSERT_EQ(QvVhdxCreate(child.c_str(), &params).code, 0) << LogText();
        const uint64_t created_size = FileSize(child);
        QvVhdxDisk* disk = Open(child, false);
        ASSERT_NE(disk, nullptr);
        uint64_t seed = 100;
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i << " at " << step.at << " length "
                                            << step.length);
            PageMemory memory(step.length ? step.length : 1);
            uint8_t* const buffer = memory.get();
            QvVhdxStatus status = qv::StatusOk();
            switch (step.op) {
                case Op::kWrite:
                case Op::kWriteParentsBytes:
                    if (step.op == Op::kWrite)
                        qvtest::io::FillPattern(buffer, step.length, ++seed);
                    else
                        std::memcpy(buffer, &model_.bytes[step.at], step.length);
                    status = QvVhdxWrite(disk, buffer, step.at, step.length);
                    model_.Write(step.at, buffer, step.length);
                    break;
                case Op::kRead:
                    status = QvVhdxRead(disk, buffer, step.at, step.length);
                    EXPECT_EQ(std::memcmp(buffer, &model_.bytes[step.at], step.length), 0);
                    break;
                case Op::kFlush: status = QvVhdxFlush(disk); break;
                case Op::kTrim:
                    status = QvVhdxTrim(disk, step.at, step.length);
                    model_.Trim(step.at, step.length);
                    break;
                case Op::kReopen:
                    QvVhdxClose(disk);
                    disk = Open(child, false);
                    ASSERT_NE(disk, nullptr);
                    break;
            }
            ASSERT_EQ(status.code, 0) << LogText();
        }
        QvVhdxInfo info;
        std::memset(&info, 0, sizeof info);
        info.size = sizeof info;
        ASSERT_EQ(QvVhdxGetInfo(disk, &info).code, 0);
        EXPECT_EQ(info.allocated_blocks, model_.HeldCount());
        QvVhdxClose(disk);

        // Every byte across a reopen; the file grew by one block per block
        // the child took, and by nothing else.
        EXPECT_EQ(FileSize(child), created_size + model_.placed * kChildBlock);
        disk = Open(child, true);
        ASSERT_NE(disk, nullptr);
        PageMemory whole(kSize);
        ASSERT_EQ(QvVhdxRead(disk, whole.get(), 0, kSize).code, 0);
        QvVhdxClose(disk);
        EXPECT_EQ(qvtest::io::FirstDifference(whole.get(), model_.bytes.data(), kSize), -1);
        EXPECT_TRUE(log.At(2).empty()) << LogText();

#ifndef _WIN32
        // vhdimount shows the chain's levels as files, the base first; it
        // looks for the parent from the child's folder. A machine without
        // FUSE mounts compares nothing here.
        if (!qvtest::HavePeer("vhdimount")) return;
        qvtest::VhdiMount mount(name, File("mnt" + std::to_string(run_)), dir().string());
        if (!mount.ready()) {
            if (mount_skipped_.empty()) mount_skipped_ = mount.why_not();
            return;
        }
        const std::string image = qvtest::ReadWholeFile(mount.Level(2));
        ASSERT_EQ(image.size(), kSize);
        // The blocks the child holds, where its first writes and the
        // parent's data copied around them are. (The others say nothing of
        // this library: this vhdimount reads a child's ZERO block from the
        // parent, and of a block the child leaves to its parent it reads the
        // first sector of a request right and zeros after it.)
        for (uint64_t block = 0; block < model_.held.size(); ++block) {
            if (!model_.held[block]) continue;
            const uint64_t at = block * kChildBlock;
            const uint64_t n = std::min(kChildBlock, kSize - at);
            EXPECT_EQ(qvtest::io::FirstDifference(reinterpret_cast<const uint8_t*>(image.data()) + at,
                                                  model_.bytes.data() + at, n),
                      -1)
                << "block " << block << " as vhdimount reads the child";
        }
#endif
    }

    std::string LogText() const {
        std::string text;
        for (const std::string& line : log.Texts()) text += line + "\n";
        return text;
    }

    static uint64_t FileSize(const std::string& path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        return static_cast<uint64_t>(in.tellg());
    }

    qvtest::LogRecorder log;
    std::string parent_;
    int run_ = 0;  // each script has files of its own
    std::string mount_skipped_;  // why a comparison through vhdimount was not made
    Model model_;
};

TEST_P(ChildWritesTest, ScriptsMatchTheModelHereAndInVhdimount) {
    const uint32_t s = GetParam().sector;
    const std::vector<Script> scripts = {
        {"front to back in 1 MiB calls", FrontToBack(kMiB)},
        {"front to back in 192 KiB calls", FrontToBack(192 * 1024)},
        {"each block back to front",
         {W(kMiB, kMiB), W(0, kMiB), W(3 * kMiB, kMiB), W(2 * kMiB, kMiB), R(0, 4 * kMiB)}},
        {"gaps, reads and writes into a settled block",
         {W(4096, 4096), W(65536, 4096), W(2 * kMiB + s, s), R(2 * kMiB, 4096), W(2 * kMiB + 2 * s, s),
          W(4 * kMiB + 8192, 8192), W(4 * kMiB, 4096)}},
        {"a gap of one sector, and writes that overlap",
         {W(4 * kMiB + 4096, 4096), W(4 * kMiB + 8192 + s, 4096), R(4 * kMiB, 16384), W(0, 8192),
          W(4096, 8192), W(2048 / s * s, 65536), R(0, 131072)}},
        {"one call across blocks, then the front of the first",
         {W(kMiB, 3 * kMiB), W(0, kMiB), W(5 * kMiB, 2 * kMiB + 4096)}},
        {"the parent's own bytes before, inside and after new ones",
         {P(0, 65536), W(65536, 65536), P(0, 65536), P(131072, kMiB), kFlush, P(2 * kMiB, kChildBlock),
          P(9 * kMiB, 8192), W(9 * kMiB + 8192, 4096)}},
        {"discards over a block with its first writes",
         {W(0, 4096), T(0, kChildBlock), W(2 * kMiB + 4096, 4096), T(2 * kMiB, 8192), R(2 * kMiB, 16384),
          W(4 * kMiB, 4096), T(4 * kMiB, 4096), W(kChildBlock + 4096, 4096)}},
        {"a discarded block written again reads zeros around the write",
         {T(0, kChildBlock), kFlush, W(4096, 4096), W(kMiB, 8192), R(0, kChildBlock)}},
        {"the cut-off last block",
         {W(12 * kMiB, 256 * 1024), W(12 * kMiB + 256 * 1024, 256 * 1024), W(10 * kMiB + 4096, 4096),
          W(12 * kMiB + 4096, 4096)}},
        {"flushes and a reopen between continued writes",
         {W(0, 512 * 1024), kFlush, W(512 * 1024, 512 * 1024), W(2 * kMiB, 4096), kReopen,
          W(2 * kMiB + 4096, 4096), kFlush}},
        {"random 1", Random(1, s)},
        {"random 2", Random(2, s)},
        {"random 3", Random(3, s)},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        MakeParent();
        Run(script.steps);
        if (HasFailure()) return;
        log.Clear();
    }
    if (!mount_skipped_.empty()) GTEST_SKIP() << "not compared through vhdimount: " << mount_skipped_;
}

INSTANTIATE_TEST_SUITE_P(Modes, ChildWritesTest, testing::ValuesIn(kConfigs),
                         [](const testing::TestParamInfo<Config>& info) { return info.param.name; });

}  // namespace
