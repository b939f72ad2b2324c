// The header record written and read in one place: a composed copy is one
// the open takes as sound, and the choice of the current copy follows the
// copies' soundness first and their sequence numbers second.
#include "format/header_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "format/structures.h"

namespace {

qv::DiskHeader Fields() {
    qv::DiskHeader fields{};
    fields.Signature = 0x01020304;  // ignored: the record's own is written
    fields.Checksum = 0x05060708;   // ignored
    fields.SequenceNumber = 99;     // ignored
    for (int i = 0; i < 16; ++i) fields.FileWriteGuid.bytes[i] = static_cast<uint8_t>(i + 1);
    fields.Version = 1;
    fields.LogLength = 1 << 20;
    fields.LogOffset = 1 << 20;
    return fields;
}

TEST(HeaderRecord, AComposedCopyIsSoundAndHoldsTheFields) {
    std::vector<uint8_t> copy(qv::kHeaderSize, 0xEE);
    qv::EncodeHeader(copy.data(), Fields(), 7);
    EXPECT_TRUE(qv::HeaderCopyValid(copy.data()));
    qv::DiskHeader back;
    std::memcpy(&back, copy.data(), sizeof back);
    EXPECT_EQ(back.Signature, qv::kHeaderSignature);
    EXPECT_EQ(back.SequenceNumber, 7u);
    EXPECT_TRUE(back.FileWriteGuid == Fields().FileWriteGuid);
    EXPECT_EQ(back.Version, 1u);
    EXPECT_EQ(back.LogLength, 1u << 20);
    EXPECT_EQ(back.LogOffset, 1u << 20);
    for (size_t i = sizeof back; i < copy.size(); ++i) ASSERT_EQ(copy[i], 0) << i;

    copy[200] ^= 1;
    EXPECT_FALSE(qv::HeaderCopyValid(copy.data()));
}

TEST(HeaderRecord, TheCurrentCopyIsTheSoundOneOrTheNewerOne) {
    struct Case {
        uint64_t first_sequence, second_sequence;
        bool first_sound, second_sound;
        uint32_t current;
    };
    const Case cases[] = {
        {1, 2, true, true, qv::kHeader2Offset},
        {3, 2, true, true, qv::kHeader1Offset},
        {2, 2, true, true, qv::kHeader2Offset},     // equal: the second
        {1, 2, true, false, qv::kHeader1Offset},    // the only sound copy
        {3, 2, false, true, qv::kHeader2Offset},
        {3, 2, false, false, qv::kHeader1Offset},   // neither: by number alone
        {1, 2, false, false, qv::kHeader2Offset},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> area(qv::kHeaderAreaSize, 0);
        qv::EncodeHeader(area.data() + qv::kHeader1Offset, Fields(), c.first_sequence);
        qv::EncodeHeader(area.data() + qv::kHeader2Offset, Fields(), c.second_sequence);
        if (!c.first_sound) area[qv::kHeader1Offset + 100] ^= 1;
        if (!c.second_sound) area[qv::kHeader2Offset + 100] ^= 1;
        EXPECT_EQ(qv::CurrentHeaderOffset(area.data()), c.current)
            << c.first_sequence << "/" << c.second_sequence << " " << c.first_sound << "/"
            << c.second_sound;
    }
}

}  // namespace
