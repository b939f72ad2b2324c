// Resized files as the independent tools see them: qemu-img info gives the
// new size, qemu-img check finds nothing wrong, qemu-img compare finds the
// disk equal to the model written as a raw file, and vhdiinfo reports the
// new media size. Also a file whose resize stopped after its log entry was
// durable: qemu-img replays it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "io/resize_fixture.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace {

using qvtest::DiskModel;
using qvtest::ShellQuote;
constexpr uint64_t kMiB = qvtest::kResizeMiB;
constexpr uint64_t kGiB = kMiB * 1024;

// Both tests hand their files to these helpers only after the library has closed them. The helpers
// use EXPECT checks, so one disagreement is recorded and the remaining tools still get their turn.
class QemuResizeTest : public qvtest::TempDirTest {
protected:
    // qemu opens VHDX files of 512-byte logical sectors only; vhdiinfo
    // opens both kinds.
    void ExpectPeersAgree(const std::string& path, const DiskModel& model, bool qemu_opens = true) {
        if (qemu_opens) ExpectQemuAgrees(path, model);
        // Without vhdiinfo this part is skipped, unless peers are required: then the command runs
        // anyway and a missing tool shows up as a failed exit code.
        if (qvtest::HavePeer("vhdiinfo") || qvtest::PeersRequired()) {
            const qvtest::CommandResult vhdi = qvtest::RunCommand("vhdiinfo " + ShellQuote(path));
            EXPECT_EQ(vhdi.exit_code, 0) << vhdi.output;
            // The exact byte count is searched for, not a rounded size: 100 MiB + 512 must appear
            // as "104858112 bytes)".
            const std::string media = std::to_string(model.size) + " bytes)";
            EXPECT_NE(vhdi.output.find(media), std::string::npos) << vhdi.output;
        }
    }

    void ExpectQemuAgrees(const std::string& path, const DiskModel& model) {
        const qvtest::CommandResult info = qvtest::RunCommand("qemu-img info --output json -f vhdx " + ShellQuote(path));
        EXPECT_EQ(info.exit_code, 0) << info.output;
        // The comma ends the number, so a size that merely starts with the same digits does not
        // match.
        EXPECT_NE(info.output.find("\"virtual-size\": " + std::to_string(model.size) + ","), std::string::npos)
            << info.output;
        const qvtest::CommandResult check = qvtest::RunCommand("qemu-img check -f vhdx " + ShellQuote(path));
        EXPECT_EQ(check.exit_code, 0) << check.output;
        const std::string raw = File("model.raw");
        // Of the sizes used here, only 130 GiB goes to the other branch.
        if (model.size <= kGiB) {
            qvtest::WriteRawModel(raw, model);
            // Exit code 0 means equal contents. Allocated and unallocated zeros count as equal, so
            // this says nothing about which blocks the file holds.
            const qvtest::CommandResult compare =
                qvtest::RunCommand("qemu-img compare -f vhdx -F raw " + ShellQuote(path) + " " + ShellQuote(raw));
            EXPECT_EQ(compare.exit_code, 0) << compare.output;
        } else {
            // A whole compare reads every zero of a large disk: the part
            // that holds data and the last MiBs are compared instead.
            for (const uint64_t start : {uint64_t{0}, model.size - 8 * kMiB}) {
                const uint64_t length = start == 0 ? DiskModel::kDense : 8 * kMiB;
                std::string command = "qemu-img dd -f vhdx -O raw bs=1M skip=";
                // Offsets are given in blocks of 1 MiB, so a start that is not a whole MiB would
                // be rounded down. For 130 GiB the tail starts at 133120 - 8, which gives
                // skip=133112 and count=133120.
                command += std::to_string(start / kMiB);
                // qemu-img dd counts the skipped blocks in `count`.
                command += " count=";
                command += std::to_string((start + length) / kMiB);
                command += " if=";
                command += ShellQuote(path);
                command += " of=";
                command += ShellQuote(raw);
                const qvtest::CommandResult dd = qvtest::RunCommand(command);
                EXPECT_EQ(dd.exit_code, 0) << dd.output;
                const std::string bytes = qvtest::ReadWholeFile(raw);
                // Bytes of the front window that the model does not store are expected to be zero.
                // The copy below relies on model.bytes being no longer than kDense.
                std::vector<uint8_t> expected(length, 0);
                if (start == 0)
                    std::copy(model.bytes.begin(), model.bytes.end(), expected.begin());
                else
                    expected = model.Far(start, length);
                // The size is compared first because std::equal takes no end for the second range
                // and would read past a short output.
                EXPECT_TRUE(bytes.size() == length && std::equal(expected.begin(), expected.end(),
                                                                 reinterpret_cast<const uint8_t*>(bytes.data())))
                    << "qemu reads other bytes at " << start;
                // The second window writes to the same name, so removing the file keeps the first
                // window's output from being taken for it.
                std::filesystem::remove(qvtest::PathFromUtf8(raw));
            }
        }
        // After the dd branch the file is already gone; removing a missing file is not an error.
        std::filesystem::remove(qvtest::PathFromUtf8(raw));
    }
};

TEST_F(QemuResizeTest, ResizedFilesAreSoundToQemuAndVhdiinfo) {
    QV_REQUIRE_PEER("qemu-img");
    const struct {
        const char* name;
        uint32_t type;
        uint32_t sector;
        uint32_t block_size;
        uint64_t size;
        uint64_t new_size;
        // Shrinks need the flag because they cut off written data: the pieces at the middle and at
        // the end of the old disk both start at or beyond the new size, which leaves only the
        // first 64 KiB.
        uint32_t flags;
    } cases[] = {
        {"dynamic grow, table in place", QVVHDX_DISK_DYNAMIC, 512, 1u << 20, 64 * kMiB, 100 * kMiB + 512, 0},
        {"dynamic grow, table moved", QVVHDX_DISK_DYNAMIC, 512, 1u << 20, 64 * kMiB, 130 * kGiB, 0},
        {"dynamic grow, 4096-byte sectors", QVVHDX_DISK_DYNAMIC, 4096, 8u << 20, 48 * kMiB, 96 * kMiB, 0},
        {"fixed grow", QVVHDX_DISK_FIXED, 512, 2u << 20, 16 * kMiB, 40 * kMiB, 0},
        {"dynamic shrink", QVVHDX_DISK_DYNAMIC, 512, 1u << 20, 64 * kMiB, 24 * kMiB + 512,
         QVVHDX_RESIZE_ALLOW_DATA_LOSS},
        {"dynamic shrink, 4096-byte sectors", QVVHDX_DISK_DYNAMIC, 4096, 8u << 20, 96 * kMiB, 40 * kMiB,
         QVVHDX_RESIZE_ALLOW_DATA_LOSS},
        {"fixed shrink", QVVHDX_DISK_FIXED, 512, 1u << 20, 40 * kMiB, 20 * kMiB, QVVHDX_RESIZE_ALLOW_DATA_LOSS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File("disk.vhdx");
        // Each case reuses the name, so the file of the case before it is removed first.
        std::filesystem::remove(qvtest::PathFromUtf8(path));
        const QvVhdxCreateParams create = qvtest::ResizeCreateParams(c.type, c.size, c.sector, c.block_size);
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
        DiskModel model;
        model.size = c.size;
        // The last piece runs to the final byte of the old disk, so a grow has data right up
        // against the new zeros.
        qvtest::WritePieces(path, &model, {{0, 65536}, {c.size / 2, 3 * kMiB}, {c.size - kMiB, kMiB}}, 3);
        ASSERT_EQ(qvtest::ResizeFile(path, c.new_size, c.flags).code, 0);
        model.Resize(c.new_size);
        // An empty string means no difference. The library's own view is compared before the other
        // tools see the file.
        EXPECT_EQ(qvtest::CompareWithModel(path, model), "");
        ExpectPeersAgree(path, model, c.sector == 512);
    }
}

// Every write of a resize fails in turn, and all after it: each file opens
// with the old size or the new one and its data. Where the stop came after
// the log entry was durable (the read-only open reports the log pending),
// qemu-img replays the log (check -r all) and finds the new size.
TEST_F(QemuResizeTest, AResizeStoppedAtAnyWriteIsReplayedOrUndone) {
    QV_REQUIRE_PEER("qemu-img");
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "table moved" : "table in place");
        // The base file is built once for each mode and copied for each stop, so the nth write
        // always falls in a resize that began from the same bytes.
        const std::string base = File("base.vhdx");
        std::filesystem::remove(qvtest::PathFromUtf8(base));
        const QvVhdxCreateParams create = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, 64 * kMiB, 512, 1u << 20);
        ASSERT_EQ(QvVhdxCreate(base.c_str(), &create).code, 0);
        DiskModel old_model;
        old_model.size = 64 * kMiB;
        qvtest::WritePieces(base, &old_model, {{0, 65536}, {63 * kMiB, kMiB}}, 3);
        // At 8 bytes an entry, 80 blocks of 1 MiB need a table of a few hundred bytes, while 130
        // GiB needs 133120 entries, or 1064960 bytes, which is more than 1 MiB.
        const uint64_t new_size = move ? 130 * kGiB : 80 * kMiB;
        // Both models are kept because either size is a valid outcome of a stopped resize.
        DiskModel new_model = old_model;
        new_model.Resize(new_size);
        int replayed = 0;
        bool finished = false;
        // The loop ends at the first run whose resize completes before the fault is reached: with
        // 20 writes, that is nth = 21. The limit of 60 only keeps it from running on forever.
        for (uint64_t nth = 1; nth < 60 && !finished; ++nth) {
            SCOPED_TRACE(nth);
            const std::string path = File("stopped.vhdx");
            std::filesystem::copy_file(qvtest::PathFromUtf8(base), qvtest::PathFromUtf8(path),
                                       std::filesystem::copy_options::overwrite_existing);
            const QvVhdxOpenParams params = qvtest::ResizeOpenParams(false);
            QvVhdxDisk* disk = nullptr;
            ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
            QvVhdxResizeParams resize{sizeof resize, new_size, 0, 0};
            // Armed after the open, so that only writes from the resize onwards are counted.
            qv::OsFaultArm({qv::OsCallKind::kWrite, nth, 5, false, 100000});
            const QvVhdxStatus status = QvVhdxResize(disk, &resize);
            // Read before the close, whose own writes could otherwise set off the fault and make a
            // completed resize look stopped.
            finished = !qv::OsFaultFired();
            // The fault is still armed here, so the close cannot finish what the stopped resize
            // left undone.
            QvVhdxClose(disk);
            qv::OsFaultDisarm();
            if (finished) {
                EXPECT_EQ(status.code, 0);
            } else {
                EXPECT_NE(status.code, 0);
            }
            // A read-only open leaves the file as the stop left it, with a pending log still there
            // for qemu-img to replay.
            const QvVhdxOpenParams read_only = qvtest::ResizeOpenParams(true);
            ASSERT_EQ(QvVhdxOpen(path.c_str(), &read_only, &disk).code, 0);
            QvVhdxInfo info{};
            info.size = sizeof info;
            ASSERT_EQ(QvVhdxGetInfo(disk, &info).code, 0);
            QvVhdxClose(disk);
            // The size found selects the model for the comparison; a size that is neither old nor
            // new fails the next check.
            const bool grown = info.virtual_disk_size == new_size;
            EXPECT_TRUE(grown || info.virtual_disk_size == old_model.size);
            EXPECT_EQ(qvtest::CompareWithModel(path, grown ? new_model : old_model), "");
            // With no log pending there is nothing for qemu-img to replay, and the comparison
            // above has already covered the file.
            if (!info.log_pending) continue;
            ++replayed;
            // The replay has to come before ExpectPeersAgree, whose qemu-img commands do not ask
            // for repairs.
            const qvtest::CommandResult check = qvtest::RunCommand("qemu-img check -r all -f vhdx " + ShellQuote(path));
            EXPECT_EQ(check.exit_code, 0) << check.output;
            // A pending entry must lead to the new size once replayed, so the old model is no
            // longer accepted here.
            ExpectPeersAgree(path, new_model);
        }
        // Without this, reaching the limit of 60 with every run stopped would pass unnoticed.
        EXPECT_TRUE(finished);
        EXPECT_GE(replayed, 1) << "some stop leaves the entry for the next open";
    }
}

}  // namespace
