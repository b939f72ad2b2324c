// QvVhdxSetParent: a child whose parent moved is pointed at the new place
// and reads its parent's data again; a parent of another identity is refused
// unless forced; a locator that grows moves behind the other items.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "io/resize_fixture.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace {

using qvtest::DiskModel;
constexpr uint64_t kMiB = qvtest::kResizeMiB;
// Room for four of the child's 2 MiB blocks, so a test can touch one block and leave the others to
// the parent.
constexpr uint64_t kSize = 8 * kMiB;

// googletest builds a new fixture for each test, so every test starts with its own parent and
// child and may rename or repoint them freely.
class SetParentTest : public qvtest::TempDirTest {
protected:
    void SetUp() override {
        parent_ = File("parent.vhdx");
        child_ = File("child.vhdx");
        const QvVhdxCreateParams base = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, kSize, 512, 1u << 20);
        ASSERT_EQ(QvVhdxCreate(parent_.c_str(), &base).code, 0);
        model_.size = kSize;
        // The parent gets its data before the child is created, because in VHDX a child records
        // its parent's data-write GUID and a later write to the parent can change that.
        qvtest::WritePieces(parent_, &model_, {{0, 2 * kMiB}, {5 * kMiB, 4096}}, 1);
        const QvVhdxCreateParams diff =
            qvtest::ResizeCreateParams(QVVHDX_DISK_DIFFERENCING, kSize, 512, 2u << 20, parent_.c_str());
        ASSERT_EQ(QvVhdxCreate(child_.c_str(), &diff).code, 0);
        // The same model takes this write on top of the parent's pieces, so it describes the disk
        // as read through the child: 1 MiB to 1 MiB + 8192 from the child, the rest from the
        // parent.
        qvtest::WritePieces(child_, &model_, {{kMiB, 8192}}, 50);
    }

    QvVhdxStatus SetParent(const std::string& child, const std::string& parent, uint32_t flags = 0) {
        QvVhdxSetParentParams params{};
        params.size = sizeof params;
        params.parent_path = parent.c_str();
        params.flags = flags;
        params.log_sink = log_.sink();
        return QvVhdxSetParent(child.c_str(), &params);
    }

    // Gives the data-write GUID as 16 raw bytes, or an empty string when the child cannot be
    // opened, which includes a parent that is not found.
    std::string ChildIdentity() {
        const QvVhdxOpenParams params = qvtest::ResizeOpenParams(true);
        QvVhdxDisk* disk = nullptr;
        if (QvVhdxOpen(child_.c_str(), &params, &disk).code != 0) return "";
        QvVhdxInfo info{};
        info.size = sizeof info;
        QvVhdxGetInfo(disk, &info);
        QvVhdxClose(disk);
        return std::string(reinterpret_cast<const char*>(info.data_write_guid), 16);
    }

    std::string Dump() const {
        std::string all;
        for (const std::string& line : log_.Texts()) all += line + "\n";
        return all;
    }

    std::string parent_, child_;
    // What the child should read while it is linked to its first parent.
    DiskModel model_;
    qvtest::LogRecorder log_;
};

TEST_F(SetParentTest, AChildFindsItsMovedParentAgain) {
    const std::string identity = ChildIdentity();
    std::filesystem::create_directories(dir() / "elsewhere");
    const std::string moved = File("elsewhere/renamed parent.vhdx");
    std::filesystem::rename(qvtest::PathFromUtf8(parent_), qvtest::PathFromUtf8(moved));
    // An empty result means a match. This check shows that the rename really broke the link, so
    // the match below is owed to SetParent.
    EXPECT_NE(qvtest::CompareWithModel(child_, model_), "") << "the child cannot find its parent";

    ASSERT_EQ(SetParent(child_, moved).code, 0) << Dump();
    EXPECT_EQ(qvtest::CompareWithModel(child_, model_), "");
    EXPECT_EQ(ChildIdentity(), identity) << "the child's data did not change";

    // The relative path leads there too: the pair moves together.
    std::filesystem::create_directories(dir() / "pair" / "elsewhere");
    // Both files move by the same step and SetParent is not called again. The absolute path is now
    // stale, but "elsewhere/renamed parent.vhdx" still holds as seen from the child's folder.
    const std::string pair_child = File("pair/child.vhdx");
    std::filesystem::rename(qvtest::PathFromUtf8(child_), qvtest::PathFromUtf8(pair_child));
    std::filesystem::rename(qvtest::PathFromUtf8(moved), qvtest::PathFromUtf8(File("pair/elsewhere/renamed parent.vhdx")));
    EXPECT_EQ(qvtest::CompareWithModel(pair_child, model_), "");
}

TEST_F(SetParentTest, AParentOfAnotherIdentityIsRefusedUnlessForced) {
    const std::string other = File("other.vhdx");
    // Same type, size and settings as the first parent, so the refusal below comes from identity
    // and not from geometry.
    const QvVhdxCreateParams base = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, kSize, 512, 1u << 20);
    ASSERT_EQ(QvVhdxCreate(other.c_str(), &base).code, 0);
    DiskModel other_model;
    other_model.size = kSize;
    qvtest::WritePieces(other, &other_model, {{3 * kMiB, 4096}}, 9);
    const std::string before = qvtest::ReadWholeFile(child_);
    const std::string identity = ChildIdentity();

    EXPECT_EQ(SetParent(child_, other).code, QVVHDX_E_PARENT_MISMATCH);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole disk files.
    EXPECT_TRUE(qvtest::ReadWholeFile(child_) == before) << "the child is as it was";
    EXPECT_EQ(SetParent(parent_, other).code, QVVHDX_E_INVALID_PARAMETER) << "not a differencing disk";
    EXPECT_EQ(SetParent(child_, File("missing.vhdx")).code, QVVHDX_E_NOT_FOUND);

    ASSERT_EQ(SetParent(child_, other, QVVHDX_SET_PARENT_FORCE).code, 0) << Dump();
    // The child's own block (its first write took the old parent's data
    // around it) stays; the rest now reads the other parent.
    DiskModel expected = other_model;
    // The child owns block 0, so 0 to 2 MiB keeps the old parent's bytes along with the child's
    // 8192. The other disk's 4096 bytes at 3 MiB show through, and the old parent's piece at 5 MiB
    // is gone.
    expected.Write(0, std::vector<uint8_t>(model_.bytes.begin(), model_.bytes.begin() + 2 * kMiB));
    EXPECT_EQ(qvtest::CompareWithModel(child_, expected), "");
    EXPECT_NE(ChildIdentity(), identity) << "the child reads other data now";
}

TEST_F(SetParentTest, ALongerLocatorMovesBehindTheOtherItems) {
    // Each folder name has 33 + 60 = 93 characters. Two levels turn the 11 characters of
    // "parent.vhdx" into 199, and the locator stores paths as UTF-16, two bytes per character
    // here.
    const std::string deep_dir = "a-folder-with-a-rather-long-name-" + std::string(60, 'x');
    std::filesystem::create_directories(dir() / deep_dir / deep_dir);
    const std::string moved = File(deep_dir + "/" + deep_dir + "/parent.vhdx");
    std::filesystem::rename(qvtest::PathFromUtf8(parent_), qvtest::PathFromUtf8(moved));
    ASSERT_EQ(SetParent(child_, moved).code, 0) << Dump();
    EXPECT_EQ(qvtest::CompareWithModel(child_, model_), "");
    // Back to a short path: the item shrinks in its new place.
    std::filesystem::rename(qvtest::PathFromUtf8(moved), qvtest::PathFromUtf8(parent_));
    ASSERT_EQ(SetParent(child_, parent_).code, 0) << Dump();
    EXPECT_EQ(qvtest::CompareWithModel(child_, model_), "");
}

}  // namespace
