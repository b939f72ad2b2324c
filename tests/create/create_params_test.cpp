// The create record's versions and checks, the effective parameters of
// QvVhdxCreate and its geometry checks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "create/create_fixture.h"
#include "create/create_params.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"

namespace {

using qvtest::CreateParams;
using qvtest::FixedVariable;
using qvtest::kCreateMiB;
using qvtest::LogRecorder;
using qvtest::StartsWith;

constexpr uint32_t kFixed = QVVHDX_DISK_FIXED;
constexpr uint32_t kDynamic = QVVHDX_DISK_DYNAMIC;
constexpr uint32_t kDifferencing = QVVHDX_DISK_DIFFERENCING;

// Each refusal in these tests has the same status whichever check made it, so tests that must tell
// the checks apart also compare the logged message. Both system error fields stay 0 because no
// system call is behind a refusal.
void ExpectRefusal(const QvVhdxStatus& status) {
    EXPECT_EQ(status.code, -87);
    EXPECT_EQ(status.system_error, 0u);
    EXPECT_EQ(status.has_system_error, 0u);
    EXPECT_STREQ(status.file, "qvvhdx");
}

// The record lies in heap memory of exactly the size the case gives, so the
// sanitizer build catches a read past what the library may read.
struct SizedRecord {
    // An array of this type from new is aligned for any ordinary object that fits in it, which the
    // cast in record() relies on.
    explicit SizedRecord(size_t bytes) : memory(new uint8_t[bytes]), length(bytes) {
        std::memset(memory.get(), 0xEE, bytes);
    }
    // For fewer than 64 bytes this points to a cut-off record, so only fields inside the
    // allocation may be touched through it. The test itself fills and changes the bytes through
    // memory.
    QvVhdxCreateParams* record() { return reinterpret_cast<QvVhdxCreateParams*>(memory.get()); }
    std::unique_ptr<uint8_t[]> memory;
    size_t length;
};

// The size a record claims and the memory behind it are separate, so a row can claim less than is
// there (47 of 64) or more (200 of 64).
struct SizeCase {
    uint64_t size;        // the record's size field
    size_t allocated;     // bytes the caller provides
    bool accepted;
    bool has_sink;        // the copy keeps the sink of bytes 48 to 63
};

// Each row runs twice on the same memory: first with fields that pass the checks, so that only the
// size decides, then with a bad disk type, to see whether the error finds a sink.
TEST(ValidateCreateParamsTest, RecordSizesSelectWhatIsCopied) {
    // The rows lie on both sides of the two limits, 48 and 64. Sizes 56 and 63 end inside the
    // sink, after its first half and one byte before its end, and a sink given in part must count
    // as none.
    const SizeCase cases[] = {
        {47, 64, false, false},  // too short, even with a valid sink behind it
        {48, 48, true, false},
        {56, 56, true, false},   // bytes 48 to 55 are not read
        {63, 63, true, false},
        {64, 64, true, true},
        {200, 64, true, true},   // nothing beyond 64 is read
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        LogRecorder log;
        QvVhdxCreateParams model = CreateParams(kDynamic, 2 * kCreateMiB, 64 * kCreateMiB, 512,
                                                4096, log.sink());
        // CreateParams has already put sizeof params here, so the row's size must be set after it
        // and before the bytes are copied to the caller's memory.
        model.size = c.size;
        SizedRecord caller(c.allocated);
        // The smaller of the two sizes keeps the copy inside both buffers: 56 allocated bytes take
        // 56 from the model, and no row takes more than 64.
        std::memcpy(caller.memory.get(), &model, c.allocated < 64 ? c.allocated : 64);
        const std::vector<uint8_t> before(caller.memory.get(), caller.memory.get() + c.allocated);

        QvVhdxCreateParams copy;
        // With this fill, a sink that the call left unwritten would not be null, so the null
        // checks below show that it was cleared and not merely skipped.
        std::memset(&copy, 0x5A, sizeof copy);
        QvVhdxStatus status = qv::ValidateCreateParams(caller.record(), &copy);

        // Compared before the branch on the outcome, so the caller's record must stay unchanged on
        // refusal as well as on success.
        EXPECT_EQ(std::vector<uint8_t>(caller.memory.get(), caller.memory.get() + c.allocated),
                  before);
        if (!c.accepted) {
            ExpectRefusal(status);
            // The 47-byte row does have a working sink at bytes 48 to 63, but a record that short
            // does not vouch for it, so nothing may be logged.
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ASSERT_EQ(status.code, 0);
        // The first 48 bytes include the size field, so the copy keeps the size the caller
        // claimed: 200 stays 200 and is not cut to 64.
        EXPECT_EQ(std::memcmp(&copy, &model, 48), 0);
        if (c.has_sink) {
            EXPECT_EQ(copy.log_sink.callback, model.log_sink.callback);
            EXPECT_EQ(copy.log_sink.context, model.log_sink.context);
        } else {
            EXPECT_EQ(copy.log_sink.callback, nullptr);
            EXPECT_EQ(copy.log_sink.context, nullptr);
        }

        // A failure of a later check reaches the sink only through a full record.
        std::memcpy(caller.memory.get() + offsetof(QvVhdxCreateParams, disk_type), "\x01\0\0\0", 4);
        status = qv::ValidateCreateParams(caller.record(), &copy);
        ExpectRefusal(status);
        // The recorder has seen both calls, so a count of 1 also shows that the accepted call
        // logged nothing.
        EXPECT_EQ(log.lines().size(), c.has_sink ? 1u : 0u);
    }
}

// Without a record there is no sink to report to, so the status is all the caller gets.
TEST(ValidateCreateParamsTest, NullRecordIsRefusedSilently) {
    QvVhdxCreateParams copy;
    ExpectRefusal(qv::ValidateCreateParams(nullptr, &copy));
}

struct CheckCase {
    const char* name;
    uint32_t disk_type;
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
    const char* parent_path;
    const char* message;  // null: accepted
};

// Each row breaks the checks from its own on, so only the order of the checks
// decides which message comes.
const CheckCase kChecks[] = {
    {"type 1", 1, 0, 3, 0, nullptr, "Invalid disk type"},
    {"type 5", 5, 0, 3, 0, nullptr, "Invalid disk type"},
    {"type 0", 0, 64, 512, 512, "p", "Invalid disk type"},
    {"zero size", kDifferencing, 0, 3, 0, nullptr, "Zero disk size"},
    {"logical 0", kDifferencing, 1, 0, 0, nullptr, "Invalid logical sector size"},
    {"logical 3", kFixed, 1, 3, 0, nullptr, "Invalid logical sector size"},
    {"logical 1536", kFixed, 1, 1536, 512, nullptr, "Invalid logical sector size"},
    {"physical 0", kDifferencing, 1, 512, 0, "", "Invalid physical sector size"},
    {"physical 6", kDynamic, 1, 512, 6, nullptr, "Invalid physical sector size"},
    {"no parent path", kDifferencing, 1, 512, 512, nullptr, "Parent disk path is not set"},
    {"empty parent path", kDifferencing, 1, 512, 512, "", "Parent disk path is not set"},
    // Sector sizes need only be powers of two here; the sizes of the disk
    // are judged later.
    {"logical 1024", kFixed, 1, 1024, 1024, nullptr, nullptr},
    {"logical 1 and physical 2^31", kDynamic, 1, 1, 0x80000000u, nullptr, nullptr},
    {"no parent path for a fixed disk", kFixed, 1, 512, 512, nullptr, nullptr},
    {"differencing with a parent", kDifferencing, 1, 512, 512, "base.vhdx", nullptr},
};

// The block size is 0 in every row, and rows still pass, so this stage does not judge it. In the
// "type 1" row the disk size, both sector sizes and the parent path are bad too, yet only the disk
// type is reported.
TEST(ValidateCreateParamsTest, ChecksRunInOrderWithTheirMessages) {
    for (const CheckCase& c : kChecks) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        QvVhdxCreateParams params = CreateParams(c.disk_type, 0, c.virtual_disk_size,
                                                 c.logical_sector_size, c.physical_sector_size,
                                                 log.sink());
        // CreateParams leaves the parent path null, so it has to be set separately.
        params.parent_path = c.parent_path;
        QvVhdxCreateParams copy;
        QvVhdxStatus status = qv::ValidateCreateParams(&params, &copy);
        if (!c.message) {
            EXPECT_EQ(status.code, 0);
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ExpectRefusal(status);
        // Exactly one line means that checking stops at the first failure. It is an ASSERT because
        // the lines below read element 0.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, 2u);
        // Only the text up to " : " is compared, since what follows is the system's. Including the
        // separator makes the whole message match, not just its beginning.
        EXPECT_TRUE(StartsWith(log.lines()[0].text, std::string(c.message) + " : "))
            << log.lines()[0].text;
    }
}

// The block size comes last here but second in CreateParams, so a new row must follow this order
// and not that of the call.
struct GeometryCase {
    const char* name;
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
    uint32_t block_size;
    const char* message;  // null: accepted
};

constexpr const char* kMaxMessage =
    "Maximum Virtual Disk Size: 64 TiB == 0x0000400000000000 bytes.";
constexpr const char* kMinMessage =
    "Minimum Virtual Disk Size:  3 MiB == 0x0000000000300000 bytes.";
constexpr const char* kLogicalMessage = "Logical sector size should be 512 or 4096 bytes";
constexpr const char* kPhysicalMessage = "Physical sector size should be 512 or 4096 bytes";
constexpr const char* kOrderMessage =
    "Physical sector size should be greater or equal to logical sector size";
constexpr const char* kBlockMessage = "Block size should be a power of two from 1 MiB to 256 MiB";
// The number is that of the rows with 3 MiB + 100: 3145728 + 100 = 3145828. A change to those rows
// must change this text as well.
constexpr const char* kWholeSectorsMessage =
    "The virtual disk size 3145828 is not a whole number of logical sectors of 512 bytes";
// 3145728 + 4608 = 3150336. The extra 4608 bytes are nine sectors of 512 but not a whole number of
// 4096, so only the larger sector size refuses it.
constexpr const char* kWhole4096Message =
    "The virtual disk size 3150336 is not a whole number of logical sectors of 4096 bytes";

// Both size limits are inclusive: the tables accept exactly these values and refuse one byte
// beyond them.
constexpr uint64_t k64TiB = 0x400000000000;
constexpr uint64_t k3MiB = 0x300000;
constexpr uint32_t k2MiB = 0x200000;

// The expected order is maximum, minimum, logical size, physical size, physical against logical,
// whole sectors, block size. Rows with an earlier fault and block size 0 show that the block check
// comes last. Among the block rows, 3 MiB is in range but no power of two, while 512 KiB and 512
// MiB are powers of two out of range.
const GeometryCase kGeometry[] = {
    {"64 TiB", k64TiB, 512, 512, k2MiB, nullptr},
    {"64 TiB + 1", k64TiB + 1, 512, 512, k2MiB, kMaxMessage},
    {"3 MiB", k3MiB, 512, 512, k2MiB, nullptr},
    {"3 MiB - 1", k3MiB - 1, 512, 512, k2MiB, kMinMessage},
    {"too large and bad sectors", UINT64_MAX, 1024, 2048, 0, kMaxMessage},
    {"too small and bad sectors", 4096, 1024, 2048, 0, kMinMessage},
    {"logical 1024", k3MiB, 1024, 4096, k2MiB, kLogicalMessage},
    {"logical 1024 and physical 2048", k3MiB, 1024, 2048, 0, kLogicalMessage},
    {"physical 2048", k3MiB, 512, 2048, 0, kPhysicalMessage},
    {"physical 8192", k3MiB, 4096, 8192, k2MiB, kPhysicalMessage},
    {"logical 4096 physical 512", k3MiB, 4096, 512, 0, kOrderMessage},
    {"logical 512 physical 4096", k3MiB, 512, 4096, k2MiB, nullptr},
    {"4096 and 4096", k3MiB, 4096, 4096, k2MiB, nullptr},
    {"3 MiB + 100, 512-byte sectors", k3MiB + 100, 512, 512, k2MiB, kWholeSectorsMessage},
    {"3 MiB + 100 and a bad block size", k3MiB + 100, 512, 512, 0, kWholeSectorsMessage},
    {"3 MiB + 4096 + 512, 4096-byte sectors", k3MiB + 4608, 4096, 4096, k2MiB, kWhole4096Message},
    {"3 MiB + 4096, 4096-byte sectors", k3MiB + 4096, 4096, 4096, k2MiB, nullptr},
    {"block 0", k3MiB, 512, 512, 0, kBlockMessage},
    {"block 3 MiB", k3MiB, 512, 512, 3 * 0x100000, kBlockMessage},
    {"block 512 KiB", k3MiB, 512, 512, 0x80000, kBlockMessage},
    {"block 512 MiB", k3MiB, 512, 512, 0x20000000, kBlockMessage},
    {"block 2 GiB", k3MiB, 512, 512, 0x80000000u, kBlockMessage},
    {"block 1 MiB", k3MiB, 512, 512, 0x100000, nullptr},
    {"block 256 MiB", k3MiB, 4096, 4096, 0x10000000, nullptr},
};

TEST(CreateGeometryTest, ChecksRunInOrderWithExactMessagesAndInclusiveLimits) {
    for (const GeometryCase& c : kGeometry) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        QvVhdxCreateParams params =
            CreateParams(kDynamic, c.block_size, c.virtual_disk_size, c.logical_sector_size,
                         c.physical_sector_size, log.sink());
        // Called directly, without ApplyEffectiveParameters, so the block size is judged exactly
        // as the row gives it.
        QvVhdxStatus status = qv::CheckCreateGeometry(params);
        if (!c.message) {
            EXPECT_EQ(status.code, 0);
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ExpectRefusal(status);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(StartsWith(log.lines()[0].text, std::string(c.message) + " : "))
            << log.lines()[0].text;
    }
}

// A fixed disk below 32 MiB gets 2 MiB blocks whatever was requested. The rows at 32 MiB - 1 and
// 32 MiB make the same 256 MiB request and differ only in that last byte.
TEST(CreateGeometryTest, EffectiveBlockSizeOfFixedAndDynamicDisks) {
    struct Case {
        uint32_t disk_type;
        uint64_t size;
        uint32_t requested;
        uint32_t expected;
    };
    const Case cases[] = {
        {kFixed, k3MiB, 0, k2MiB},                       // any request, even 0
        {kFixed, 32 * kCreateMiB - 1, 0x10000000, k2MiB},
        {kFixed, 32 * kCreateMiB, 0x10000000, 0x10000000},  // 32 MiB keeps the request
        {kFixed, 32 * kCreateMiB, 0, 0},                 // and so meets the block check
        {kDynamic, k3MiB, 0x100000, 0x100000},           // dynamic disks keep it at any size
        {kDynamic, k3MiB, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.disk_type << " " << c.size << " " << c.requested);
        EXPECT_EQ(qv::EffectiveBlockSize(c.disk_type, c.size, c.requested), c.expected);
    }
}

TEST(CreateGeometryTest, FixedVariableIsYesInAnyCaseAndNothingElse) {
    struct Case {
        std::optional<std::string> value;
        bool fixed;
    };
    // The near misses rule out trimming of spaces and matching by prefix in either direction: "ye"
    // and "yess" both fail.
    const Case cases[] = {
        {"yes", true},   {"YES", true},  {"Yes", true},   {"yEs", true},
        {"yes ", false}, {" yes", false}, {"ye", false},  {"yess", false},
        {"1", false},    {"true", false}, {"no", false},  {std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? "'" + *c.value + "'" : std::string("unset"));
        // The guard needs a name: an unnamed temporary would restore the variable at the end of
        // this statement, before the call below reads it. Being inside the loop, it also restores
        // the old value between rows.
        FixedVariable variable(c.value);
        EXPECT_EQ(qv::FixedOverrideRequested(), c.fixed);
    }
}

TEST(CreateGeometryTest, FixedVariableTurnsOnlyDynamicRequestsFixedAndIsReadEachTime) {
    // The 32 MiB block is valid, but the 8 MiB disk is below the limit for fixed disks. The
    // resulting block size thus tells which type it was worked out for: 2 MiB for fixed, 32 MiB
    // for dynamic.
    QvVhdxCreateParams dynamic = CreateParams(kDynamic, 0x2000000, 8 * kCreateMiB);
    QvVhdxCreateParams fixed = CreateParams(kFixed, 0x2000000, 8 * kCreateMiB);
    {
        FixedVariable variable(std::string("YES"));
        // ApplyEffectiveParameters changes the record in place, so it gets a copy and the dynamic
        // request can be used again below.
        QvVhdxCreateParams copy = dynamic;
        qv::ApplyEffectiveParameters(&copy);
        EXPECT_EQ(copy.disk_type, kFixed);
        // This holds only if the type is switched before the block size is worked out; in the
        // other order the 32 MiB request would survive.
        EXPECT_EQ(copy.block_size, k2MiB);  // now a small fixed disk
    }
    {
        // The same process has just seen "YES", so a remembered answer would turn this dynamic
        // request fixed.
        FixedVariable variable(std::string("no"));
        QvVhdxCreateParams copy = dynamic;
        qv::ApplyEffectiveParameters(&copy);
        EXPECT_EQ(copy.disk_type, kDynamic);
        EXPECT_EQ(copy.block_size, 0x2000000u);
        copy = fixed;
        qv::ApplyEffectiveParameters(&copy);
        // The variable works in one direction only: "no" does not make a fixed request dynamic.
        EXPECT_EQ(copy.disk_type, kFixed);
        EXPECT_EQ(copy.block_size, k2MiB);
    }
}

}  // namespace
