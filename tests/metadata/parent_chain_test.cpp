// Opening the parent chain of a differencing disk, on files composed byte by
// byte: the order in which the locator's paths are tried and the error kept
// when none exists, the identity check, the dump's recursion lines, the
// read-only parents, and the chains that must be refused: a parent held by
// another opener, a locator leading back into its own chain, a chain too
// deep, and a parent that cannot serve every read of its child.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "format/crc32c.h"
#include "frame/disk.h"
#include "metadata/metadata_fixture.h"
#include "metadata/parent_chain.h"
#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "qvos_win/paths.h"
#include "qvos_win/text.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"

namespace {

using qvtest::GuidOf;
using qvtest::kMiB;
using qvtest::MakeParentLocator;
using qvtest::ParentLocator;
using qvtest::VhdxBuilder;

constexpr int32_t kMismatch = static_cast<int32_t>(0xFF000007u);
constexpr qv::Guid kBaseGuid = GuidOf("aaaaaaaa-1111-4222-8333-444444444444");
constexpr qv::Guid kOtherGuid = GuidOf("bbbbbbbb-1111-4222-8333-444444444444");

using DiskPtr = qv::DiskOwner;  // releases without flushing

std::u16string Wide(const std::string& utf8) {
    char16_t* wide = qv::Utf8ToUtf16Alloc(utf8.c_str());
    std::u16string text = wide ? wide : u"";
    std::free(wide);
    return text;
}

// The path with every separator written as "\", as a file made on Windows
// holds it.
std::string Backslashed(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Changes the process's current directory for a scope.
class CurrentDirectoryScope {
public:
    explicit CurrentDirectoryScope(const std::filesystem::path& path)
        : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~CurrentDirectoryScope() { std::filesystem::current_path(saved_); }
    CurrentDirectoryScope(const CurrentDirectoryScope&) = delete;
    CurrentDirectoryScope& operator=(const CurrentDirectoryScope&) = delete;

private:
    std::filesystem::path saved_;
};

// The built file, with runs of zeros left as holes where the system makes
// them, so that long chains of files stay cheap.
void WriteSparse(const std::string& path, const std::vector<uint8_t>& bytes) {
    {
        std::ofstream out(qvtest::PathFromUtf8(path), std::ios::binary | std::ios::trunc);
        constexpr size_t kChunk = 64 * 1024;
        static const std::vector<uint8_t> zeros(kChunk, 0);
        for (size_t at = 0; at < bytes.size(); at += kChunk) {
            size_t length = std::min(kChunk, bytes.size() - at);
            if (std::memcmp(bytes.data() + at, zeros.data(), length) == 0) continue;
            out.seekp(static_cast<std::streamoff>(at));
            out.write(reinterpret_cast<const char*>(bytes.data() + at),
                      static_cast<std::streamsize>(length));
        }
        ASSERT_TRUE(out.good()) << path;
    }
    std::filesystem::resize_file(qvtest::PathFromUtf8(path), bytes.size());
}

class ParentChainTest : public qvtest::TempDirTest {
protected:
    // A disk without a parent, its block 0 filled with `fill`.
    void WriteBase(const std::string& path, const qv::Guid& data_write_guid, uint8_t fill = 0xB0,
                   void (*change)(VhdxBuilder&) = nullptr) {
        VhdxBuilder builder;
        builder.SetDataWriteGuid(data_write_guid);
        builder.AllocateBlock(0, fill);
        if (change) change(builder);
        ASSERT_TRUE(builder.WriteTo(path));
    }

    // A differencing disk with the locator, its own identity `self`, and
    // block 1 filled with `fill` (block 0 left to the parent).
    void WriteChild(const std::string& path, const ParentLocator& locator,
                    const qv::Guid& self = kOtherGuid, uint8_t fill = 0xC1) {
        VhdxBuilder builder;
        builder.geometry().has_parent = true;
        builder.SetDataWriteGuid(self);
        builder.AddParentLocator(locator);
        builder.AllocateBlock(1, fill);
        WriteSparse(path, builder.Build());
    }

    QvVhdxStatus Open(const std::string& path, DiskPtr* disk, bool read_only = true,
                      bool dump = false) {
        QvVhdxOpenParams params{};
        params.size = sizeof params;
        params.read_only = read_only ? 1 : 0;
        params.dump = dump ? 1 : 0;
        params.log_sink = log.sink();
        QvVhdxDisk* raw = nullptr;
        QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &raw);
        disk->reset(raw);
        if (status.code != 0) {
            EXPECT_EQ(raw, nullptr);
        }
        return status;
    }

    // How often an error line starts with the message.
    size_t ErrorsStartingWith(const std::string& message) const {
        size_t count = 0;
        for (const std::string& line : log.At(2))
            if (line.compare(0, message.size() + 3, message + " : ") == 0) ++count;
        return count;
    }

    std::string Dump() const {
        std::string all;
        for (const qvtest::LogLine& line : log.lines())
            all += std::to_string(line.level) + ": " + line.text + "\n";
        return all;
    }

    qvtest::LogRecorder log;
};

// ---- which path is taken -----------------------------------------------------

TEST_F(ParentChainTest, CandidatesAreTakenInOrderAndOnlyTheFirstThatExists) {
    const std::string base = File("base.vhdx");
    const std::string impostor = File("impostor.vhdx");
    std::filesystem::create_directory(dir() / "folder");
    WriteBase(base, kBaseGuid, 0xB0);
    WriteBase(impostor, kOtherGuid, 0xEE);
    const std::u16string missing = Wide(File("missing.vhdx"));

    struct Case {
        const char* name;
        ParentLocator locator;
        int32_t code;
    };
    ParentLocator only_linkage2 = MakeParentLocator(kOtherGuid, Wide(base), u"", u"");
    only_linkage2.entries.push_back({u"parent_linkage2", qvtest::GuidText16(kBaseGuid)});
    ParentLocator zero_linkage2 = MakeParentLocator(kOtherGuid, Wide(base), u"", u"");
    zero_linkage2.entries.push_back({u"parent_linkage2", qvtest::GuidText16(qv::Guid{})});
    const Case cases[] = {
        {"relative missing, absolute found", MakeParentLocator(kBaseGuid, Wide(base), missing, u""),
         0},
        {"volume path alone", MakeParentLocator(kBaseGuid, u"", u"", Wide(base)), 0},
        {"volume before absolute", MakeParentLocator(kBaseGuid, Wide(impostor), u"", Wide(base)), 0},
        {"relative names another disk: no later path tried",
         MakeParentLocator(kBaseGuid, Wide(base), Wide(impostor), Wide(base)), kMismatch},
        {"separators written as backslashes",
         MakeParentLocator(kBaseGuid, Wide(Backslashed(base)), u"", u""), 0},
        {"parent_linkage2 matches", only_linkage2, 0},
        {"zero parent_linkage2 names nothing", zero_linkage2, kMismatch},
        {"relative names a directory", MakeParentLocator(kBaseGuid, Wide(base),
                                                         Wide(File("folder")), u""),
         -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::string child = File("child.vhdx");
        WriteChild(child, c.locator);
        DiskPtr disk;
        QvVhdxStatus status = Open(child, &disk);
        EXPECT_EQ(status.code, c.code) << Dump();
        if (c.code == 0) {
            ASSERT_NE(disk, nullptr);
            ASSERT_NE(disk->parent, nullptr);
            // Block 0 comes from the base, block 1 from the child.
            std::vector<uint8_t> bytes(2 * kMiB);
            ASSERT_EQ(QvVhdxRead(disk.get(), bytes.data(), 0, bytes.size()).code, 0);
            EXPECT_EQ(bytes[0], 0xB0);
            EXPECT_EQ(bytes[kMiB - 1], 0xB0);
            EXPECT_EQ(bytes[kMiB], 0xC1);
        } else if (c.code == kMismatch) {
            EXPECT_EQ(status.has_system_error, 0u);
            EXPECT_STREQ(status.file, "qvvhdx");
            EXPECT_EQ(ErrorsStartingWith("Failed to open the parent disk"), 1u) << Dump();
        } else {
            // The parent's open failed: reported here and by the metadata
            // stage.
            EXPECT_EQ(ErrorsStartingWith("Failed to open the parent disk"), 2u) << Dump();
            EXPECT_EQ(status.has_system_error, 1u);
        }
    }
}

// The relative path as files made here and elsewhere hold it, and as
// hostile ones may: read from the child's folder (a/b/), it leads to the
// parent, or fails cleanly and leaves the later paths to try. Every case
// has a same-named disk of another identity in the current directory,
// which must never be taken.
TEST_F(ParentChainTest, RelativePathIsReadFromTheChildsFolder) {
    std::filesystem::create_directories(dir() / "a" / "b");
    std::filesystem::create_directories(dir() / "cwd");
    const std::string base = File("base.vhdx");
    WriteBase(base, kBaseGuid, 0xB0);
    WriteBase(File("cwd/base.vhdx"), kOtherGuid, 0xEE);
    std::u16string climb_above_root;
    for (int i = 0; i < 200; ++i) climb_above_root += u"..\\";
    climb_above_root += u"base.vhdx";
    std::u16string long_detour;
    for (int i = 0; i < 3000; ++i) long_detour += u"q\\..\\";
    long_detour += u"..\\..\\base.vhdx";
    const std::u16string long_name = std::u16string(5000, u'n') + u"\\..\\..\\..\\base.vhdx";

    struct Case {
        const char* name;
        std::u16string relative;
        bool with_absolute;
        int32_t code;
        uint32_t system_error;  // for a failure, when one is expected
    };
    const Case cases[] = {
        {"made here", u"..\\..\\base.vhdx", false, 0, 0},
        {"forward slashes", u"../../base.vhdx", false, 0, 0},
        {"doubled separators and dots", u"..\\\\.\\..\\\\.\\base.vhdx", false, 0, 0},
        {"down and up again", u"x\\..\\..\\y\\..\\..\\base.vhdx", false, 0, 0},
        {"a long detour", long_detour, false, 0, 0},
        {"a name longer than a file system's, taken off again", long_name, false, 0, 0},
        // An earlier version's form: the parent's name beside the child,
        // which is not where the parent lies; the absolute path finds it.
        {"old form, absolute found", u".\\base.vhdx", true, 0, 0},
        {"old form alone", u".\\base.vhdx", false, -2, 2},
        {"above the root, absolute found", climb_above_root, true, 0, 0},
        {"above the root alone", climb_above_root, false, -2, 3},
        {"a folder", u"..", true, -5, 5},
    };
    CurrentDirectoryScope here(dir() / "cwd");
    const std::string child = File("a/b/child.vhdx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        WriteChild(child, MakeParentLocator(kBaseGuid, c.with_absolute ? Wide(base) : u"",
                                            c.relative, u""));
        DiskPtr disk;
        QvVhdxStatus status = Open(child, &disk);
        ASSERT_EQ(status.code, c.code) << Dump();
        if (c.code == 0) {
            std::vector<uint8_t> bytes(2 * kMiB);
            ASSERT_EQ(QvVhdxRead(disk.get(), bytes.data(), 0, bytes.size()).code, 0);
            EXPECT_EQ(bytes[0], 0xB0);
            EXPECT_EQ(bytes[kMiB], 0xC1);
        } else {
            EXPECT_EQ(status.system_error, c.system_error);
        }
    }
}

// When no path exists, the error kept is the first one, unless a later path
// is simply missing (file or directory), in which case the last such one.
TEST_F(ParentChainTest, ErrorKeptWhenNoPathExists) {
    const std::u16string missing_file = Wide(File("missing.vhdx"));
    const std::u16string missing_directory = Wide(File("no-such-dir/base.vhdx"));
    // A path the system refuses for another reason than its absence.
#ifdef _WIN32
    const std::u16string too_long = Wide(File("bad|name.vhdx"));
#else
    const std::u16string too_long = Wide(File(std::string(300, 'n') + ".vhdx"));
#endif
    struct Case {
        const char* name;
        std::u16string relative, volume;
        uint32_t system_error;  // 0: not 2 or 3 (the refused path's error)
    };
    const Case cases[] = {
        {"too long, then missing", too_long, missing_file, 2},
        {"missing, then too long", missing_file, too_long, 2},
        {"missing file, then missing directory", missing_file, missing_directory, 3},
        {"missing directory, then missing file", missing_directory, missing_file, 2},
        {"too long twice", too_long, too_long, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::string child = File("child.vhdx");
        WriteChild(child, MakeParentLocator(kBaseGuid, u"", c.relative, c.volume));
        DiskPtr disk;
        QvVhdxStatus status = Open(child, &disk);
        EXPECT_EQ(status.has_system_error, 1u);
        if (c.system_error != 0) {
            EXPECT_EQ(status.code, -2);
            EXPECT_EQ(status.system_error, c.system_error);
        } else {
            EXPECT_NE(status.code, -2);
            EXPECT_NE(status.code, 0);
            EXPECT_NE(status.system_error, 2u);
            EXPECT_NE(status.system_error, 3u);
        }
        // Not reported where it is found, once by the metadata stage.
        EXPECT_EQ(ErrorsStartingWith("Failed to open the parent disk"), 1u) << Dump();
    }
}

// A context with no path at all (the locator's reader refuses such an item,
// so only a direct call gets here): -2 without a system error or a message.
TEST(OpenParentDisk, NoPathAtAllIsNotFound) {
    qv::test::MetadataHarness harness;
    harness.context().has_parent = 1;
    harness.context().parent_linkage = kBaseGuid;
    QvVhdxStatus status = qv::OpenParentDisk(&harness.context());
    EXPECT_EQ(status.code, -2);
    EXPECT_EQ(status.has_system_error, 0u);
    EXPECT_STREQ(status.file, "qvvhdx");
    EXPECT_TRUE(harness.log().lines().empty());
    EXPECT_EQ(harness.disk().parent, nullptr);
}

// Memory running out while the paths are looked at is -8, never "not found"
// from a path tried before, and the open leaves nothing behind.
TEST_F(ParentChainTest, EveryFailedAllocationIsNotEnoughMemory) {
    const std::string base = File("base.vhdx"), child = File("child.vhdx");
    WriteBase(base, kBaseGuid);
    WriteChild(child, MakeParentLocator(kBaseGuid, Wide(base), Wide(File("missing.vhdx")), u""));
    uint64_t fired = 0;
    for (uint64_t nth = 1; nth < 10000; ++nth) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth);
        log.Clear();
        qv::OsFaultArm({qv::OsCallKind::kAllocate, nth, 0});
        DiskPtr disk;
        QvVhdxStatus status = Open(child, &disk);
        bool failed = qv::OsFaultFired();
        qv::OsFaultDisarm();
        if (!failed) {
            EXPECT_EQ(status.code, 0) << Dump();
            break;
        }
        ++fired;
        EXPECT_EQ(status.code, -8) << Dump();
    }
    EXPECT_GT(fired, 10u);
}

// ---- the chain as a whole ----------------------------------------------------

TEST_F(ParentChainTest, DumpOfAThreeDiskChainNestsTheRecursionLines) {
    const std::string base = File("base.vhdx"), mid = File("mid.vhdx"), top = File("top.vhdx");
    WriteBase(base, kBaseGuid);
    WriteChild(mid, MakeParentLocator(kBaseGuid, Wide(base), u"", u""), kOtherGuid);
    WriteChild(top, MakeParentLocator(kOtherGuid, Wide(mid), u"", u""),
               GuidOf("cccccccc-1111-4222-8333-444444444444"));
    DiskPtr disk;
    ASSERT_EQ(Open(top, &disk, false, true).code, 0) << Dump();
    std::vector<std::string> frames;
    size_t linkage_dumps = 0;
    for (const std::string& line : log.At(0)) {
        if (line.rfind("****************", 0) == 0) frames.push_back(line);
        if (line == "*** Parent linkage info: ***") ++linkage_dumps;
    }
    const std::vector<std::string> expected = {
        "****************Recursing into parent disk...",
        "****************Recursing into parent disk...",
        "****************Exiting from parent recurse...",
        "****************Exiting from parent recurse...",
    };
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(linkage_dumps, 2u);

    // Opened for writing, the top still has read-only parents.
    EXPECT_EQ(disk->read_only, 0u);
    ASSERT_NE(disk->parent, nullptr);
    ASSERT_NE(disk->parent->parent, nullptr);
    EXPECT_EQ(disk->parent->read_only, 1u);
    EXPECT_EQ(disk->parent->parent->read_only, 1u);
    EXPECT_EQ(disk->parent->parent->parent, nullptr);
}

TEST_F(ParentChainTest, ParentHeldReadWriteByAnotherOpenerIsRefused) {
    const std::string base = File("base.vhdx"), child = File("child.vhdx");
    WriteBase(base, kBaseGuid);
    WriteChild(child, MakeParentLocator(kBaseGuid, Wide(base), u"", u""));
    DiskPtr holder;
    ASSERT_EQ(Open(base, &holder, false).code, 0);
    log.Clear();
    DiskPtr disk;
    QvVhdxStatus status = Open(child, &disk);
    EXPECT_EQ(status.code, -32);
    EXPECT_EQ(ErrorsStartingWith("Failed to open the parent disk"), 2u) << Dump();
    // Released, the parent serves the child again.
    holder.reset();
    EXPECT_EQ(Open(child, &disk).code, 0) << Dump();
}

#ifndef _WIN32
// A locator's path may name anything that exists. One that names a FIFO
// without a writer fails the open at once instead of waiting for a writer
// that never comes.
TEST_F(ParentChainTest, ParentPathNamingAFifoFailsWithoutWaiting) {
    const std::string fifo = File("base.vhdx"), child = File("child.vhdx");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    WriteChild(child, MakeParentLocator(kBaseGuid, Wide(fifo), u"", u""));
    std::promise<QvVhdxStatus> opened;
    std::future<QvVhdxStatus> result = opened.get_future();
    std::thread opener([&] {
        DiskPtr disk;
        QvVhdxStatus status = Open(child, &disk);
        opened.set_value(status);
    });
    const bool finished = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!finished) {
        // A writer lets the waiting open go on, so that the test can end.
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    opener.join();
    ASSERT_TRUE(finished) << "the open waited for a writer of the FIFO";
    EXPECT_NE(result.get().code, 0);
    EXPECT_EQ(ErrorsStartingWith("Failed to open the parent disk"), 2u) << Dump();
}
#endif

// A locator that names its own disk, or a child of its own, is refused as
// soon as the file is open again; a disk opened for writing holds its file
// exclusively, so there the second open of it already fails.
TEST_F(ParentChainTest, LocatorLeadingBackIntoItsChainIsRefused) {
    const std::string self = File("self.vhdx");
    WriteChild(self, MakeParentLocator(kOtherGuid, Wide(self), u"", u""), kOtherGuid);
    const std::string a = File("a.vhdx"), b = File("b.vhdx");
    const qv::Guid guid_a = GuidOf("0000000a-1111-4222-8333-444444444444");
    const qv::Guid guid_b = GuidOf("0000000b-1111-4222-8333-444444444444");
    WriteChild(a, MakeParentLocator(guid_b, Wide(b), u"", u""), guid_a);
    WriteChild(b, MakeParentLocator(guid_a, u"", Wide(a), u""), guid_b);

    struct Case {
        const char* name;
        std::string path;
        bool read_only;
        int32_t code;
    };
    const Case cases[] = {
        {"itself, read-only", self, true, -1392},
        {"itself, read-write", self, false, -32},
        {"a child of its own, read-only", a, true, -1392},
        {"a child of its own, read-write", a, false, -32},
        {"entered from the other disk", b, true, -1392},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        DiskPtr disk;
        EXPECT_EQ(Open(c.path, &disk, c.read_only).code, c.code) << Dump();
        if (c.code == -1392) {
            EXPECT_EQ(ErrorsStartingWith("The parent disk is already open in its own chain"), 1u)
                << Dump();
        }
    }
#ifndef _WIN32
    // Another name for the same file is the same file.
    const std::string linked = File("linked.vhdx");
    WriteChild(linked, MakeParentLocator(kOtherGuid, Wide(File("alias.vhdx")), u"", u""));
    std::filesystem::create_symlink("linked.vhdx", dir() / "alias.vhdx");
    DiskPtr disk;
    EXPECT_EQ(Open(linked, &disk).code, -1392) << Dump();
#endif
}

// Each disk's parent is the next file; the last has none. The children are
// one composed file with its identities and its parent's name patched per
// level (names of equal length), so that long chains are quick to make.
class DeepChainTest : public ParentChainTest {
protected:
    static qv::Guid GuidFor(size_t level) {
        qv::Guid guid = kBaseGuid;
        guid.bytes[0] = static_cast<uint8_t>(level);
        guid.bytes[1] = static_cast<uint8_t>(level >> 8);
        return guid;
    }
    static std::string Name(size_t level) {
        char name[32];
        std::snprintf(name, sizeof name, "level%04zu.vhdx", level);
        return name;
    }
    std::string Level(size_t level) { return File(Name(level)); }

    // The non-zero 64 KiB pieces of a composed file.
    struct Piece {
        size_t at;
        std::vector<uint8_t> bytes;
    };
    static constexpr size_t kPiece = 64 * 1024;

    static size_t Find(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& what) {
        auto at = std::search(bytes.begin(), bytes.end(), what.begin(), what.end());
        return at == bytes.end() ? SIZE_MAX : static_cast<size_t>(at - bytes.begin());
    }

    // Copies `data` to file offset `at`, which lies inside one piece.
    static void Put(std::vector<Piece>& pieces, size_t at, const void* data, size_t length) {
        for (Piece& piece : pieces)
            if (at >= piece.at && at + length <= piece.at + piece.bytes.size()) {
                std::memcpy(piece.bytes.data() + (at - piece.at), data, length);
                return;
            }
        ADD_FAILURE() << "no piece holds offset " << at;
    }

    void WriteChain(size_t disks) {
        VhdxBuilder builder;
        builder.geometry().has_parent = true;
        builder.SetDataWriteGuid(GuidFor(0));
        builder.AddParentLocator(MakeParentLocator(GuidFor(1), Wide(Level(1)), u"", u""));
        const std::vector<uint8_t> first = builder.Build();
        const size_t name_at = Find(first, qvtest::Utf16Bytes(Wide(Name(1))));
        const size_t linkage_at = Find(first, qvtest::Utf16Bytes(qvtest::GuidText16(GuidFor(1))));
        ASSERT_NE(name_at, SIZE_MAX);
        ASSERT_NE(linkage_at, SIZE_MAX);
        std::vector<Piece> template_pieces;
        static const std::vector<uint8_t> zeros(kPiece, 0);
        for (size_t at = 0; at < first.size(); at += kPiece)
            if (std::memcmp(first.data() + at, zeros.data(), kPiece) != 0)
                template_pieces.push_back({at, {first.begin() + at, first.begin() + at + kPiece}});

        for (size_t level = 0; level + 1 < disks; ++level) {
            std::vector<Piece> pieces = template_pieces;
            const std::vector<uint8_t> name = qvtest::Utf16Bytes(Wide(Name(level + 1)));
            const std::vector<uint8_t> linkage =
                qvtest::Utf16Bytes(qvtest::GuidText16(GuidFor(level + 1)));
            Put(pieces, name_at, name.data(), name.size());
            Put(pieces, linkage_at, linkage.data(), linkage.size());
            // Both headers start a piece: DataWriteGuid at 32, the checksum
            // at 4 over 4 KiB.
            for (Piece& piece : pieces) {
                if (piece.at != 0x10000 && piece.at != 0x20000) continue;
                const qv::Guid self = GuidFor(level);
                std::memcpy(&piece.bytes[32], self.bytes, 16);
                std::memset(&piece.bytes[4], 0, 4);
                const uint32_t checksum = qv::Crc32c(piece.bytes.data(), 4096);
                std::memcpy(&piece.bytes[4], &checksum, 4);
            }
            {
                std::ofstream out(qvtest::PathFromUtf8(Level(level)),
                                  std::ios::binary | std::ios::trunc);
                for (const Piece& piece : pieces) {
                    out.seekp(static_cast<std::streamoff>(piece.at));
                    out.write(reinterpret_cast<const char*>(piece.bytes.data()), kPiece);
                }
                ASSERT_TRUE(out.good());
            }
            std::filesystem::resize_file(qvtest::PathFromUtf8(Level(level)), first.size());
        }
        WriteBase(Level(disks - 1), GuidFor(disks - 1), 0xB0);
    }
};

TEST_F(DeepChainTest, ChainOfSixtyFourDisksOpens) {
    WriteChain(64);
    DiskPtr disk;
    ASSERT_EQ(Open(Level(0), &disk).code, 0) << Dump();
    size_t depth = 0;
    for (const QvVhdxDisk* d = disk.get(); d; d = d->parent) ++depth;
    EXPECT_EQ(depth, 64u);
    std::vector<uint8_t> sector(512);
    ASSERT_EQ(QvVhdxRead(disk.get(), sector.data(), 0, 512).code, 0);
    EXPECT_EQ(sector[0], 0xB0);  // from the base, 63 levels down
}

TEST_F(DeepChainTest, ChainOfAThousandDisksIsRefused) {
    WriteChain(1000);
    DiskPtr disk;
    QvVhdxStatus status = Open(Level(0), &disk);
    EXPECT_EQ(status.code, -1392);
    EXPECT_EQ(status.has_system_error, 0u);
    EXPECT_EQ(ErrorsStartingWith("The chain of parent disks is longer than 64 disks"), 1u)
        << Dump();
}

// ---- a parent that cannot serve its child --------------------------------------

TEST_F(ParentChainTest, ParentGeometry) {
    struct Case {
        const char* name;
        void (*change)(VhdxBuilder&);
        int32_t code;
        const char* message;
    };
    const Case cases[] = {
        // A grown child: past its parent's end it reads zeros.
        {"smaller virtual disk",
         [](VhdxBuilder& b) { b.geometry().virtual_disk_size = 4 * kMiB; }, 0, nullptr},
        {"larger logical sectors",
         [](VhdxBuilder& b) {
             b.geometry().logical_sector_size = 4096;
         },
         -1392, "The parent disk's sectors (4096 bytes) are larger than its child's (512 bytes)"},
        {"larger virtual disk, other block size and physical sectors",
         [](VhdxBuilder& b) {
             b.geometry().virtual_disk_size = 64 * kMiB;
             b.geometry().block_size = 4 * kMiB;
             b.geometry().physical_sector_size = 512;
         },
         0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::string base = File("base.vhdx"), child = File("child.vhdx");
        WriteBase(base, kBaseGuid, 0xB0, c.change);
        WriteChild(child, MakeParentLocator(kBaseGuid, Wide(base), u"", u""));
        DiskPtr disk;
        QvVhdxStatus status = Open(child, &disk);
        EXPECT_EQ(status.code, c.code) << Dump();
        if (c.message) {
            EXPECT_EQ(ErrorsStartingWith(c.message), 1u) << Dump();
            continue;
        }
        // The child's last sector reads from the parent, inside its disk.
        std::vector<uint8_t> sector(512, 0xFF);
        ASSERT_EQ(QvVhdxRead(disk.get(), sector.data(), 8 * kMiB - 512, 512).code, 0);
        EXPECT_EQ(sector[0], 0);
        ASSERT_EQ(QvVhdxRead(disk.get(), sector.data(), 0, 512).code, 0);
        EXPECT_EQ(sector[0], 0xB0);
    }
}

}  // namespace
