// The exported records have the same size seen from C99 as from C++.
#include <gtest/gtest.h>

#include <cstddef>

#include "qvvhdx.h"

#include "io/chain_fixture.h"

extern "C" size_t QvAbiCSize(int record);
extern "C" long QvAbiCWalk(QvVhdxDisk* disk, unsigned level, unsigned long* path_length, int trim);

TEST(Abi, RecordsHaveTheSameSizeInCAndCxx) {
    const size_t sizes[] = {sizeof(QvVhdxStatus),     sizeof(QvVhdxLogSink), sizeof(QvVhdxOpenParams),
                            sizeof(QvVhdxCreateParams), sizeof(QvVhdxSizes),   sizeof(QvVhdxInfo),
                            sizeof(QvVhdxExtent),     sizeof(QvVhdxExtentList),
                            sizeof(QvVhdxCompactParams)};
    for (int record = 0; record < static_cast<int>(sizeof sizes / sizeof sizes[0]); ++record)
        EXPECT_EQ(QvAbiCSize(record), sizes[record]) << "record " << record;
}

namespace {

class AbiCallerTest : public qvtest::io::ChainTest {};

// The C caller's view of the description, extents and discard calls.
TEST_F(AbiCallerTest, ACCallerWalksTheExtentsAndTrims) {
    const std::string base = Create("base.vhdx", QVVHDX_DISK_DYNAMIC, 16 * qvtest::kMiB, 1u << 20, 512);
    WritePattern(base, 0, 4096, 1);
    WritePattern(base, 5 * qvtest::kMiB, 4096, 2);
    WritePattern(base, 9 * qvtest::kMiB, 4096, 3);
    qvtest::io::ClosingDisk disk = Open(base);
    ASSERT_TRUE(disk);
    unsigned long path_length = 0;
    EXPECT_EQ(QvAbiCWalk(disk.get(), 0, &path_length, 1), 3);
    EXPECT_EQ(path_length, base.size() + 1);
    EXPECT_EQ(QvAbiCWalk(disk.get(), 1, &path_length, 0), -1) << "no parent";
    // The trimmed first block is gone.
    EXPECT_EQ(QvAbiCWalk(disk.get(), 0, &path_length, 0), 2);
}

}  // namespace
