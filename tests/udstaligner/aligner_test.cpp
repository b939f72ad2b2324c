/*
 * Tests a layer that turns reads and writes of any offset, length and memory address into
 * transfers of whole 4096-byte units at aligned addresses, holding back at most one unit in a
 * buffer. A Rig joins an aligner to a recording file and to a model of the bytes callers must see;
 * steps built by W, R and F go through Rig::Run, which moves the model on only when a step
 * succeeds. Held bytes put the model ahead of the file, so the two are compared after a flush.
 * Tables fix exact transfers, a random run exercises the model, and other tests inject failures or
 * break preconditions.
 */
#include "udstaligner/aligner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "qvos_win/os_fault.h"
#include "support/recording_backend.h"
#include "udstaligner/aligner_internal.h"

namespace qv {
namespace {

using test::ReadOf;
using test::RecordingBackend;
using test::Transfer;
using test::TransferKind;
using test::WriteOf;

// The unit: file offsets, lengths and memory addresses of back-end transfers must all be multiples
// of it.
constexpr uint64_t kA = 4096;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kImageSize = 128 * kKiB;
constexpr uint8_t kGuardByte = 0xC5;

// Compares raw bytes, so everything in the record counts, including what follows the terminator in
// `file`.
bool SameRecord(const QvVhdxStatus& a, const QvVhdxStatus& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A back-end failure as the plain pair makes it, distinct in every field.
QvVhdxStatus InjectedFailure() {
    // The braces zero the record first; strcpy below writes only the name and its terminator, and
    // SameRecord would otherwise compare leftover bytes.
    QvVhdxStatus status{};
    status.code = -5;
    status.system_error = 5;
    status.has_system_error = 1;
    status.line = 4321;
    std::strcpy(status.file, "qvos_win");
    return status;
}

// Caller memory that starts `misalignment` bytes past a unit boundary, with
// guard bytes on both sides that must survive every call.
class CallerMemory {
public:
    // The three extra units pay for the step to the first boundary (at most kA - 1 bytes), a front
    // guard of one unit, and a rear guard that keeps 2 * kA minus that step, which is more than
    // one unit.
    CallerMemory(uint64_t length, uint64_t misalignment)
        : storage_(static_cast<size_t>(length + misalignment + 3 * kA), kGuardByte),
          length_(length) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
        // The outer remainder turns a full unit into 0 when the storage already starts on a
        // boundary. With a base 100 bytes past one, the step is 3996.
        const uint64_t to_boundary = (kA - base % kA) % kA;
        data_ = storage_.data() + to_boundary + kA + misalignment;
    }

    uint8_t* data() { return data_; }
    std::vector<uint8_t> bytes() const { return {data_, data_ + length_}; }
    // Copies length_ bytes whatever the vector's size, so `bytes` must hold at least that many.
    void Fill(const std::vector<uint8_t>& bytes) { std::memcpy(data_, bytes.data(), length_); }

    // Everything in storage_ outside [data_, data_ + length_) is guard, including the bytes
    // skipped to reach the boundary and the misalignment itself.
    bool GuardsIntact() const {
        for (const uint8_t* p = storage_.data(); p < data_; ++p)
            if (*p != kGuardByte) return false;
        for (const uint8_t* p = data_ + length_; p < storage_.data() + storage_.size(); ++p)
            if (*p != kGuardByte) return false;
        return true;
    }

private:
    std::vector<uint8_t> storage_;
    uint8_t* data_;
    uint64_t length_;
};

// One operation on the aligner as plain data, so that tables, the random run and the fault sweep
// can share Rig::Run. A flush uses the kind alone.
struct Step {
    enum Kind : uint8_t { kWrite, kRead, kFlush } kind;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t misalignment = 0;  // of the caller's memory
};

// Takes the file offset first, then the length: W(512, 512) covers bytes 512 to 1023 of the file,
// from memory that starts on a unit boundary unless a misalignment is given.
Step W(uint64_t offset, uint64_t length, uint64_t misalignment = 0) {
    return {Step::kWrite, offset, length, misalignment};
}
Step R(uint64_t offset, uint64_t length, uint64_t misalignment = 0) {
    return {Step::kRead, offset, length, misalignment};
}
Step F() { return {Step::kFlush}; }

// Used in failure traces. The length comes before the offset here, the reverse of W and R: W(4096,
// 8192, 16) prints as "write 8192@4096 memory+16".
std::string Describe(const Step& step) {
    if (step.kind == Step::kFlush) return "flush";
    return std::string(step.kind == Step::kWrite ? "write " : "read ") +
           std::to_string(step.length) + "@" + std::to_string(step.offset) + " memory+" +
           std::to_string(step.misalignment);
}

// An aligner over a recording file with a model of the file as its callers
// must see it: the image with the held bytes applied. Every write checks that
// the caller's memory comes back unchanged, every read checks its bytes, and
// every call checks the guards around the caller's memory.
class Rig {
public:
    explicit Rig(uint64_t image_size = kImageSize) : file(image_size), model(file.image()) {
        file.SetAlignment(kA, /*strict=*/true);
        AlignerInit(&aligner, kA, &RecordingBackend::WriteAt, &RecordingBackend::ReadAt,
                    file.context());
    }
    // Releasing drops held bytes without writing them, so a test that cares about them has to
    // flush before the rig goes away.
    ~Rig() { AlignerReleaseBuffer(&aligner); }
    // The aligner owns its buffer and keeps the context of this rig's file; a copy would release
    // the same buffer again and transfer to the other rig's file.
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Runs the step; `model_after` is the model as a success leaves it,
    // which becomes the model when the step succeeds.
    QvVhdxStatus Run(const Step& step) {
        // Reset for every step, so that after a failed read or flush model_after equals model, and
        // after a failed write it differs only by that write. The fault sweep relies on this.
        model_after = model;
        switch (step.kind) {
        case Step::kWrite: return Write(step);
        case Step::kRead: return Read(step);
        case Step::kFlush: return Flush();
        }
        return QvVhdxStatus{};
    }

    // The invariants every operation keeps. With `held_is_current`, the held
    // bytes are also those of the model (unknown after a failed write).
    void ExpectInvariants(bool held_is_current = true) const {
        // Held bytes are the file range [buffer_start, buffer_end): it starts on a unit boundary,
        // covers at most one unit, and may be a mere prefix of it. Equal ends mean that nothing is
        // held, and then the buffer may still be null.
        EXPECT_EQ(aligner.buffer_start % kA, 0u);
        ASSERT_LE(aligner.buffer_start, aligner.buffer_end);
        ASSERT_LE(aligner.buffer_end - aligner.buffer_start, kA);
        if (aligner.buffer_end == aligner.buffer_start) return;
        ASSERT_NE(aligner.buffer, nullptr);
        ASSERT_LE(aligner.buffer_end, model.size());
        // A failed write can leave bytes of the new data held although the model was not moved on,
        // so their contents can be compared only when the caller vouches for them.
        if (!held_is_current) return;
        EXPECT_TRUE(std::equal(aligner.buffer,
                               aligner.buffer + (aligner.buffer_end - aligner.buffer_start),
                               model.begin() + static_cast<ptrdiff_t>(aligner.buffer_start)))
            << "held bytes differ from the file's current bytes";
    }

    // Looks at what was recorded since the last ClearTransfers; a test that clears the record
    // takes the earlier transfers out of this check.
    void ExpectEveryTransferAligned() const {
        for (const Transfer& transfer : file.transfers()) {
            EXPECT_EQ(transfer.offset % kA, 0u) << ::testing::PrintToString(transfer);
            EXPECT_EQ(transfer.length % kA, 0u) << ::testing::PrintToString(transfer);
            EXPECT_TRUE(transfer.address_aligned) << ::testing::PrintToString(transfer);
        }
    }

    // Has to stay ahead of `model`: members are initialised in order of declaration, and the
    // constructor copies the model from this file's image.
    RecordingBackend file;
    UdstAligner aligner{};
    std::vector<uint8_t> model;
    std::vector<uint8_t> model_after;
    // A fixed seed makes failures repeatable. Successive writes draw from the same sequence, so
    // what a step writes depends on the writes before it.
    std::mt19937 content{7};

private:
    QvVhdxStatus Write(const Step& step) {
        std::vector<uint8_t> data(static_cast<size_t>(step.length));
        for (uint8_t& byte : data) byte = static_cast<uint8_t>(content());
        // Done before the call, so that the new bytes are known to the caller even when the write
        // fails. The range must lie inside the model, which is not grown.
        std::copy(data.begin(), data.end(),
                  model_after.begin() + static_cast<ptrdiff_t>(step.offset));
        CallerMemory memory(step.length, step.misalignment);
        memory.Fill(data);
        QvVhdxStatus status = AlignerWrite(&aligner, memory.data(), step.offset, step.length);
        EXPECT_TRUE(memory.GuardsIntact()) << "write reached outside the caller's memory";
        // Only a success promises the caller its bytes back: a failed write from misaligned memory
        // may leave them moved, as FailedBulkWriteLeavesCallersBytesMovedUp shows.
        if (status.code == 0) {
            EXPECT_EQ(memory.bytes(), data) << "caller's memory changed by a successful write";
            model = model_after;
        }
        return status;
    }

    QvVhdxStatus Read(const Step& step) {
        CallerMemory memory(step.length, step.misalignment);
        QvVhdxStatus status = AlignerRead(&aligner, memory.data(), step.offset, step.length);
        EXPECT_TRUE(memory.GuardsIntact()) << "read reached outside the caller's memory";
        if (status.code == 0) {
            // Held bytes are written back in the course of a read, so a successful one ends with
            // nothing held, even when it touched another unit.
            EXPECT_EQ(aligner.buffer_end, aligner.buffer_start) << "a read left bytes held";
            // Taken from the model and not from the file's image, since bytes still held before
            // the read were not in the file yet.
            std::vector<uint8_t> expected(
                model.begin() + static_cast<ptrdiff_t>(step.offset),
                model.begin() + static_cast<ptrdiff_t>(step.offset + step.length));
            EXPECT_TRUE(memory.bytes() == expected) << "read returned other bytes than the file's";
        }
        return status;
    }

    QvVhdxStatus Flush() {
        QvVhdxStatus status = AlignerFlush(&aligner);
        if (status.code == 0) {
            EXPECT_EQ(aligner.buffer_end, aligner.buffer_start);
            // With nothing held any more, file and model must agree byte for byte; before a flush
            // they may differ by the held range.
            EXPECT_TRUE(file.image() == model) << "the file after a flush differs from the model";
        }
        return status;
    }
};

// ---- what reaches the back-end -------------------------------------------------

struct TransferCase {
    const char* name;
    std::vector<Step> setup;  // run first; their transfers are not looked at
    std::vector<Step> steps;
    std::vector<Transfer> expected;
    uint64_t held_start;  // looked at only when something is held
    uint64_t held_length;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }

class AlignerTransfers : public ::testing::TestWithParam<TransferCase> {};

TEST_P(AlignerTransfers, IssuesExactlyTheseTransfers) {
    const TransferCase& c = GetParam();
    Rig rig;
    for (const Step& step : c.setup) ASSERT_EQ(rig.Run(step).code, 0) << Describe(step);
    // Setup steps only bring the aligner into its starting state; without this their transfers
    // would be counted with those of the steps under test.
    rig.file.ClearTransfers();
    for (const Step& step : c.steps) ASSERT_EQ(rig.Run(step).code, 0) << Describe(step);

    // Compares the sequence as well as the contents, so a write-back that moved behind a read
    // would fail here even with the same set of transfers.
    EXPECT_EQ(rig.file.transfers(), c.expected);
    EXPECT_EQ(rig.aligner.buffer_end - rig.aligner.buffer_start, c.held_length);
    if (c.held_length != 0) {
        EXPECT_EQ(rig.aligner.buffer_start, c.held_start);
    }
    rig.ExpectInvariants();
    // Whatever is held reaches the file with the next flush.
    ASSERT_EQ(rig.Run(F()).code, 0);
}

// Two rules explain most rows. A write that starts a unit or touches the held prefix needs no
// read, so W(0, 512) just holds 512 bytes; one that starts inside a unit reads it first, so W(512,
// 512) holds all 4096. W(2 KiB, 8 KiB) combines them: bytes 2048 to 10239 read and write unit 0,
// write unit 4096 whole, and leave 2 KiB held at 8192, unread. Other rows show when the held unit
// must be completed and written back.
const TransferCase kTransferCases[] = {
    {"PartialWriteReadsItsUnitAndHoldsIt", {}, {W(512, 512)}, {ReadOf(0, kA)}, 0, kA},
    {"ReadOfHeldUnitSeesNewBytesAndWritesIt", {W(512, 512)}, {R(0, kA)}, {WriteOf(0, kA)}, 0, 0},
    {"ContiguousSmallWritesMakeNoIo", {}, {W(0, 512), W(512, 512)}, {}, 0, 1024},
    {"FlushCompletesHeldPrefixFromFile",
     {W(0, 512), W(512, 512)},
     {F()},
     {ReadOf(0, kA), WriteOf(0, kA)},
     0,
     0},
    {"WriteAfterGapCompletesUnitFirst", {W(0, 512)}, {W(3 * kKiB, 512)}, {ReadOf(0, kA)}, 0, kA},
    {"OverwriteOfHeldBytesMakesNoIo", {W(0, 1024)}, {W(256, 512)}, {}, 0, 1024},
    {"AlignedUnitFromAlignedMemoryIsOneWrite", {}, {W(8192, kA)}, {WriteOf(8192, kA)}, 0, 0},
    {"TwoUnitsFromMisalignedMemory",
     {},
     {W(4096, 8192, 16)},
     {WriteOf(4096, kA), WriteOf(8192, kA)},
     0,
     0},
    {"UnitFromMisalignedMemoryGoesThroughBuffer", {}, {W(8192, kA, 100)}, {WriteOf(8192, kA)},
     0, 0},
    {"SixKibAtUnitWritesOneUnitHoldsTwoKibUnread",
     {},
     {W(4096, 6 * kKiB)},
     {WriteOf(4096, kA)},
     8192,
     2 * kKiB},
    {"HeldTailContinuedIntoNextUnitWithoutRead",
     {W(4096, 6 * kKiB)},
     {W(10 * kKiB, 4 * kKiB)},
     {WriteOf(8192, kA)},
     12288,
     2 * kKiB},
    {"MisalignedWriteAcrossUnits",
     {},
     {W(2 * kKiB, 8 * kKiB)},
     {ReadOf(0, kA), WriteOf(0, kA), WriteOf(4096, kA)},
     8192,
     2 * kKiB},
    {"WriteEndingOnUnitBoundaryHoldsNothing",
     {},
     {W(2 * kKiB, 6 * kKiB, 2 * kKiB)},
     {ReadOf(0, kA), WriteOf(0, kA), WriteOf(4096, kA)},
     0,
     0},
    {"WriteToOtherUnitWritesHeldOneBack",
     {W(0, 512)},
     {W(8192, 512)},
     {ReadOf(0, kA), WriteOf(0, kA)},
     8192,
     512},
    {"MisalignedWriteToOtherUnitWritesHeldOneBack",
     {W(0, 512)},
     {W(8192 + 100, 200)},
     {ReadOf(0, kA), WriteOf(0, kA), ReadOf(8192, kA)},
     8192,
     kA},
    {"FlushOfEmptyAlignerDoesNothing", {}, {F()}, {}, 0, 0},
    {"FlushOfWholeHeldUnitOnlyWrites", {W(512, 512)}, {F()}, {WriteOf(0, kA)}, 0, 0},
    {"SmallReadGoesThroughBuffer", {}, {R(10, 100)}, {ReadOf(0, kA)}, 0, 0},
    {"SectorReadInsideUnit", {}, {R(512, 512)}, {ReadOf(0, kA)}, 0, 0},
    {"ReadWithAlignedMiddleIsThreeReads",
     {},
     {R(2 * kKiB, 12 * kKiB, 2 * kKiB)},
     {ReadOf(0, kA), ReadOf(4096, 8192), ReadOf(12288, kA)},
     0,
     0},
    {"ReadWithMisalignedMiddleBouncesLastUnit",
     {},
     {R(2 * kKiB, 12 * kKiB)},
     {ReadOf(0, kA), ReadOf(4096, kA), ReadOf(8192, kA), ReadOf(12288, kA)},
     0,
     0},
    {"AlignedReadIntoAlignedMemoryIsOneRead", {}, {R(4096, 8192)}, {ReadOf(4096, 8192)}, 0, 0},
    {"AlignedUnitReadIntoMisalignedMemory", {}, {R(4096, kA, 100)}, {ReadOf(4096, kA)}, 0, 0},
    {"ReadAroundHeldUnitWritesItAndReadsTheRest",
     {W(4096 + 512, 512)},
     {R(0, 12 * kKiB)},
     {WriteOf(4096, kA), ReadOf(0, kA), ReadOf(8192, kA)},
     0,
     0},
    {"ReadPastHeldPrefixFillsFirst",
     {W(4096, 512)},
     {R(4096 + 256, 1024)},
     {ReadOf(4096, kA), WriteOf(4096, kA)},
     0,
     0},
    {"ReadInsideHeldPrefixNeedsNoFillBeforeFlush",
     {W(4096, 1024)},
     {R(4096 + 100, 200)},
     {ReadOf(4096, kA), WriteOf(4096, kA)},
     0,
     0},
    {"ReadElsewhereWritesHeldUnitBackFirst",
     {W(0, 512)},
     {R(8192, 512)},
     {ReadOf(0, kA), WriteOf(0, kA), ReadOf(8192, kA)},
     0,
     0},
};

INSTANTIATE_TEST_SUITE_P(EdgeCases, AlignerTransfers, ::testing::ValuesIn(kTransferCases),
                         [](const ::testing::TestParamInfo<TransferCase>& info) {
                             // The name becomes part of the test's name, so rows need distinct
                             // names made of letters and digits.
                             return std::string(info.param.name);
                         });

// The bulk of a write from misaligned memory is written from the first aligned
// address inside the caller's memory, the last unit from the aligner's buffer.
TEST(AlignerBounce, BulkWriteUsesCallersMemoryMovedUp) {
    Rig rig;
    // The memory starts 16 bytes past a boundary, so its first aligned address is 4080 bytes in,
    // and only two whole units fit from there to its end.
    CallerMemory memory(3 * kA, 16);
    std::vector<uint8_t> data(3 * kA);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    memory.Fill(data);

    ASSERT_EQ(AlignerWrite(&rig.aligner, memory.data(), 4096, 3 * kA).code, 0);

    // Measured from the boundary, the data lies at 16 to 12303. Moving its first two units up to
    // 4096 to 12287 covers 4080 bytes of the third unit, which starts at 8208, so the third has to
    // be in the aligner's buffer before the move.
    const std::vector<Transfer> expected = {WriteOf(4096, 2 * kA), WriteOf(12288, kA)};
    ASSERT_EQ(rig.file.transfers(), expected);
    EXPECT_EQ(rig.file.addresses()[0], memory.data() + (kA - 16));
    EXPECT_EQ(rig.file.addresses()[1], rig.aligner.buffer);
    // The move has to be undone before a successful write returns; the caller sees its bytes in
    // their old places.
    EXPECT_EQ(memory.bytes(), data);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.file.image().begin() + 4096));
    EXPECT_EQ(rig.aligner.buffer_end, rig.aligner.buffer_start);
}

// The mirror image of the bulk write: two units are read straight into the aligned part of the
// caller's memory and then moved down 4080 bytes to its start. That part overlaps the place of the
// last unit, so the last unit's bytes can be put there only after the move.
TEST(AlignerBounce, BulkReadUsesCallersMemoryMovedDown) {
    Rig rig;
    CallerMemory memory(3 * kA, 16);
    ASSERT_EQ(AlignerRead(&rig.aligner, memory.data(), 4096, 3 * kA).code, 0);

    const std::vector<Transfer> expected = {ReadOf(4096, 2 * kA), ReadOf(12288, kA)};
    ASSERT_EQ(rig.file.transfers(), expected);
    EXPECT_EQ(rig.file.addresses()[0], memory.data() + (kA - 16));
    EXPECT_TRUE(std::equal(rig.file.image().begin() + 4096, rig.file.image().begin() + 16384,
                           memory.bytes().begin()));
    EXPECT_TRUE(memory.GuardsIntact());
}

// ---- the whole model -----------------------------------------------------------

TEST(AlignerModel, RandomOperationsBehaveAsAPlainFile) {
    // Runs a mixed sequence on one rig. Run checks what each read returns and compares the file at
    // each flush, so an error is caught at or soon after the operation that caused it.
    Rig rig;
    std::mt19937_64 random(0x5eed2024u);
    // Gives a value from 0 to bound - 1; bound must not be 0.
    auto below = [&](uint64_t bound) { return random() % bound; };

    // Stops at the first failure of any kind, including the non-fatal ones inside Rig, so the log
    // ends at the operation that went wrong.
    for (int i = 0; i < 6000 && !::testing::Test::HasFailure(); ++i) {
        Step step;
        const uint64_t what = below(100);
        // Of 100 values, 0 to 7 flush, 8 to 53 write and 54 to 99 read: 8 percent flushes and 46
        // percent each of the others.
        if (what < 8) {
            step = F();
        } else {
            uint64_t length;
            if (below(2) == 0)
                length = 512 * (1 + below(40));  // whole sectors, up to 20 KiB
            else
                length = 1 + below(below(4) == 0 ? 20000 : 1500);
            // The + 1 lets a range end on the file's last byte. Lengths stay at or below 20480,
            // far under the image size, so the subtraction cannot wrap, and rounding the offset
            // down afterwards keeps the range inside.
            uint64_t offset = below(kImageSize - length + 1);
            if (below(2) == 0) offset -= offset % 512;
            uint64_t misalignment;
            // Equal shares of aligned memory, memory at a multiple of 512 from 0 to 3584, and
            // memory at any byte of a unit, so direct transfers and bounces both occur.
            switch (below(3)) {
            case 0: misalignment = 0; break;
            case 1: misalignment = 512 * below(8); break;
            default: misalignment = below(kA); break;
            }
            step = what < 54 ? W(offset, length, misalignment) : R(offset, length, misalignment);
        }
        SCOPED_TRACE("operation " + std::to_string(i) + ": " + Describe(step));
        ASSERT_EQ(rig.Run(step).code, 0);
        rig.ExpectInvariants();
    }
    ASSERT_EQ(rig.Run(F()).code, 0);
    EXPECT_TRUE(rig.file.image() == rig.model);
    rig.ExpectEveryTransferAligned();
}

// ---- failures ------------------------------------------------------------------

// A held prefix that cannot be completed (the fill's read fails) stays held,
// and nothing is written.
TEST(AlignerFailure, FailedFillKeepsHeldRange) {
    Rig rig;
    // Makes no transfer and holds 512 bytes of unit 0. The flush must read the unit to supply the
    // other 3584, and that read is the one that fails.
    ASSERT_EQ(rig.Run(W(0, 512)).code, 0);
    rig.file.FailNth(TransferKind::kRead, 1, InjectedFailure());

    EXPECT_TRUE(SameRecord(rig.Run(F()), InjectedFailure()));
    EXPECT_EQ(rig.aligner.buffer_start, 0u);
    EXPECT_EQ(rig.aligner.buffer_end, 512u);
    rig.ExpectInvariants();
    EXPECT_EQ(rig.file.writes(), 0u);

    // The injected failure fires once, so the same flush now completes the prefix and writes it.
    ASSERT_EQ(rig.Run(F()).code, 0);  // the flush compares the file with the model
}

// A failed flush keeps the held bytes, and a later flush writes them.
TEST(AlignerFailure, FailedFlushWriteKeepsHeldBytesForLaterFlush) {
    Rig rig;
    // Starting inside the unit, this write reads the rest from the file, so a whole unit is held.
    // The flush then needs no read, and its only transfer is the write that fails.
    ASSERT_EQ(rig.Run(W(512, 512)).code, 0);
    rig.file.FailNth(TransferKind::kWrite, 1, InjectedFailure());

    EXPECT_TRUE(SameRecord(rig.Run(F()), InjectedFailure()));
    EXPECT_EQ(rig.aligner.buffer_end - rig.aligner.buffer_start, kA);
    rig.ExpectInvariants();
    rig.file.ClearTransfers();

    ASSERT_EQ(rig.Run(F()).code, 0);
    // The retry is a single write: the buffer stayed complete, so nothing is read again.
    EXPECT_EQ(rig.file.transfers(), std::vector<Transfer>{WriteOf(0, kA)});
}

// A failed bulk write leaves the caller's first bytes moved up to the first
// aligned address inside its memory; the last unit is held and written later.
TEST(AlignerFailure, FailedBulkWriteLeavesCallersBytesMovedUp) {
    Rig rig;
    constexpr uint64_t kMisalignment = 16;
    // Of the two units, only one fits between the first aligned address in the memory and its end;
    // the other goes through the buffer.
    constexpr uint64_t kBulk = kA;
    CallerMemory memory(2 * kA, kMisalignment);
    std::vector<uint8_t> data(2 * kA);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    memory.Fill(data);
    rig.file.FailNth(TransferKind::kWrite, 1, InjectedFailure());

    // Calls the aligner directly because the caller's memory has to be looked at after the
    // failure, and Rig::Run keeps it to itself.
    EXPECT_TRUE(SameRecord(AlignerWrite(&rig.aligner, memory.data(), 4096, 2 * kA),
                           InjectedFailure()));
    const std::vector<uint8_t> after = memory.bytes();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + kBulk,
                           after.begin() + (kA - kMisalignment)));
    EXPECT_TRUE(memory.GuardsIntact());
    // The second unit, at 8192 to 12287, was put in the buffer before the failing write and is
    // still held, although the call reported an error.
    EXPECT_EQ(rig.aligner.buffer_start, 8192u);
    EXPECT_EQ(rig.aligner.buffer_end, 12288u);

    // Not rig.Run(F()): the model never received these bytes, so its comparison with the file
    // would fail. Only the held unit arrives; the first unit at 4096 was never written.
    ASSERT_EQ(AlignerFlush(&rig.aligner).code, 0);
    EXPECT_TRUE(std::equal(data.begin() + kBulk, data.end(), rig.file.image().begin() + 8192));
}

// A scenario that takes every path: held prefixes, gaps, bounces, overlapping
// reads, fills that merge.
const Step kScenario[] = {
    W(512, 512),          W(3 * kKiB, 512),       R(0, 8 * kKiB, 16),
    W(4096 + 100, 9000, 16), W(0, 512),           F(),
    W(20 * kKiB, 600, 7), R(2 * kKiB, 12 * kKiB), W(16 * kKiB, 12 * kKiB),
    W(32 * kKiB + 7, 5000, 3), R(30 * kKiB, 8 * kKiB, 5), W(36 * kKiB, 100),
    R(36 * kKiB + 50, 10), F(),
};

enum class Fault { kRead, kWrite, kAllocate };

class AlignerFaultSweep : public ::testing::TestWithParam<Fault> {};

// Fails the n-th read, write or allocation for n = 1, 2, ... until no fault
// fires. The failing operation returns the back-end's record unchanged (or
// -8 from the aligner), the invariants hold, a flush afterwards leaves only old
// or new bytes in the file, and the rest of the scenario works as usual.
TEST_P(AlignerFaultSweep, FailureAtEveryPointLeavesAConsistentAligner) {
    const Fault fault = GetParam();
    // Each round starts with a fresh rig and puts the fault one call later. The scenario makes a
    // finite number of calls, so some round passes without a fault and ends the loop.
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("fault at call " + std::to_string(nth));
        Rig rig;
        if (fault == Fault::kRead) rig.file.FailNth(TransferKind::kRead, nth, InjectedFailure());
        if (fault == Fault::kWrite) rig.file.FailNth(TransferKind::kWrite, nth, InjectedFailure());
        if (fault == Fault::kAllocate) OsFaultArm({OsCallKind::kAllocate, nth, 8, false});

        bool fired = false;
        for (const Step& step : kScenario) {
            SCOPED_TRACE(Describe(step));
            const QvVhdxStatus status = rig.Run(step);
            if (status.code == 0) {
                rig.ExpectInvariants();
                continue;
            }
            // One fault is injected per round, so a second failing step means that the first left
            // the aligner unable to carry on.
            ASSERT_FALSE(fired) << "a second failure: " << status.code;
            fired = true;
            if (fault == Fault::kAllocate) {
                // Disarmed before the flush below, which may have to allocate too.
                OsFaultDisarm();
                EXPECT_EQ(status.code, -8);
                EXPECT_EQ(status.has_system_error, 0u);
                EXPECT_STREQ(status.file, "udstaligner");
            } else {
                EXPECT_TRUE(SameRecord(status, InjectedFailure())) << status.code;
            }
            // After a failed write the held bytes may be new data that the model lacks, so only
            // the range and the buffer are checked.
            rig.ExpectInvariants(/*held_is_current=*/false);
            // An ASSERT inside ExpectInvariants leaves only that function; this line stops the
            // test itself.
            ASSERT_FALSE(::testing::Test::HasFailure());

            // Write out what is held; every byte must be the old or the new.
            const std::vector<uint8_t> before = rig.model;
            const std::vector<uint8_t> after = rig.model_after;
            // Calls the aligner directly, since rig.Run(F()) would expect the file to equal the
            // old model, while after a failed write it may hold some of the new bytes.
            ASSERT_EQ(AlignerFlush(&rig.aligner).code, 0);
            const std::vector<uint8_t>& image = rig.file.image();
            ASSERT_EQ(image.size(), before.size());
            for (size_t i = 0; i < image.size(); ++i)
                ASSERT_TRUE(image[i] == before[i] || image[i] == after[i]) << "byte " << i;
            // The file may now be a mixture of old and new bytes. Taking it as the model gives the
            // remaining steps a correct base to be compared with.
            rig.model = image;
        }
        // In the last round the armed call was never reached, so the fault is still pending and
        // would otherwise outlive this test.
        OsFaultDisarm();
        rig.ExpectEveryTransferAligned();
        if (!fired) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AlignerFaultSweep,
                         ::testing::Values(Fault::kRead, Fault::kWrite, Fault::kAllocate),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             switch (info.param) {
                             case Fault::kRead: return std::string("Read");
                             case Fault::kWrite: return std::string("Write");
                             case Fault::kAllocate: return std::string("Allocate");
                             }
                             return std::string();
                         });

// The held range after the failure is given in file bytes; its start is compared only when the
// length is not 0.
struct AllocationCase {
    const char* name;
    std::vector<Step> setup;
    Step step;
    uint64_t held_start_after;
    uint64_t held_length_after;
};

void PrintTo(const AllocationCase& c, std::ostream* out) { *out << c.name; }

class AlignerAllocationFailure : public ::testing::TestWithParam<AllocationCase> {};

// The aligner's own failure: -8 with no system error, from "udstaligner", and
// no transfer reaches the file.
TEST_P(AlignerAllocationFailure, IsMinus8FromTheAligner) {
    const AllocationCase& c = GetParam();
    Rig rig;
    for (const Step& step : c.setup) ASSERT_EQ(rig.Run(step).code, 0);
    rig.file.ClearTransfers();

    // Armed after the setup, so the first allocation counted is one made by the step itself.
    OsFaultArm({OsCallKind::kAllocate, 1, 8, false});
    const QvVhdxStatus status = rig.Run(c.step);
    // Read before disarming. It shows that the step really allocates; without it a row whose step
    // needs no memory would not be told apart from one that ignored the fault.
    const bool fired = OsFaultFired();
    OsFaultDisarm();

    EXPECT_TRUE(fired);
    EXPECT_EQ(status.code, -8);
    EXPECT_EQ(status.system_error, 0u);
    EXPECT_EQ(status.has_system_error, 0u);
    EXPECT_STREQ(status.file, "udstaligner");
    EXPECT_NE(status.line, 0u);
    // Memory is obtained before the first transfer, so a failed allocation leaves the file as it
    // was.
    EXPECT_TRUE(rig.file.transfers().empty());
    EXPECT_EQ(rig.aligner.buffer_end - rig.aligner.buffer_start, c.held_length_after);
    if (c.held_length_after != 0) {
        EXPECT_EQ(rig.aligner.buffer_start, c.held_start_after);
    }
    // The strict form applies: the failed step left the model alone, and what is still held came
    // from an earlier success.
    rig.ExpectInvariants();
}

// The first four rows start without a buffer, so its own allocation fails and nothing is held. In
// the last row W(0, 512) has already allocated it; what fails is the extra unit into which the
// flush reads the file's bytes for merging, and the 512 held bytes stay.
const AllocationCase kAllocationCases[] = {
    {"BufferForAHeldTail", {}, W(0, 512), 0, 0},
    {"BufferForAFill", {}, W(512, 512), 0, 0},
    {"BufferForASmallRead", {}, R(10, 100), 0, 0},
    {"BufferForTheLastUnitOfABounce", {}, W(0, 2 * kA, 1), 0, 0},
    {"TemporaryUnitOfAMergingFlush", {W(0, 512)}, F(), 0, 512},
};

INSTANTIATE_TEST_SUITE_P(Cases, AlignerAllocationFailure, ::testing::ValuesIn(kAllocationCases),
                         [](const ::testing::TestParamInfo<AllocationCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- broken preconditions ------------------------------------------------------

std::string CapturedAround(const std::function<void()>& call) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one capture of standard error at a time, so the call must not start
    // another.
    call();
    return ::testing::internal::GetCapturedStderr();
}

struct InitCase {
    uint64_t alignment;
    const char* printed;
};

void PrintTo(const InitCase& c, std::ostream* out) { *out << "alignment " << c.alignment; }

class AlignerInitAssertions : public ::testing::TestWithParam<InitCase> {};

TEST_P(AlignerInitAssertions, PrintsAndGoesOn) {
    UdstAligner aligner{};
    // A leftover value, so that the 0 expected at the end can only come from AlignerInit.
    aligner.buffer_end = 99;
    RecordingBackend file;
    QvVhdxStatus status{};
    const std::string printed = CapturedAround([&] {
        status = AlignerInit(&aligner, GetParam().alignment, &RecordingBackend::WriteAt,
                             &RecordingBackend::ReadAt, file.context());
    });
    EXPECT_EQ(printed, GetParam().printed);
    // A bad alignment is printed and stored but does not fail the set-up; the transfers refuse
    // later, as the next test shows.
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(aligner.alignment, GetParam().alignment);
    EXPECT_EQ(aligner.write_fn, &RecordingBackend::WriteAt);
    EXPECT_EQ(aligner.read_fn, &RecordingBackend::ReadAt);
    EXPECT_EQ(aligner.context, file.context());
    EXPECT_EQ(aligner.buffer, nullptr);
    EXPECT_EQ(aligner.buffer_start, 0u);
    EXPECT_EQ(aligner.buffer_end, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Alignments, AlignerInitAssertions,
    ::testing::Values(InitCase{0, "ASSERT: Zero alignment!\nASSERT: Alignment is not a power of 2!\n"},
                      InitCase{6 * kKiB, "ASSERT: Alignment is not a power of 2!\n"},
                      InitCase{512, ""}, InitCase{4096, ""}, InitCase{65536, ""}));

// An aligner set up with an unusable alignment moves nothing.
TEST(AlignerPreconditions, UnusableAlignmentRefusesTransfers) {
    RecordingBackend file(kImageSize);
    UdstAligner aligner{};
    // The assertion line of the set-up is expected here and captured only to keep it out of the
    // test's output.
    CapturedAround([&] {
        AlignerInit(&aligner, 6 * kKiB, &RecordingBackend::WriteAt, &RecordingBackend::ReadAt,
                    file.context());
    });
    uint8_t bytes[512] = {};
    QvVhdxStatus status{};
    EXPECT_EQ(CapturedAround([&] { status = AlignerWrite(&aligner, bytes, 0, 512); }),
              "ASSERT: Bad aligner object!\n");
    EXPECT_EQ(status.code, -87);
    EXPECT_EQ(CapturedAround([&] { status = AlignerRead(&aligner, bytes, 0, 512); }),
              "ASSERT: Bad aligner object!\n");
    EXPECT_EQ(status.code, -87);
    EXPECT_TRUE(file.transfers().empty());
    EXPECT_EQ(aligner.buffer, nullptr);
}

// The call gets a fresh rig, which it may bring into a state of its own before it breaks the rule.
struct PreconditionCase {
    const char* name;
    std::function<QvVhdxStatus(Rig&)> call;
    const char* printed;
    int32_t code;
};

void PrintTo(const PreconditionCase& c, std::ostream* out) { *out << c.name; }

class AlignerPreconditionCases : public ::testing::TestWithParam<PreconditionCase> {};

// Broken preconditions print their line; those that would reach outside memory
// end the call with -87 from the aligner and no effect, the others go on.
TEST_P(AlignerPreconditionCases, PrintAndRefuseOrGoOn) {
    const PreconditionCase& c = GetParam();
    Rig rig;
    QvVhdxStatus status{};
    const std::string printed = CapturedAround([&] { status = c.call(rig); });
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(status.code, c.code);
    if (c.code == -87) {
        EXPECT_STREQ(status.file, "udstaligner");
        EXPECT_TRUE(rig.file.transfers().empty());
    }
    // Comparable without a flush because these calls bypass Rig::Run: the model still is the
    // initial image, so the file must be untouched, even where a call left bytes held.
    EXPECT_TRUE(rig.file.image() == rig.model);
}

// Has static storage, so the lambdas below can use it without a capture; the read cases name it as
// their destination too.
uint8_t g_source[2 * 4096];

// The checks of one call do not stop at the first broken rule, so a null aligner, null memory and
// zero length print three lines. A zero length alone goes on and returns 0. The range at 2^63
// exceeds what a signed 64-bit file offset can express and is refused without an assertion line.
const PreconditionCase kPreconditionCases[] = {
    {"ReadNullBuffer", [](Rig& rig) { return AlignerRead(&rig.aligner, nullptr, 0, 512); },
     "ASSERT: Called with null buffer!\n", -87},
    {"WriteNullBuffer", [](Rig& rig) { return AlignerWrite(&rig.aligner, nullptr, 0, 512); },
     "ASSERT: Called with null buffer!\n", -87},
    {"ReadNullAligner", [](Rig&) { return AlignerRead(nullptr, g_source, 0, 512); },
     "ASSERT: Bad aligner object!\n", -87},
    {"WriteNullAligner", [](Rig&) { return AlignerWrite(nullptr, g_source, 0, 512); },
     "ASSERT: Bad aligner object!\n", -87},
    {"FlushNullAligner", [](Rig&) { return AlignerFlush(nullptr); },
     "ASSERT: Bad aligner object!\n", -87},
    {"ReadEverythingWrong", [](Rig&) { return AlignerRead(nullptr, nullptr, 0, 0); },
     "ASSERT: Bad aligner object!\nASSERT: Called with null buffer!\n"
     "ASSERT: Called with zero length!\n",
     -87},
    {"WriteZeroLengthAtUnitDoesNothing",
     [](Rig& rig) { return AlignerWrite(&rig.aligner, g_source, 4096, 0); },
     "ASSERT: Called with zero length!\n", 0},
    {"RangeBeyondFileSpace",
     [](Rig& rig) { return AlignerRead(&rig.aligner, g_source, uint64_t{1} << 63, 512); }, "",
     -87},
    {"CopyOutOfRange",
     [](Rig& rig) {
         // Holds 512 bytes first, so that the refused copy has something to damage. 4000 + 200 =
         // 4200 runs past the 4096-byte unit, and the held length must stay 512.
         QvVhdxStatus status = AlignerCopyIn(&rig.aligner, 0, g_source, 512);
         if (status.code != 0) return status;
         status = AlignerCopyIn(&rig.aligner, 4000, g_source, 200);
         EXPECT_EQ(rig.aligner.buffer_end, 512u);
         return status;
     },
     "ASSERT: Copy is out of range!\n", -87},
    {"CopyToMiddleOfUnallocatedBuffer",
     [](Rig& rig) {
         // With nothing held, a copy to position 512 would leave the 512 bytes before it without
         // contents, so it is refused before a buffer is allocated.
         QvVhdxStatus status = AlignerCopyIn(&rig.aligner, 512, g_source, 100);
         EXPECT_EQ(rig.aligner.buffer, nullptr);
         EXPECT_EQ(rig.aligner.buffer_end, 0u);
         return status;
     },
     "ASSERT: Copy to the middle of unallocated buffer!\n", -87},
    {"CopyOfNothing",
     [](Rig& rig) { return AlignerCopyIn(&rig.aligner, 0, g_source, 0); },
     "ASSERT: Zero length to copy!\n", 0},
    {"TransferOfLessThanAUnit",
     [](Rig& rig) {
         // Breaks the rules twice, with an address one byte off and a length of 0, yet prints one
         // line.
         return AlignerTransferUnits(&rig.aligner, AlignerDirection::kReading, g_source + 1, 0,
                                     0);
     },
     "ASSERT: Called with unaligned range!\n", -87},
    {"ReversedReadRange",
     [](Rig& rig) { return AlignerReadRange(&rig.aligner, g_source, 100, 50); },
     "ASSERT: Input range is empty!\nASSERT: Range is not small!\n", -87},
};

INSTANTIATE_TEST_SUITE_P(Cases, AlignerPreconditionCases, ::testing::ValuesIn(kPreconditionCases),
                         [](const ::testing::TestParamInfo<PreconditionCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(AlignerRelease, FreesBufferAndDropsHeldBytes) {
    Rig rig;
    ASSERT_EQ(rig.Run(W(0, 512)).code, 0);
    ASSERT_NE(rig.aligner.buffer, nullptr);
    AlignerReleaseBuffer(&rig.aligner);
    EXPECT_EQ(rig.aligner.buffer, nullptr);
    EXPECT_EQ(rig.aligner.buffer_end, rig.aligner.buffer_start);
    rig.file.ClearTransfers();
    // Calls the aligner directly: the rig's model still has the 512 dropped bytes, so rig.Run(F())
    // would find the file different. No transfer means that they are lost, so a caller who wants
    // them must flush before releasing.
    EXPECT_EQ(AlignerFlush(&rig.aligner).code, 0);
    EXPECT_TRUE(rig.file.transfers().empty());
    AlignerReleaseBuffer(nullptr);
}

}  // namespace
}  // namespace qv
