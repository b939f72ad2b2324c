// ParseParentLocator on items composed byte by byte: what it stores in the
// open context, every structural refusal with its code, keys matched exactly,
// the last of a repeated key winning, and the dump written before the checks
// of the whole item.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metadata/metadata_fixture.h"
#include "metadata/parent_locator.h"
#include "support/vhdx_builder.h"

namespace {

using qvtest::GuidText16;
using qvtest::LocatorEntry;
using qvtest::MakeParentLocator;
using qvtest::ParentLocator;

// Two distinct GUIDs, so a case that holds both can tell which one ended up in which field, or
// which of two repeated entries won.
constexpr qv::Guid kLinkage = qvtest::GuidOf("5c1e7a3b-90d2-4e68-b1f4-2a7c9d0e3f51");
constexpr qv::Guid kLinkage2 = qvtest::GuidOf("0f9e8d7c-6b5a-4938-a726-150413f2e1d0");
// Shared by the refusals below except two: another locator type gives -50, and a path that cannot
// be converted gives -8.
constexpr int32_t kCorrupt = -1392;

// Our own four entries.
ParentLocator Ours() {
    // The arguments go absolute, relative, volume. Cases below pick entries by index: 0 is
    // parent_linkage, 1 the absolute path, 2 the relative path, 3 the volume path. If that order
    // changed, they would damage a different entry than their names say.
    return MakeParentLocator(kLinkage, u"C:\\VMs\\Base.vhdx", u".\\Base.vhdx",
                             u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\VMs\\Base.vhdx");
}

// Takes the units one by one so that a 0 in the middle is kept: a string built from a plain
// literal would end there. It also allows a lone surrogate such as 0xD800.
std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

// A null text means the field must stay unset, which is not the same as an empty string. The paths
// stand here as relative, volume, absolute, unlike the argument order of MakeParentLocator.
struct Expected {
    qv::Guid linkage = {};
    qv::Guid linkage2 = {};
    const char* relative = nullptr;
    const char* volume = nullptr;
    const char* absolute = nullptr;
};

// The locator is a function, so it is built inside the running test and not while the static table
// is initialised.
struct Case {
    const char* name;
    std::function<ParentLocator()> locator;
    int32_t code;
    Expected fields;  // checked on success
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failures;
// without it the struct would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<uint8_t> Item(const ParentLocator& locator) {
    return qvtest::BuildParentLocatorItem(locator);
}

// Runs the parser on the harness's own context, so callers look at the stored fields there
// afterwards. A given length replaces the item's real size in the table entry while the buffer
// stays whole.
QvVhdxStatus Parse(qv::test::MetadataHarness& harness, const std::vector<uint8_t>& item,
                   std::optional<uint32_t> length = std::nullopt) {
    qv::VHDX_METADATA_TABLE_ENTRY entry{};
    entry.length = length.value_or(static_cast<uint32_t>(item.size()));
    return qv::ParseParentLocator(&harness.context(), &entry, item.data());
}

// The ASSERT leaves only this helper, so the caller still goes on to compare its remaining fields.
void ExpectText(const qv::HeapText& field, const char* expected, const char* what) {
    if (!expected) {
        EXPECT_EQ(field.get(), nullptr) << what;
    } else {
        ASSERT_NE(field.get(), nullptr) << what;
        EXPECT_STREQ(field.get(), expected) << what;
    }
}

// Works on its own copy and returns it, so a case can state its one change to a valid locator in a
// single expression.
ParentLocator With(ParentLocator locator, const std::function<void(ParentLocator&)>& change) {
    change(locator);
    return locator;
}

// Most refused cases start from the valid Ours() and change one thing, so the code can be put down
// to that change. A new case needs a name that stays unique once its punctuation becomes
// underscores.
const Case kCases[] = {
    // ---- accepted ---------------------------------------------------------------
    {"ours", Ours, 0,
     {kLinkage, {}, ".\\Base.vhdx",
      "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\VMs\\Base.vhdx", "C:\\VMs\\Base.vhdx"}},
    {"volume path alone",
     [] { return MakeParentLocator(kLinkage, u"", u"", u"/mnt/base.vhdx"); }, 0,
     {kLinkage, {}, nullptr, "/mnt/base.vhdx", nullptr}},
    {"entries in another order",
     [] {
         // Puts the volume path first and parent_linkage last: entries are recognised by key, not
         // by position.
         return With(Ours(), [](ParentLocator& l) { std::swap(l.entries[0], l.entries[3]); });
     },
     0,
     {kLinkage, {}, ".\\Base.vhdx",
      "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\VMs\\Base.vhdx", "C:\\VMs\\Base.vhdx"}},
    {"the last of a repeated key wins",
     [] {
         // Both kinds of value are repeated: the later GUID replaces kLinkage2 and the later path
         // replaces "first".
         return With(MakeParentLocator(kLinkage2, u"", u"first", u""), [](ParentLocator& l) {
             l.entries.push_back({u"relative_path", u"second"});
             l.entries.push_back({u"parent_linkage", GuidText16(kLinkage)});
         });
     },
     0, {kLinkage, {}, "second", nullptr, nullptr}},
    {"parent_linkage2 kept",
     [] {
         return With(Ours(), [](ParentLocator& l) {
             l.entries.push_back({u"parent_linkage2", GuidText16(kLinkage2)});
         });
     },
     0,
     {kLinkage, kLinkage2, ".\\Base.vhdx",
      "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\VMs\\Base.vhdx", "C:\\VMs\\Base.vhdx"}},
    {"zero parent_linkage2 means none",
     [] {
         // A zero GUID is accepted for this optional key, while a zero parent_linkage is refused
         // further down.
         return With(MakeParentLocator(kLinkage, u"", u"r", u""), [](ParentLocator& l) {
             l.entries.push_back({u"parent_linkage2", GuidText16(qv::Guid{})});
         });
     },
     0, {kLinkage, {}, "r", nullptr, nullptr}},
    {"78 bytes: braced text and a 0 unit",
     [] {
         // The braced text has 38 units; with the 0 it is 39 units, or 78 bytes.
         return With(MakeParentLocator(kLinkage, u"", u"r", u""),
                     [](ParentLocator& l) { l.entries[0].value += u'\0'; });
     },
     0, {kLinkage, {}, "r", nullptr, nullptr}},
    {"76 bytes: bare text and two 0 units",
     [] {
         return With(MakeParentLocator(kLinkage, u"", u"r", u""), [](ParentLocator& l) {
             // Dropping both braces leaves 36 units, and two zeros bring it to 38, or 76 bytes.
             // That is also the length of the braced form, so length alone cannot tell the two
             // apart.
             l.entries[0].value = l.entries[0].value.substr(1, 36) + u'\0' + u'\0';
         });
     },
     0, {kLinkage, {}, "r", nullptr, nullptr}},
    {"upper-case GUID text",
     [] {
         return With(MakeParentLocator(kLinkage, u"", u"r", u""), [](ParentLocator& l) {
             for (char16_t& c : l.entries[0].value)
                 if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
         });
     },
     0, {kLinkage, {}, "r", nullptr, nullptr}},
    {"a path ends at its first 0 unit",
     [] { return MakeParentLocator(kLinkage, u"", Units({u'a', u'b', 0, u'c'}), u""); }, 0,
     {kLinkage, {}, "ab", nullptr, nullptr}},
    {"non-ASCII path",
     [] { return MakeParentLocator(kLinkage, u"D:\\Диски\\база.vhdx", u"", u""); }, 0,
     {kLinkage, {}, nullptr, nullptr, "D:\\Диски\\база.vhdx"}},

    // ---- refused ------------------------------------------------------------------
    {"another locator type",
     [] {
         return With(Ours(), [](ParentLocator& l) {
             l.locator_type = qvtest::GuidOf("b04aefb7-d19e-4a81-b789-25b8e9445914");
         });
     },
     -50, {}},
    {"count 0", [] { return With(Ours(), [](ParentLocator& l) { l.count = 0; }); }, kCorrupt, {}},
    {"entry table longer than the item",
     [] { return With(Ours(), [](ParentLocator& l) { l.count = 200; }); }, kCorrupt, {}},
    {"key length 0",
     [] { return With(Ours(), [](ParentLocator& l) { l.entries[1].key_length = 0; }); }, kCorrupt,
     {}},
    {"key past the item",
     [] { return With(Ours(), [](ParentLocator& l) { l.entries[1].key_offset = 0xFFFFFFF0u; }); },
     kCorrupt, {}},
    {"value length 0",
     [] { return With(Ours(), [](ParentLocator& l) { l.entries[2].value_length = 0; }); },
     kCorrupt, {}},
    {"value past the item",
     [] {
         return With(Ours(), [](ParentLocator& l) { l.entries[3].value_length = 0xFFFF; });
     },
     kCorrupt, {}},
    {"value offset wrapping",
     [] {
         // The volume path is 62 units, or 124 bytes. Added to this offset in 32 bits, that wraps
         // to 123, which lies inside the item, so a bounds check on a wrapped sum would let it
         // through.
         return With(Ours(), [](ParentLocator& l) { l.entries[3].value_offset = 0xFFFFFFFFu; });
     },
     kCorrupt, {}},
    {"unknown key",
     [] {
         // The four good entries are still there, so a key that is not known refuses the item even
         // when nothing needed is missing.
         return With(Ours(), [](ParentLocator& l) { l.entries.push_back({u"other_path", u"x"}); });
     },
     kCorrupt, {}},
    {"key in capitals",
     [] { return With(Ours(), [](ParentLocator& l) { l.entries[0].key = u"Parent_Linkage"; }); },
     kCorrupt, {}},
    {"key with a trailing 0 unit",
     [] {
         // The extra unit counts as part of the key, making it 14 units where relative_path has
         // 13. In a path value, by contrast, a 0 unit just ends the text.
         return With(Ours(), [](ParentLocator& l) { l.entries[2].key = u"relative_path" + Units({0}); });
     },
     kCorrupt, {}},
    {"GUID value of 72 bytes",
     [] {
         return With(Ours(), [](ParentLocator& l) {
             // The same 36 units are accepted above once two zeros pad them to 76 bytes; here the
             // length is what refuses them.
             l.entries[0].value = l.entries[0].value.substr(1, 36);
         });
     },
     kCorrupt, {}},
    {"GUID value not GUID text",
     [] {
         // Index 0 is the brace, so this turns the fifth hex digit, a 7, into a letter that is no
         // hex digit and leaves the length at 76 bytes.
         return With(Ours(), [](ParentLocator& l) { l.entries[0].value[5] = u'g'; });
     },
     kCorrupt, {}},
    {"parent_linkage2 not GUID text",
     [] {
         return With(Ours(), [](ParentLocator& l) {
             // 38 units is the length of braced GUID text, so the refusal comes from the content.
             // Being optional does not excuse a value that cannot be read.
             l.entries.push_back({u"parent_linkage2", std::u16string(38, u'x')});
         });
     },
     kCorrupt, {}},
    {"zero parent_linkage",
     [] { return MakeParentLocator(qv::Guid{}, u"", u"r", u""); }, kCorrupt, {}},
    {"no parent_linkage",
     [] {
         return With(Ours(), [](ParentLocator& l) { l.entries.erase(l.entries.begin()); });
     },
     kCorrupt, {}},
    {"path of odd length",
     [] { return With(Ours(), [](ParentLocator& l) { l.entries[2].value_length = 21; }); },
     kCorrupt, {}},
    {"path of a single 0 unit",
     [] { return MakeParentLocator(kLinkage, u"", Units({0}), u""); }, kCorrupt, {}},
    {"path that cannot be converted",
     [] { return MakeParentLocator(kLinkage, u"", Units({u'a', 0xD800, u'b'}), u""); }, -8, {}},
    {"no path", [] { return MakeParentLocator(kLinkage, u"", u"", u""); }, kCorrupt, {}},
};

class ParseParentLocatorCases : public ::testing::TestWithParam<Case> {};

TEST_P(ParseParentLocatorCases, StoresOrRefuses) {
    const Case& c = GetParam();
    // A new harness for each case, so that fields stored by one cannot satisfy the expectations of
    // another.
    qv::test::MetadataHarness harness;
    QvVhdxStatus status = Parse(harness, Item(c.locator()));
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.has_system_error, 0u);
    EXPECT_TRUE(harness.log().lines().empty());  // the metadata stage reports
    // After a refusal only the status and the empty log are checked; what the context holds by
    // then is not compared.
    if (c.code != 0) {
        EXPECT_STREQ(status.file, "qvvhdx");
        return;
    }
    const qv::OpenContext& context = harness.context();
    EXPECT_TRUE(context.parent_linkage == c.fields.linkage);
    EXPECT_TRUE(context.parent_linkage2 == c.fields.linkage2);
    ExpectText(context.relative_path, c.fields.relative, "relative_path");
    ExpectText(context.volume_path, c.fields.volume, "volume_path");
    ExpectText(context.absolute_win32_path, c.fields.absolute, "absolute_win32_path");
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseParentLocatorCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names: "count 0" becomes count_0. The cast matters because isalnum
                             // is undefined for negative char values.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(ParseParentLocator, DumpComesBeforeTheChecksOfTheWholeItem) {
    qv::test::MetadataHarness harness(/*dump=*/true);
    ParentLocator locator;
    locator.entries.push_back({u"relative_path", u".\\base.vhdx"});
    // Both entries are valid by themselves, so the walk over them succeeds; what refuses the item
    // afterwards is the missing parent_linkage.
    locator.entries.push_back({u"parent_linkage2", GuidText16(kLinkage2)});
    QvVhdxStatus status = Parse(harness, Item(locator));
    EXPECT_EQ(status.code, kCorrupt);
    // The fields that no entry filled are still printed: the zero GUID for id, and labels with
    // nothing behind them for the two paths.
    const std::vector<std::string> expected = {
        "*** Parent linkage info: ***",
        "id:               {00000000-0000-0000-0000-000000000000}",
        "id2:              {0F9E8D7C-6B5A-4938-A726-150413F2E1D0}",
        "Relative path:    .\\base.vhdx",
        "Volume path:      ",
        "Absolute path:    ",
    };
    EXPECT_EQ(harness.log().Texts(), expected);
    for (const auto& line : harness.log().lines()) EXPECT_EQ(line.level, 0u);
}

TEST(ParseParentLocator, NoDumpWhenTheEntriesFail) {
    qv::test::MetadataHarness harness(/*dump=*/true);
    ParentLocator locator = Ours();
    // The known key is absolute_win32_path, so the walk stops at the second entry and the dump is
    // not reached, although parent_linkage was already good.
    locator.entries[1].key = u"absolute_path";
    EXPECT_EQ(Parse(harness, Item(locator)).code, kCorrupt);
    EXPECT_TRUE(harness.log().lines().empty());
}

// The item's length is the table entry's: bytes behind it are not read.
TEST(ParseParentLocator, ItemEndsWhereTheEntrySays) {
    qv::test::MetadataHarness harness;
    std::vector<uint8_t> item = Item(Ours());
    // Two bytes are one whole UTF-16 unit, and the buffer still contains them, so only the
    // declared length can cause this refusal.
    EXPECT_EQ(Parse(harness, item, static_cast<uint32_t>(item.size() - 2)).code, kCorrupt);
}

}  // namespace

// The writer beside the reader: what ComposeParentLocator writes, the open
// reads back field for field, and byte for byte as the test builder lays the
// same entries out.
TEST(ComposeParentLocator, WritesWhatTheReaderTakesBack) {
    const std::u16string linkage = GuidText16(kLinkage);
    const std::u16string absolute = u"C:\\VMs\\Base.vhdx";
    const std::u16string relative = u".\\Base.vhdx";
    // Sizes are counted in UTF-16 units, not bytes: 38 for the GUID text. The pointers lead into
    // the strings above, which must stay alive until the call below is done.
    const qv::LocatorPair pairs[] = {
        {"parent_linkage", linkage.data(), linkage.size()},
        {"absolute_win32_path", absolute.data(), absolute.size()},
        {"relative_path", relative.data(), relative.size()},
    };
    qv::ItemBytes item;
    ASSERT_EQ(qv::ComposeParentLocator(pairs, 3, &item).code, 0);
    const std::vector<uint8_t> bytes(item.bytes.get(), item.bytes.get() + item.length);

    qv::test::MetadataHarness harness;
    ASSERT_EQ(Parse(harness, bytes).code, 0);
    const qv::OpenContext& context = harness.context();
    EXPECT_TRUE(context.parent_linkage == kLinkage);
    ExpectText(context.absolute_win32_path, "C:\\VMs\\Base.vhdx", "absolute_win32_path");
    ExpectText(context.relative_path, ".\\Base.vhdx", "relative_path");
    ExpectText(context.volume_path, nullptr, "volume_path");

    // This also fixes the order of the entries: the same pairs in another order would read back
    // alike above but differ here.
    EXPECT_EQ(bytes, Item(MakeParentLocator(kLinkage, absolute, relative, u"")));
}
