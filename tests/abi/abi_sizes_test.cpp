// The exported records have the same size seen from C99 as from C++.
#include <gtest/gtest.h>

#include <cstddef>

#include "qvvhdx.h"

extern "C" size_t QvAbiCSize(int record);

TEST(Abi, RecordsHaveTheSameSizeInCAndCxx) {
    const size_t sizes[] = {sizeof(QvVhdxStatus),     sizeof(QvVhdxLogSink), sizeof(QvVhdxOpenParams),
                            sizeof(QvVhdxCreateParams), sizeof(QvVhdxSizes),   sizeof(QvVhdxInfo),
                            sizeof(QvVhdxExtent),     sizeof(QvVhdxExtentList)};
    for (int record = 0; record < static_cast<int>(sizeof sizes / sizeof sizes[0]); ++record)
        EXPECT_EQ(QvAbiCSize(record), sizes[record]) << "record " << record;
}
