// Every cut point of a resize and of a set-parent, on files in memory whose
// writes, size changes and flushes the OS layer's seam journals (see
// os_fault.h): at each cut, in each way a power cut could leave the files,
// the disk opens with the old size or the new one and reads the data the
// model gives for that size; after a read-write open (which replays a log
// left behind) it still does. A child being re-pointed opens through its old
// parent's place or its new one and reads its data.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "io/resize_fixture.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/memory_volume.h"

namespace {

using qvtest::DiskModel;
constexpr uint64_t kMiB = qvtest::kResizeMiB;
constexpr uint64_t kGiB = 1024 * kMiB;

struct Tally {
    uint64_t cuts = 0;
    uint64_t images = 0;
    uint64_t failed = 0;
};

void Fail(Tally* tally, uint64_t cut, uint32_t landing, const std::string& why) {
    if (++tally->failed <= 5)
        ADD_FAILURE() << "cut " << cut << " of " << qv::OsPowerCutEvents() << ", landing " << landing << " ("
                      << qv::OsPowerCutPending(cut) << " pending): " << why;
}

void Print(const std::string& name, const Tally& tally) {
    std::cout << "[ power cut ] " << name << ": " << tally.cuts << " cut points, " << tally.images
              << " images, " << tally.failed << " failed\n";
}

uint64_t SizeOf(const std::string& path) {
    const QvVhdxOpenParams params = qvtest::ResizeOpenParams(true);
    QvVhdxDisk* disk = nullptr;
    if (QvVhdxOpen(path.c_str(), &params, &disk).code != 0) return 0;
    QvVhdxSizes sizes{};
    QvVhdxGetSize(disk, &sizes);
    QvVhdxClose(disk);
    return sizes.sector_count * sizes.sector_size;
}

// Empty when the disk reads as one of the two models (chosen by its size),
// read-only and after a read-write open.
std::string CheckEitherSize(const std::string& path, const DiskModel& before, const DiskModel& after) {
    for (bool read_write : {false, true}) {
        if (read_write) {
            const QvVhdxOpenParams params = qvtest::ResizeOpenParams(false);
            QvVhdxDisk* disk = nullptr;
            const QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &disk);
            if (status.code != 0) return "the read-write open failed with " + std::to_string(status.code);
            QvVhdxClose(disk);
        }
        const uint64_t size = SizeOf(path);
        const DiskModel* model = size == after.size ? &after : size == before.size ? &before : nullptr;
        if (!model) return "opens with size " + std::to_string(size);
        const std::string why = qvtest::CompareWithModel(path, *model);
        if (!why.empty()) return (read_write ? "after a read-write open: " : "") + why;
    }
    return "";
}

class ResizePowerCut : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { ASSERT_TRUE(volume_.ok()); }

    // Runs `change` with the journal on and checks every cut with `check`.
    template <typename Change, typename Check>
    Tally Sweep(Change change, Check check) {
        Tally tally;
        if (!qv::OsPowerCutStart()) {
            ADD_FAILURE() << "the journal did not start";
            return tally;
        }
        change();
        EXPECT_TRUE(qv::OsPowerCutStop());
        const uint64_t events = qv::OsPowerCutEvents();
        for (uint64_t cut = 0; cut <= events; ++cut) {
            ++tally.cuts;
            const uint32_t landings = qv::OsPowerCutLandings(cut);
            for (uint32_t landing = 0; landing < landings; ++landing) {
                ++tally.images;
                if (!qv::OsPowerCutApply(cut, landing)) {
                    Fail(&tally, cut, landing, "the image cannot be made");
                    continue;
                }
                const std::string why = check(cut == events);
                if (!why.empty()) Fail(&tally, cut, landing, why);
            }
        }
        return tally;
    }

    qvtest::MemoryVolume volume_;
};

TEST_P(ResizePowerCut, Resize) {
    const uint32_t sector = GetParam();
    const struct {
        const char* name;
        uint32_t type;
        uint64_t size;
        std::vector<std::pair<uint64_t, uint64_t>> pieces;
        uint64_t new_size;
    } cases[] = {
        {"grow, table in place", QVVHDX_DISK_DYNAMIC, 8 * kMiB, {{0, 65536}, {8 * kMiB - 8192, 8192}},
         20 * kMiB + sector},
        {"grow, table moved", QVVHDX_DISK_DYNAMIC, 8 * kMiB, {{4096, 8192}, {7 * kMiB, kMiB}}, 130 * kGiB},
        {"fixed grow", QVVHDX_DISK_FIXED, 6 * kMiB, {{kMiB, 8192}}, 12 * kMiB},
        // The zeros at 12 MiB take the file's last block: the shrink cuts it.
        {"shrink with a cut file", QVVHDX_DISK_DYNAMIC, 16 * kMiB, {{0, 8192}, {2 * kMiB, 4096}, {12 * kMiB, 0}},
         5 * kMiB + sector},
    };
    for (const auto& c : cases) {
        const std::string path = volume_.File("disk.vhdx");
        qv::OsMemoryFileRemove(path.c_str());
        const QvVhdxCreateParams create = qvtest::ResizeCreateParams(c.type, c.size, sector, 1u << 20);
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
        DiskModel before;
        before.size = c.size;
        std::vector<std::pair<uint64_t, uint64_t>> data;
        for (const auto& piece : c.pieces)
            if (piece.second != 0) data.push_back(piece);
        qvtest::WritePieces(path, &before, data, 5);
        for (const auto& piece : c.pieces) {
            if (piece.second != 0) continue;
            const QvVhdxOpenParams params = qvtest::ResizeOpenParams(false);
            QvVhdxDisk* disk = nullptr;
            ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
            std::vector<uint8_t> zeros(4096, 0);
            ASSERT_EQ(QvVhdxWrite(disk, zeros.data(), piece.first, zeros.size()).code, 0);
            QvVhdxClose(disk);
        }
        uint64_t size_before = 0;
        qv::OsMemoryFileSize(path.c_str(), &size_before);
        DiskModel after = before;
        after.Resize(c.new_size);
        const Tally tally = Sweep(
            [&] { EXPECT_EQ(qvtest::ResizeFile(path, c.new_size).code, 0) << c.name; },
            [&](bool finished) {
                std::string why = CheckEitherSize(path, before, after);
                if (why.empty() && finished && SizeOf(path) != c.new_size) why = "the finished resize is lost";
                return why;
            });
        Print(std::string(c.name) + ", " + std::to_string(sector) + "-byte sectors", tally);
        EXPECT_EQ(tally.failed, 0u) << c.name;
        if (c.new_size < c.size) {
            uint64_t size_after = 0;
            qv::OsMemoryFileSize(path.c_str(), &size_after);
            EXPECT_LT(size_after, size_before) << "the file was cut";
        }
    }
}

// A child grows past its parent, then shrinks below its old size.
TEST_P(ResizePowerCut, ChildGrowsAndShrinks) {
    const uint32_t sector = GetParam();
    const std::string parent = volume_.File("base.vhdx");
    const std::string child = volume_.File("grown-child.vhdx");
    const QvVhdxCreateParams base = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, 8 * kMiB, sector, 1u << 20);
    ASSERT_EQ(QvVhdxCreate(parent.c_str(), &base).code, 0);
    DiskModel before;
    before.size = 8 * kMiB;
    qvtest::WritePieces(parent, &before, {{0, 65536}, {6 * kMiB, kMiB}}, 3);
    const QvVhdxCreateParams diff =
        qvtest::ResizeCreateParams(QVVHDX_DISK_DIFFERENCING, 8 * kMiB, sector, 2u << 20, parent.c_str());
    ASSERT_EQ(QvVhdxCreate(child.c_str(), &diff).code, 0);
    qvtest::WritePieces(child, &before, {{kMiB, 8192}, {8 * kMiB - 4096, 4096}}, 9);
    for (const uint64_t new_size : {20 * kMiB + sector, 6 * kMiB + 2 * uint64_t{sector}}) {
        DiskModel after = before;
        after.Resize(new_size);
        const Tally tally = Sweep(
            [&] {
                EXPECT_EQ(qvtest::ResizeFile(child, new_size, QVVHDX_RESIZE_ALLOW_DATA_LOSS).code, 0);
            },
            [&](bool finished) {
                // The shrink drops the child's own bytes past 6 MiB: they are
                // zeroed only once the new size is in place, so the old size
                // still reads them whole.
                std::string why = CheckEitherSize(child, before, after);
                if (why.empty() && finished && SizeOf(child) != new_size) why = "the finished resize is lost";
                return why;
            });
        Print("child to " + std::to_string(new_size) + ", " + std::to_string(sector) + "-byte sectors", tally);
        EXPECT_EQ(tally.failed, 0u);
        before = after;
    }
}

// A child shrunk into a block it does not hold grows again: the block gets
// zeros past the shrunk end (and its parent's data below it) before the
// size changes, so every image reads the parent's data below that end and
// zeros behind it.
TEST_P(ResizePowerCut, ChildGrowsFromInsideABlockItDoesNotHold) {
    const uint32_t sector = GetParam();
    const std::string parent = volume_.File("full-base.vhdx");
    const std::string child = volume_.File("shrunk-child.vhdx");
    const QvVhdxCreateParams base = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, 8 * kMiB, sector, 1u << 20);
    ASSERT_EQ(QvVhdxCreate(parent.c_str(), &base).code, 0);
    DiskModel before;
    before.size = 8 * kMiB;
    qvtest::WritePieces(parent, &before, {{0, 8 * kMiB}}, 3);
    const QvVhdxCreateParams diff =
        qvtest::ResizeCreateParams(QVVHDX_DISK_DIFFERENCING, 8 * kMiB, sector, 2u << 20, parent.c_str());
    ASSERT_EQ(QvVhdxCreate(child.c_str(), &diff).code, 0);
    qvtest::WritePieces(child, &before, {{kMiB, 8192}}, 9);
    const uint64_t shrunk = 5 * kMiB + sector;
    ASSERT_EQ(qvtest::ResizeFile(child, shrunk, QVVHDX_RESIZE_ALLOW_DATA_LOSS).code, 0);
    before.Resize(shrunk);
    DiskModel after = before;
    after.Resize(8 * kMiB);
    const Tally tally = Sweep([&] { EXPECT_EQ(qvtest::ResizeFile(child, 8 * kMiB).code, 0); },
                              [&](bool finished) {
                                  std::string why = CheckEitherSize(child, before, after);
                                  if (why.empty() && finished && SizeOf(child) != 8 * kMiB)
                                      why = "the finished resize is lost";
                                  return why;
                              });
    Print("child grown from inside a block it does not hold, " + std::to_string(sector) + "-byte sectors", tally);
    EXPECT_EQ(tally.failed, 0u);
}

// A file whose length is not a whole number of MiB (bytes appended behind
// its last block): each log entry names a size the file durably has, so
// that an image cut with the entry durable and not applied still opens.
TEST_P(ResizePowerCut, AFileOfAnUnevenLengthGrows) {
    const uint32_t sector = GetParam();
    const std::string path = volume_.File("uneven.vhdx");
    const QvVhdxCreateParams create = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, 8 * kMiB, sector, 1u << 20);
    ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
    DiskModel before;
    before.size = 8 * kMiB;
    qvtest::WritePieces(path, &before, {{0, 8192}, {3 * kMiB, 4096}}, 5);
    std::vector<uint8_t> bytes = volume_.Bytes(path);
    bytes.resize(bytes.size() + 4096, 0);
    ASSERT_TRUE(volume_.Store(path, bytes));
    for (const uint64_t new_size : {16 * kMiB, 130 * kGiB}) {
        DiskModel after = before;
        after.Resize(new_size);
        const Tally tally = Sweep([&] { EXPECT_EQ(qvtest::ResizeFile(path, new_size).code, 0); },
                                  [&](bool finished) {
                                      std::string why = CheckEitherSize(path, before, after);
                                      if (why.empty() && finished && SizeOf(path) != new_size)
                                          why = "the finished resize is lost";
                                      return why;
                                  });
        Print("grow of a file of an uneven length to " + std::to_string(new_size) + ", " +
                  std::to_string(sector) + "-byte sectors",
              tally);
        EXPECT_EQ(tally.failed, 0u);
        before = after;
        // The next grow starts from an uneven length again.
        bytes = volume_.Bytes(path);
        bytes.resize(bytes.size() + 4096, 0);
        ASSERT_TRUE(volume_.Store(path, bytes));
    }
}

TEST_P(ResizePowerCut, SetParent) {
    const uint32_t sector = GetParam();
    const std::string old_place = volume_.File("parent.vhdx");
    const std::string new_place = volume_.File("moved.vhdx");
    const std::string child = volume_.File("child.vhdx");
    const QvVhdxCreateParams base = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, 8 * kMiB, sector, 1u << 20);
    ASSERT_EQ(QvVhdxCreate(old_place.c_str(), &base).code, 0);
    DiskModel model;
    model.size = 8 * kMiB;
    qvtest::WritePieces(old_place, &model, {{0, 65536}, {5 * kMiB, 8192}}, 3);
    // The same disk at both places: the child opens through either locator.
    ASSERT_TRUE(volume_.Store(new_place, volume_.Bytes(old_place)));
    const QvVhdxCreateParams diff =
        qvtest::ResizeCreateParams(QVVHDX_DISK_DIFFERENCING, 8 * kMiB, sector, 2u << 20, old_place.c_str());
    ASSERT_EQ(QvVhdxCreate(child.c_str(), &diff).code, 0);
    qvtest::WritePieces(child, &model, {{3 * kMiB, 4096}}, 9);
    const Tally tally = Sweep(
        [&] {
            QvVhdxSetParentParams params{};
            params.size = sizeof params;
            params.parent_path = new_place.c_str();
            EXPECT_EQ(QvVhdxSetParent(child.c_str(), &params).code, 0);
        },
        [&](bool finished) {
            std::string why = qvtest::CompareWithModel(child, model);
            if (!why.empty() || !finished) return why;
            // Once it has returned, the child names the new place alone.
            const std::vector<uint8_t> kept = volume_.Bytes(old_place);
            qv::OsMemoryFileRemove(old_place.c_str());
            why = qvtest::CompareWithModel(child, model);
            volume_.Store(old_place, kept);
            return why.empty() ? why : "without the old place: " + why;
        });
    Print("set-parent, " + std::to_string(sector) + "-byte sectors", tally);
    EXPECT_EQ(tally.failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sectors, ResizePowerCut, ::testing::Values(512u, 4096u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Sector" + std::to_string(info.param);
                         });

}  // namespace
