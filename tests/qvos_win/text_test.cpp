/*
 * Checks the conversions between UTF-16, UTF-8, hexadecimal pairs and GUID text, down to the bytes
 * written and the last error left behind. The converters work in two steps: a call with
 * destination size 0 returns the needed size, and a second call writes. A return of 0 can mean
 * empty input or failure, so tests store a stale last error before a call and read it afterwards.
 * Destinations are filled with a known value to expose stray writes. The allocating wrappers are
 * checked on top of the converters, also with an allocation that fails.
 */
#include "qvos_win/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"

namespace qv {
namespace {

// A value no converter ever stores, so a test can tell "set to 0" from "left".
constexpr uint32_t kStaleError = 0xBEEF;
// Marks memory that a call must leave alone. This byte does not occur in the expected texts, so a
// place that was overwritten cannot pass for an untouched one. kUnitFill is the same byte twice.
constexpr char kByteFill = '\x5A';
constexpr char16_t kUnitFill = 0x5A5A;

// The wrappers return blocks that must be released with free, while a plain unique_ptr would use
// delete.
struct FreeDeleter {
    void operator()(void* memory) const { free(memory); }
};
using Utf8Text = std::unique_ptr<char, FreeDeleter>;
using Utf16Text = std::unique_ptr<char16_t, FreeDeleter>;

std::string Hex(const std::string& bytes) {
    std::string out;
    // ByteToHexPair writes two characters and no terminator, so the third, zeroed here, ends the
    // text for the append below.
    char pair[3] = {};
    for (unsigned char c : bytes) {
        ByteToHexPair(c, pair);
        if (!out.empty()) out += ' ';
        out += pair;
    }
    return out;
}

std::string Hex(const std::u16string& units) {
    std::string out;
    char pair[3] = {};
    for (char16_t u : units) {
        if (!out.empty()) out += ' ';
        // The high byte goes first, so the unit 0x20AC reads "20AC" whatever the byte order of the
        // machine.
        ByteToHexPair(static_cast<uint8_t>(u >> 8), pair);
        out += pair;
        ByteToHexPair(static_cast<uint8_t>(u), pair);
        out += pair;
    }
    return out;
}

// Runs both directions of a pair that must convert exactly, with a size
// query first and a destination of exactly the needed size inside a larger
// filled buffer, so any byte written past the size shows.
void ExpectConvertsBothWays(const std::u16string& utf16, const std::string& utf8) {
    SCOPED_TRACE("UTF-16 " + Hex(utf16) + " / UTF-8 " + Hex(utf8));

    std::vector<char> bytes(utf8.size() + 4, kByteFill);
    OsSetLastError(kStaleError);
    // The pointer is valid and the size is 0, which shows that the size alone makes this a query.
    // The buffer must come out unchanged.
    EXPECT_EQ(Utf16ToUtf8(utf16.data(), utf16.size(), bytes.data(), 0), utf8.size());
    EXPECT_EQ(OsGetLastError(), kErrorSuccess);
    EXPECT_EQ(bytes, std::vector<char>(utf8.size() + 4, kByteFill)) << "size query wrote";

    // The stale value is stored again before each call, because the call before it has already set
    // the last error to 0. Success must clear it, not just leave it.
    OsSetLastError(kStaleError);
    // The size given is exactly the needed one, so a converter that wanted room for a terminator
    // would fail here. The four filled bytes behind it catch one that writes a terminator anyway.
    ASSERT_EQ(Utf16ToUtf8(utf16.data(), utf16.size(), bytes.data(), utf8.size()), utf8.size());
    EXPECT_EQ(OsGetLastError(), kErrorSuccess);
    EXPECT_EQ(std::string(bytes.data(), utf8.size()), utf8);
    for (size_t i = utf8.size(); i < bytes.size(); ++i) EXPECT_EQ(bytes[i], kByteFill) << i;

    // The same two steps in the other direction, with sizes counted in 16-bit units and not in
    // bytes.
    std::vector<char16_t> units(utf16.size() + 4, kUnitFill);
    OsSetLastError(kStaleError);
    EXPECT_EQ(Utf8ToUtf16(utf8.data(), utf8.size(), units.data(), 0), utf16.size());
    EXPECT_EQ(OsGetLastError(), kErrorSuccess);
    EXPECT_EQ(units, std::vector<char16_t>(utf16.size() + 4, kUnitFill)) << "size query wrote";

    OsSetLastError(kStaleError);
    ASSERT_EQ(Utf8ToUtf16(utf8.data(), utf8.size(), units.data(), utf16.size()), utf16.size());
    EXPECT_EQ(OsGetLastError(), kErrorSuccess);
    EXPECT_EQ(std::u16string(units.data(), utf16.size()), utf16);
    for (size_t i = utf16.size(); i < units.size(); ++i) EXPECT_EQ(units[i], kUnitFill) << i;
}

// ---- converters: sizes and forms ----------------------------------------

TEST(TextConvert, EachEncodedLengthAndItsBoundaries) {
    // The encoded length changes between U+007F and U+0080, U+07FF and U+0800, and U+FFFF and
    // U+10000. At the last step UTF-16 also goes from one unit to two. U+D7FF and U+E000 are the
    // neighbours of the surrogate range. The zero character is built with a count, since a literal
    // "\0" would give an empty string.
    static const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {u"A", "A"},
        {u"\u00E9", "\xC3\xA9"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        // Where each form begins and ends.
        {std::u16string(1, u'\0'), std::string(1, '\0')},
        {u"\u007F", "\x7F"},
        {u"\u0080", "\xC2\x80"},
        {u"\u07FF", "\xDF\xBF"},
        {u"\u0800", "\xE0\xA0\x80"},
        {u"\uD7FF", "\xED\x9F\xBF"},
        {u"\uE000", "\xEE\x80\x80"},
        {u"\uFFFF", "\xEF\xBF\xBF"},
        {u"\U00010000", "\xF0\x90\x80\x80"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) ExpectConvertsBothWays(c.utf16, c.utf8);
}

TEST(TextConvert, LoneLowSurrogateIsEncodedAsThreeBytes) {
    // The unit goes through the ordinary three-byte form: 0xDC00 splits into D, 30 and 00 in
    // hexadecimal, which gives ED B0 80. These rows cannot use ExpectConvertsBothWays, because
    // Utf8ToUtf16 refuses an encoded surrogate such as ED BF BF.
    static const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {std::u16string{0xDC00}, "\xED\xB0\x80"},
        {std::u16string{0xDFFF}, "\xED\xBF\xBF"},
        {std::u16string{u'a', 0xDC00, u'b'}, "a\xED\xB0\x80" "b"},
        // A low surrogate before a high one is not a pair.
        {std::u16string{0xDC00, 0xD83D, 0xDE00}, "\xED\xB0\x80\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.utf16));
        std::vector<char> bytes(c.utf8.size() + 2, kByteFill);
        OsSetLastError(kStaleError);
        EXPECT_EQ(Utf16ToUtf8(c.utf16.data(), c.utf16.size(), nullptr, 0), c.utf8.size());
        ASSERT_EQ(Utf16ToUtf8(c.utf16.data(), c.utf16.size(), bytes.data(), c.utf8.size()),
                  c.utf8.size());
        EXPECT_EQ(OsGetLastError(), kErrorSuccess);
        EXPECT_EQ(std::string(bytes.data(), c.utf8.size()), c.utf8);
        EXPECT_EQ(bytes[c.utf8.size()], kByteFill);
    }
}

TEST(TextConvert, UnpairedHighSurrogateFailsWithoutWriting) {
    // A high surrogate needs a low one directly behind it. It fails at the end of the input,
    // before an ordinary character and before another high one. In D83D D83D DE00 the last two
    // units form a pair, but the first is still alone.
    static const std::u16string cases[] = {
        {0xD800},
        {u'A', 0xDBFF},
        {0xD83D, u'A'},
        {0xD83D, 0xD83D, 0xDE00},
        {0xDE00, 0xD83D},
    };
    for (const auto& utf16 : cases) {
        SCOPED_TRACE(Hex(utf16));
        OsSetLastError(kStaleError);
        EXPECT_EQ(Utf16ToUtf8(utf16.data(), utf16.size(), nullptr, 0), 0u);
        EXPECT_EQ(OsGetLastError(), kErrorNoUnicodeTranslation);

        // 32 bytes are more than any of these inputs could need, so the failure cannot come from a
        // lack of room. The "A" before the bad unit in the second case must not be written either.
        std::vector<char> bytes(32, kByteFill);
        OsSetLastError(kStaleError);
        EXPECT_EQ(Utf16ToUtf8(utf16.data(), utf16.size(), bytes.data(), bytes.size()), 0u);
        EXPECT_EQ(OsGetLastError(), kErrorNoUnicodeTranslation);
        EXPECT_EQ(bytes, std::vector<char>(32, kByteFill));
    }
}

TEST(TextConvert, MalformedUtf8FailsWhileMeasuring) {
    // The second overlong form of each length holds the largest value that fits a shorter one: C1
    // BF would be U+007F, E0 9F BF U+07FF and F0 8F BF BF U+FFFF. Accepting them would give one
    // character several spellings. Some literals are split so that a following "A" is not taken as
    // part of the hexadecimal escape.
    static const std::string cases[] = {
        // Overlong forms.
        std::string("\xC0\x80", 2),
        "\xC1\xBF",
        std::string("\xE0\x80\x80", 3),
        "\xE0\x9F\xBF",
        std::string("\xF0\x80\x80\x80", 4),
        "\xF0\x8F\xBF\xBF",
        // Stray continuation bytes and lead bytes that begin nothing.
        "\x80",
        "\xBF",
        "A\x80",
        "\xF8\x88\x80\x80\x80",
        "\xFF",
        // Cut short by the end of the input.
        "\xE2\x82",
        "\xC3",
        "\xF0\x9F\x98",
        "abc\xF0",
        // A continuation byte missing in the middle.
        "\xC3" "A",
        "\xE2\x28\xA1",
        "\xE2\x82\x28",
        "\xF0\x9F\x98" "A",
    };
    for (const auto& utf8 : cases) {
        SCOPED_TRACE(Hex(utf8));
        OsSetLastError(kStaleError);
        // The size query already reports the error, so a caller learns of it before providing a
        // buffer.
        EXPECT_EQ(Utf8ToUtf16(utf8.data(), utf8.size(), nullptr, 0), 0u);
        EXPECT_EQ(OsGetLastError(), kErrorNoUnicodeTranslation);

        std::vector<char16_t> units(16, kUnitFill);
        OsSetLastError(kStaleError);
        EXPECT_EQ(Utf8ToUtf16(utf8.data(), utf8.size(), units.data(), units.size()), 0u);
        EXPECT_EQ(OsGetLastError(), kErrorNoUnicodeTranslation);
        EXPECT_EQ(units, std::vector<char16_t>(16, kUnitFill));
    }
}

// A sequence cut by the length fails even where the bytes after it, which
// the converter must not look at, would complete it.
TEST(TextConvert, SequenceCutByTheLengthFails) {
    // The length is smaller than the literal, so the missing bytes really do follow in memory. In
    // the last row 5 bytes cover "ab" and three bytes of a four-byte sequence.
    static const struct {
        const char* bytes;
        size_t length;
    } cases[] = {
        {"\xC3\xA9", 1},
        {"\xE2\x82\xAC", 1},
        {"\xE2\x82\xAC", 2},
        {"\xF0\x9F\x98\x80", 1},
        {"\xF0\x9F\x98\x80", 2},
        {"\xF0\x9F\x98\x80", 3},
        {"ab\xF0\x9F\x98\x80", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(std::string(c.bytes, c.length)));
        std::vector<char16_t> units(8, kUnitFill);
        OsSetLastError(kStaleError);
        EXPECT_EQ(Utf8ToUtf16(c.bytes, c.length, nullptr, 0), 0u);
        EXPECT_EQ(OsGetLastError(), kErrorNoUnicodeTranslation);
        EXPECT_EQ(Utf8ToUtf16(c.bytes, c.length, units.data(), units.size()), 0u);
        EXPECT_EQ(OsGetLastError(), kErrorNoUnicodeTranslation);
        EXPECT_EQ(units, std::vector<char16_t>(8, kUnitFill));
    }
}

// Encoded surrogates and values above U+10FFFF are well formed as far as the
// measure goes; only the conversion refuses them, after writing what came
// before.
TEST(TextConvert, SurrogateAndOutOfRangeValuesFailOnlyWhenConverting) {
    // The measure counts one unit for a three-byte sequence and two for a four-byte one, whatever
    // the value. The last row gives 1 + 2 + 2 = 5, of which the first 3 units are written before
    // F4 90 80 80, which would be U+110000, stops the conversion. A good measure is therefore no
    // proof that the text converts, and callers must check the second call too.
    static const struct {
        std::string utf8;
        size_t measured;
        std::u16string written_before;
    } cases[] = {
        {"\xED\xA0\x80", 1, u""},
        {"\xED\xBF\xBF", 1, u""},
        {"\xF4\x90\x80\x80", 2, u""},
        {"\xF7\xBF\xBF\xBF", 2, u""},
        {"A\xED\xA0\x80" "B", 3, u"A"},
        {"\xC3\xA9\xF0\x9F\x98\x80\xF4\x90\x80\x80", 5, u"\u00E9\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.utf8));
        OsSetLastError(kStaleError);
        EXPECT_EQ(Utf8ToUtf16(c.utf8.data(), c.utf8.size(), nullptr, 0), c.measured);
        EXPECT_EQ(OsGetLastError(), kErrorSuccess);

        std::vector<char16_t> units(c.measured + 2, kUnitFill);
        OsSetLastError(kStaleError);
        EXPECT_EQ(Utf8ToUtf16(c.utf8.data(), c.utf8.size(), units.data(), c.measured), 0u);
        EXPECT_EQ(OsGetLastError(), kErrorNoUnicodeTranslation);
        EXPECT_EQ(std::u16string(units.data(), c.written_before.size()), c.written_before);
        // Everything behind the converted prefix keeps its fill, including the place of the "B"
        // that follows the bad sequence in one row.
        for (size_t i = c.written_before.size(); i < units.size(); ++i)
            EXPECT_EQ(units[i], kUnitFill) << i;
    }
}

TEST(TextConvert, DestinationOneTooSmallFailsUntouched) {
    static const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        // (One unit too small must still be at least 1: 0 is a size query.)
        {u"ab", "ab"},
        {u"ab\u00E9", "ab\xC3\xA9"},
        {u"x\u20AC", "x\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\U0001F600z", "\xF0\x9F\x98\x80z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.utf8));
        std::vector<char> bytes(c.utf8.size() + 4, kByteFill);
        OsSetLastError(kStaleError);
        // The room is checked for the whole text before the first write. "x" with a euro sign
        // needs 4 bytes; with 3 the "x" would fit, but it must not appear in the buffer.
        EXPECT_EQ(Utf16ToUtf8(c.utf16.data(), c.utf16.size(), bytes.data(), c.utf8.size() - 1),
                  0u);
        EXPECT_EQ(OsGetLastError(), kErrorInsufficientBuffer);
        EXPECT_EQ(bytes, std::vector<char>(c.utf8.size() + 4, kByteFill));

        std::vector<char16_t> units(c.utf16.size() + 4, kUnitFill);
        OsSetLastError(kStaleError);
        // For the single character U+1F600 this leaves one unit of the two it needs, and half a
        // pair must not be written.
        EXPECT_EQ(Utf8ToUtf16(c.utf8.data(), c.utf8.size(), units.data(), c.utf16.size() - 1),
                  0u);
        EXPECT_EQ(OsGetLastError(), kErrorInsufficientBuffer);
        EXPECT_EQ(units, std::vector<char16_t>(c.utf16.size() + 4, kUnitFill));
    }
}

TEST(TextConvert, EmptyInputGivesZeroAndClearsTheLastError) {
    char bytes[4] = {kByteFill, kByteFill, kByteFill, kByteFill};
    char16_t units[4] = {kUnitFill, kUnitFill, kUnitFill, kUnitFill};
    // Size 0 is a query and size 4 a conversion. Both return 0 for empty input, so only the
    // cleared last error tells this from a failure.
    for (size_t size : {size_t{0}, size_t{4}}) {
        SCOPED_TRACE(size);
        OsSetLastError(kStaleError);
        EXPECT_EQ(Utf16ToUtf8(u"", 0, bytes, size), 0u);
        EXPECT_EQ(OsGetLastError(), kErrorSuccess);
        OsSetLastError(kStaleError);
        EXPECT_EQ(Utf8ToUtf16("", 0, units, size), 0u);
        EXPECT_EQ(OsGetLastError(), kErrorSuccess);
    }
    for (char b : bytes) EXPECT_EQ(b, kByteFill);
    for (char16_t u : units) EXPECT_EQ(u, kUnitFill);
}

// The converters go by the length alone: a 0 inside is a character, and
// nothing past the length is read.
TEST(TextConvert, LengthNotTerminatorBoundsTheInput) {
    const char utf8[] = "ab\0cd";
    char16_t units[8] = {};
    // The 4 bytes are a, b, 0 and c. Stopping at the zero would give 2, and running to the
    // terminator would also take the "d".
    EXPECT_EQ(Utf8ToUtf16(utf8, 4, units, 8), 4u);
    EXPECT_EQ(std::u16string(units, 4), std::u16string(u"ab\0c", 4));

    const char16_t utf16[] = {u'a', 0, 0xD800};  // the unpaired unit lies past the length
    char bytes[8] = {};
    // Reading one unit further would meet 0xD800 and fail with no result.
    EXPECT_EQ(Utf16ToUtf8(utf16, 2, bytes, 8), 2u);
    EXPECT_EQ(OsGetLastError(), kErrorSuccess);
    EXPECT_EQ(std::string(bytes, 2), std::string("a\0", 2));
}

TEST(TextConvert, MixedStringsRoundTrip) {
    static const char* const cases[] = {
        "C:\\disks\\base.vhdx",
        "/srv/images/child-0001.vhdx",
        "caf\xC3\xA9 \xC3\xBC" "ber na\xC3\xAFve",            // 2-byte forms
        "\xE2\x82\xAC 100 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC",  // 3-byte forms
        "\xF0\x9F\x98\x80\xF0\x9F\x9A\x80 \xF0\x9D\x84\x9E",      // 4-byte forms
        "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
    };
    for (const char* utf8 : cases) {
        SCOPED_TRACE(Hex(std::string(utf8)));
        // strlen is enough here because no case holds a zero byte.
        size_t bytes = strlen(utf8);

        size_t units = Utf8ToUtf16(utf8, bytes, nullptr, 0);
        ASSERT_NE(units, 0u);
        std::u16string utf16(units, kUnitFill);
        ASSERT_EQ(Utf8ToUtf16(utf8, bytes, utf16.data(), units), units);

        // Measuring the way back must give the original byte count, since each of these characters
        // has a single valid UTF-8 form.
        ASSERT_EQ(Utf16ToUtf8(utf16.data(), units, nullptr, 0), bytes);
        std::string back(bytes, kByteFill);
        ASSERT_EQ(Utf16ToUtf8(utf16.data(), units, back.data(), bytes), bytes);
        EXPECT_EQ(back, utf8);

        // The allocating wrappers agree with the converters and terminate.
        Utf16Text wide(Utf8ToUtf16Alloc(utf8));
        ASSERT_NE(wide.get(), nullptr);
        // The length of units + 1 takes in the terminator, so the comparison checks it together
        // with the text.
        EXPECT_EQ(std::u16string(wide.get(), units + 1), utf16 + u'\0');
        // This wrapper is given a length, while Utf8ToUtf16Alloc goes by the terminator of its
        // input.
        Utf8Text narrow(Utf16ToUtf8Alloc(wide.get(), units));
        ASSERT_NE(narrow.get(), nullptr);
        EXPECT_EQ(std::string(narrow.get(), bytes + 1), std::string(utf8, bytes + 1));
    }
}

// ---- allocating wrappers --------------------------------------------------

// Empty input gives an allocated empty string. Only the UTF-8 wrapper runs a
// converter on it (its size query), so only that one clears the last error.
TEST(TextAlloc, EmptyAndNull) {
    OsSetLastError(kStaleError);
    Utf16Text wide(Utf8ToUtf16Alloc(""));
    ASSERT_NE(wide.get(), nullptr);
    EXPECT_EQ(wide.get()[0], 0);
    EXPECT_EQ(OsGetLastError(), kErrorSuccess);

    OsSetLastError(kStaleError);
    // Null input gives null without touching the last error, so a caller cannot take the cause
    // from there.
    EXPECT_EQ(Utf8ToUtf16Alloc(nullptr), nullptr);
    EXPECT_EQ(OsGetLastError(), kStaleError);

    OsSetLastError(kStaleError);
    Utf8Text narrow(Utf16ToUtf8Alloc(u"", 0));
    // An empty string is an allocated block holding just the terminator, so null keeps its meaning
    // of null input or failure, and the block must be freed like any other.
    ASSERT_NE(narrow.get(), nullptr);
    EXPECT_EQ(narrow.get()[0], '\0');
    EXPECT_EQ(OsGetLastError(), kStaleError);
}

TEST(TextAlloc, MalformedInputGivesNullWith1113) {
    // Caught by the measure, before anything is allocated...
    OsSetLastError(kStaleError);
    EXPECT_EQ(Utf8ToUtf16Alloc("x\xC0\x80"), nullptr);
    EXPECT_EQ(OsGetLastError(), kErrorNoUnicodeTranslation);
    // ... and by the conversion, after (the leak checker sees the block freed).
    OsSetLastError(kStaleError);
    // The measure accepts these bytes as 2 units, so the block already exists when the conversion
    // fails.
    EXPECT_EQ(Utf8ToUtf16Alloc("x\xED\xA0\x80"), nullptr);
    EXPECT_EQ(OsGetLastError(), kErrorNoUnicodeTranslation);

    const char16_t unpaired[] = {u'x', 0xD800};
    OsSetLastError(kStaleError);
    EXPECT_EQ(Utf16ToUtf8Alloc(unpaired, 2), nullptr);
    EXPECT_EQ(OsGetLastError(), kErrorNoUnicodeTranslation);
}

// Makes a chosen allocation fail. The plan is armed before each test and disarmed after it, so one
// that was not used up cannot hit an allocation in a later test.
class TextAllocFault : public ::testing::Test {
protected:
    void SetUp() override { FailNextAllocation(); }
    void TearDown() override { OsFaultDisarm(); }

    static void FailNextAllocation() {
        OsFaultPlan plan;
        plan.kind = OsCallKind::kAllocate;
        // Counted from the moment of arming, so 1 is the very next allocation. Code that expects
        // another failure has to arm again.
        plan.nth = 1;
        plan.windows_error = kErrorNotEnoughMemory;
        OsFaultArm(plan);
    }

    // The last error a failed allocation leaves behind when it held `prior`
    // before; the wrappers must add nothing of their own to it.
    static uint32_t AfterFailedAllocation(uint32_t prior) {
        FailNextAllocation();
        // Set after arming and read before arming again, so that only the failed allocation can
        // change the value in between.
        OsSetLastError(prior);
        EXPECT_EQ(OsHeapAlloc(16), nullptr);
        uint32_t left = OsGetLastError();
        // Leaves a fresh plan behind, because the allocation above used up the first one and the
        // caller's wrapper call must fail as well.
        FailNextAllocation();
        return left;
    }
};

// The UTF-16 wrapper measures without touching the last error, so a failed
// allocation shows whatever the caller had; the UTF-8 one has already run the
// converter's size query, which set 0.
TEST_F(TextAllocFault, FailedAllocationGivesNullAndSetsNoError) {
    // The expected value is measured and not written as a constant, since what a failed allocation
    // does to the last error is a matter for the OS layer.
    uint32_t expected = AfterFailedAllocation(kStaleError);
    OsSetLastError(kStaleError);
    EXPECT_EQ(Utf16ToUtf8Alloc(u"abc", 3), nullptr);
    // Shows that the null came from the failed allocation and not from an earlier refusal.
    EXPECT_TRUE(OsFaultFired());
    EXPECT_EQ(OsGetLastError(), expected);

    // The prior value is 0 and not the stale one, because that is what the wrapper's size query
    // leaves before it allocates.
    expected = AfterFailedAllocation(kErrorSuccess);
    OsSetLastError(kStaleError);
    EXPECT_EQ(Utf8ToUtf16Alloc("abc"), nullptr);
    EXPECT_TRUE(OsFaultFired());
    EXPECT_EQ(OsGetLastError(), expected);

    // Empty input still allocates, so it fails the same way.
    FailNextAllocation();
    EXPECT_EQ(Utf8ToUtf16Alloc(""), nullptr);
    EXPECT_TRUE(OsFaultFired());
    FailNextAllocation();
    EXPECT_EQ(Utf16ToUtf8Alloc(u"", 0), nullptr);
    EXPECT_TRUE(OsFaultFired());
}

// ---- hexadecimal pairs and GUIDs -----------------------------------------

TEST(TextHex, EveryByteRoundTripsInUpperCase) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int value = 0; value < 256; ++value) {
        char pair[3] = {kByteFill, kByteFill, kByteFill};
        // The returned pointer stands behind the two digits, ready for the next write. No
        // terminator is stored, so the third character keeps its fill.
        ASSERT_EQ(ByteToHexPair(static_cast<uint8_t>(value), pair), pair + 2);
        EXPECT_EQ(pair[2], kByteFill);
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE((pair[i] >= '0' && pair[i] <= '9') || (pair[i] >= 'A' && pair[i] <= 'F'))
                << value;
        uint8_t byte = 0;
        ASSERT_EQ(HexPairToByte(pair, &byte), 1);
        EXPECT_EQ(byte, value);
    }
}

TEST(TextHex, PairsOfEitherCase) {
    // Testing the neighbours in both positions shows that each digit is checked by itself. The
    // text "1" is refused because its second character is the terminator, which is no digit.
    static const struct {
        const char* pair;
        int value;  // -1: refused
    } cases[] = {
        {"00", 0x00}, {"09", 0x09}, {"0a", 0x0A}, {"0F", 0x0F}, {"a0", 0xA0},
        {"Ff", 0xFF}, {"fF", 0xFF}, {"9A", 0x9A}, {"7e", 0x7E},
        // The characters next to each digit range.
        {"/0", -1}, {":0", -1}, {"@0", -1}, {"G0", -1}, {"`0", -1}, {"g0", -1},
        {"0/", -1}, {"0:", -1}, {"0G", -1}, {"0g", -1}, {" 1", -1}, {"-1", -1},
        {"", -1}, {"1", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pair);
        // 0x5A is not the value of any row, so it shows both that a good pair is stored and that a
        // refused one leaves the output alone.
        uint8_t byte = 0x5A;
        EXPECT_EQ(HexPairToByte(c.pair, &byte), c.value >= 0 ? 1 : 0);
        EXPECT_EQ(byte, c.value >= 0 ? c.value : 0x5A);
    }
}

// caa16737-fa36-4d43-b3b6-33f0aa44e76b in the Windows byte layout.
constexpr Guid kFileParameters = {{0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D, 0xB3, 0xB6,
                                   0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B}};

TEST(TextGuid, ToTextPlacesEachByte) {
    // In the second row each byte holds its own index, so the text shows the order directly: the
    // first three groups are reversed, 03020100, 0504 and 0706, and the last two run straight on
    // from 08 to 0F.
    static const struct {
        Guid guid;
        const char* text;
    } cases[] = {
        {kFileParameters, "{CAA16737-FA36-4D43-B3B6-33F0AA44E76B}"},
        {{{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
           0x0E, 0x0F}},
         "{03020100-0504-0706-0809-0A0B0C0D0E0F}"},
        {{}, "{00000000-0000-0000-0000-000000000000}"},
    };
    for (const auto& c : cases) {
        // The text takes 38 characters and a terminator, 39 bytes in all. The two bytes more are
        // there to catch a write behind them.
        char text[41];
        memset(text, kByteFill, sizeof text);
        GuidToText(c.guid, text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(text[39], kByteFill) << "wrote past 39 bytes";
    }
}

TEST(TextGuid, FromTextAcceptsBothFormsInEitherCase) {
    static const char16_t* const cases[] = {
        u"caa16737-fa36-4d43-b3b6-33f0aa44e76b",
        u"CAA16737-FA36-4D43-B3B6-33F0AA44E76B",
        u"{caa16737-fa36-4d43-b3b6-33f0aa44e76b}",
        u"{CAA16737-FA36-4D43-B3B6-33F0AA44E76B}",
        u"{CaA16737-fA36-4d43-B3b6-33F0aA44E76b}",
    };
    for (const char16_t* text : cases) {
        SCOPED_TRACE(Hex(std::u16string(text)));
        Guid guid{};
        ASSERT_EQ(GuidFromText(text, &guid), 1);
        EXPECT_EQ(guid, kFileParameters);
        // The output may be null, which makes the call a plain check of the text.
        EXPECT_EQ(GuidFromText(text, nullptr), 1);
    }
}

TEST(TextGuid, FromTextRejects) {
    // Two lengths can be right, 36 without braces and 38 with both. The rows of a right length
    // fail on a single character, and the units above 0x7F must be compared in full width: cut to
    // a byte, U+0130 would pass as the digit 0.
    static const std::u16string cases[] = {
        u"{caa16737-fa36-4d43-b3b6-33f0aa44e76b",    // no closing brace: 37
        u"caa16737-fa36-4d43-b3b6-33f0aa44e76b}",    // no opening brace: 37
        u"caa16737-fa36-4d43-b3b6-33f0aa44e76b0",    // 37
        u"caa16737-fa36-4d43-b3b6-33f0aa44e76",      // 35
        u"{caa16737-fa36-4d43-b3b6-33f0aa44e76b}0",  // 39
        u"",
        u"(caa16737-fa36-4d43-b3b6-33f0aa44e76b)",
        u"}caa16737-fa36-4d43-b3b6-33f0aa44e76b{",
        u"{caa16737-fa36-4d43-b3b6-33f0aa44e76bb",   // 38 without braces
        u"gaa16737-fa36-4d43-b3b6-33f0aa44e76b",
        u"caa16737-fa36-4d43-b3b6-33f0aa44e76g",
        u"caa16737fa36-4d43-b3b6-33f0aa44e76b0",     // a dash replaced
        u"caa1673-7fa36-4d43-b3b6-33f0aa44e76b",     // a dash moved
        u"caa16737-fa36-4d43-b3b6_33f0aa44e76b",
        u"caa16737-fa36-4d43-b3b6-33f0aa44e 76",
        // Characters above 0x7F, some of which narrow to a valid one.
        u"caa16737-fa36-4d43-b3b6-33f0aa44e7\u00E9b",
        u"caa16737-fa36-4d43-b3b6-33f0aa44e7\u0130b",      // low byte '0'
        u"{caa16737-fa36-4d43-b3b6-33f0aa44e76b\uFF7D",   // low byte '}'
        u"caa16737\uFF2Dfa36-4d43-b3b6-33f0aa44e76b",      // low byte '-'
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(Hex(text));
        // The row ending in "76g" is wrong only in its last digit, after 15 good bytes. The fill
        // shows that none of those reach the output before the whole text is accepted.
        Guid guid = {{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                      0xEE, 0xEE, 0xEE, 0xEE}};
        const Guid untouched = guid;
        EXPECT_EQ(GuidFromText(text.c_str(), &guid), 0);
        EXPECT_EQ(guid, untouched);
        EXPECT_EQ(GuidFromText(text.c_str(), nullptr), 0);
    }
}

TEST(TextGuid, RoundTripsThroughText) {
    static const Guid cases[] = {
        kFileParameters,
        {},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF}},
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
          0xEE, 0xFF}},
    };
    for (const Guid& original : cases) {
        // Exactly the size GuidToText needs, with the braces and the terminator.
        char text[39];
        GuidToText(original, text);
        SCOPED_TRACE(text);
        Utf16Text wide(Utf8ToUtf16Alloc(text));
        ASSERT_NE(wide.get(), nullptr);
        Guid parsed{};
        ASSERT_EQ(GuidFromText(wide.get(), &parsed), 1);
        EXPECT_EQ(parsed, original);
        // The unbraced form parses to the same.
        std::u16string bare(wide.get() + 1, 36);
        Guid parsed_bare{};
        // The bare text is the 36 characters between the braces, taken from the wide text from
        // index 1 on.
        ASSERT_EQ(GuidFromText(bare.c_str(), &parsed_bare), 1);
        EXPECT_EQ(parsed_bare, original);
    }
}

}  // namespace
}  // namespace qv
