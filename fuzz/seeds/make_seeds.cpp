// Writes the seed corpora of the harnesses: qvfuzz_seeds OUTPUT_DIR makes
// OUTPUT_DIR/<harness>/ folders. The whole-open seeds are the templates with
// a few transfers each, files that the library itself creates, and, when
// qemu-img is on the PATH, files that qemu-img creates.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fuzz_support.h"
#include "support/image.h"
#include "support/templates.h"
#include "support/vhdx_builder.h"
#include "qvvhdx.h"

namespace {

namespace fs = std::filesystem;
using namespace qvfuzz;
using qvtest::kMiB;

// Root of the corpus tree. main sets it before the first seed function runs, and Save builds every
// output path from it.
fs::path g_out;

// Creates the harness folder on demand, so no caller has to. An existing seed of the same name is
// truncated and replaced, which makes names within one harness have to differ. A failed open needs
// no check of its own: writing to an unopened stream sets its error state, and the test behind the
// write sees both cases.
void Save(const std::string& harness, const std::string& name, const std::vector<uint8_t>& bytes) {
    fs::create_directories(g_out / harness);
    std::ofstream file(g_out / harness / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) FuzzFail("cannot write seed %s/%s", harness.c_str(), name.c_str());
}

// Yields an empty vector when the file cannot be opened, because the iterators then meet at once.
// FileSeed relies on this to pass over such a file.
std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// Index of the last entry of Templates(), on which FileSeed lays whole files. A template added
// behind it would silently become the base of those seeds.
size_t BlankTemplate() { return Templates().size() - 1; }

// Turns a finished disk file into an input for the open harness. The writer gets the file's size
// and its nonzero runs, then a few reads and writes to make once the disk is open.
void FileSeed(const std::string& name, const fs::path& path, uint8_t flags) {
    const std::vector<uint8_t> image = ReadFile(path);
    // Skips quietly instead of failing: an unreadable file arrives here as empty, and one above
    // kMaxImageSize (32 MiB) is larger than the decoder lets an input make.
    if (image.empty() || image.size() > kMaxImageSize) return;
    OpenInputWriter writer(static_cast<uint8_t>(BlankTemplate()), flags);
    writer.WholeFile(image.size(), NonZeroRuns(image));
    // The second Read repeats the arguments of the Write before it, so it covers the range just
    // written.
    writer.Read(0, 0, 8).Write(3, 1, 16).Read(3, 1, 16).Write(1, 0, 1);
    Save("open", name, writer.bytes());
}

// Writes the seeds of the open and storage harnesses. Disk files are made in `work` only to be
// read back by FileSeed; what ends up in the corpus is the encoded input, not the .vhdx file.
void OpenSeeds(const fs::path& work) {
    const std::vector<DiskTemplate>& templates = Templates();
    for (size_t t = 0; t < templates.size(); ++t) {
        // Each element is spelled as uint8_t because the loop's initializer list needs a single
        // type; a bare 0 would be an int. Each template gets 4 open seeds here, 4 * 4 storage
        // seeds and one patched seed, 21 in all.
        for (uint8_t flags : {uint8_t{0}, kFlagReadOnly, kFlagUnbuffered,
                              uint8_t{kFlagUnbuffered | kFlagFixChecksums}}) {
            OpenInputWriter writer(static_cast<uint8_t>(t), flags);
            // The shift binds tighter than the or, so the last mode is 3 | 16 = 19: 3 in the low
            // two bits and 4 above them.
            writer.Read(0, 0, 16).Read(1, 0, 8).Read(3, 1, 64).Read(3 | 4 << 2, 2, 2);
            writer.Write(3, 1, 16).Read(0, 2040, 255).Write(0, 4096, 1).Write(0x80, 0, 1);
            Save("open", templates[t].name + "-" + std::to_string(flags), writer.bytes());
            // The storage harness takes the same input and a plan of faults
            // behind it: none, then an error, a short read and a shrink early
            // in the open, in the child's storage and in the parent's.
            const uint8_t plans[][4] = {{0, 0, 0, 0}, {1, 0, 3, 0}, {2, 1, 2, 0}, {4, 2, 5, 0}};
            for (size_t p = 0; p < std::size(plans); ++p) {
                // A fresh copy for each plan, so that the four plan bytes follow the plain input
                // directly and not the plan of the round before.
                std::vector<uint8_t> bytes = writer.bytes();
                bytes.insert(bytes.end(), plans[p], plans[p] + 4);
                Save("storage", templates[t].name + "-" + std::to_string(flags) + "-" + std::to_string(p),
                     bytes);
            }
        }
        // One damaged field per area, with the checksums made right again.
        OpenInputWriter writer(static_cast<uint8_t>(t), kFlagFixChecksums);
        // In the VHDX layout, offset 64 of a header holds the log version and then the version,
        // which become 0xFFFF and 0. The metadata table has a 32-byte header, and an entry keeps
        // its length at byte 20, so 32 + 20 is the first entry's length, whose low half becomes
        // 0x0040 = 64.
        writer.Patch(kHeader2, 64, {0xFF, 0xFF, 0, 0}).Patch(kMetadataTable, 32 + 20, {0x40, 0x00});
        // BAT entries are 8 bytes, so offset 8 is the second one. Read as little-endian the bytes
        // give 0x500006: state 6 in the low bits and a file offset of 0x500000, 5 MiB.
        writer.Patch(kBatArea, 8, {0x06, 0, 0x50, 0, 0, 0, 0, 0}).Read(0, 2048, 16);
        Save("open", templates[t].name + "-patched", writer.bytes());
    }

    // Files the library creates.
    struct Made {
        const char* name;
        uint32_t type;
        uint64_t size;
        uint32_t block;
        uint32_t logical;
    };
    // The sizes give 16 blocks of 1 MiB, 2 blocks of 32 MiB with 4096-byte logical sectors, and 4
    // blocks of 2 MiB.
    const Made made[] = {{"lib-dynamic", QVVHDX_DISK_DYNAMIC, 16 * kMiB, 1 * kMiB, 512},
                         {"lib-dynamic-4k", QVVHDX_DISK_DYNAMIC, 64 * kMiB, 32 * kMiB, 4096},
                         {"lib-fixed", QVVHDX_DISK_FIXED, 8 * kMiB, 2 * kMiB, 512}};
    for (const Made& m : made) {
        const fs::path path = work / (std::string(m.name) + ".vhdx");
        // The braces zero every field, so whatever is not assigned below reaches the library as 0.
        QvVhdxCreateParams params{};
        params.size = sizeof params;
        params.disk_type = m.type;
        params.block_size = m.block;
        params.virtual_disk_size = m.size;
        params.logical_sector_size = m.logical;
        params.physical_sector_size = 4096;
        const QvVhdxStatus status = QvVhdxCreate(path.c_str(), &params);
        // Fatal, since a library that cannot create a plain disk would otherwise only show as
        // missing seeds.
        if (status.code != 0) FuzzFail("create %s failed: %d", m.name, status.code);
        FileSeed(m.name, path, 0);
        FileSeed(std::string(m.name) + "-ro", path, kFlagReadOnly);
    }

    // Files qemu-img creates.
    if (std::system("command -v qemu-img >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "qvfuzz_seeds: qemu-img not found, no qemu seeds\n");
        return;
    }
    const char* options[] = {"subformat=dynamic", "subformat=dynamic,block_size=8M",
                             "subformat=fixed", "subformat=dynamic,log_size=1M,block_size=1M"};
    int n = 0;
    for (const char* option : options) {
        const fs::path path = work / ("qemu-" + std::to_string(n) + ".vhdx");
        // The single quotes keep a path with spaces together as one shell word.
        const std::string command = "qemu-img create -q -f vhdx -o " + std::string(option) + " '" +
                                    path.string() + "' 8M";
        if (std::system(command.c_str()) != 0) FuzzFail("%s failed", command.c_str());
        FileSeed("qemu-" + std::to_string(n), path, 0);
        // A file with data that qemu-img wrote.
        const fs::path raw = work / "raw.img";
        std::vector<uint8_t> bytes(2 * kMiB);
        // 512 * 31 is a multiple of 256, so without the second term all sectors would be alike.
        // With it, sector n starts with the byte n mod 256: byte 0 is 0 and byte 512 is 1.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
        // The stream is a temporary, destroyed at the end of this statement. That closes and
        // flushes raw.img before qemu-img reads it below.
        std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
        const fs::path converted = work / ("qemu-data-" + std::to_string(n) + ".vhdx");
        const std::string convert = "qemu-img convert -q -f raw -O vhdx -o " + std::string(option) +
                                    " '" + raw.string() + "' '" + converted.string() + "'";
        // Unlike the create above, a failed convert only drops this one seed.
        if (std::system(convert.c_str()) == 0) FileSeed("qemu-data-" + std::to_string(n), converted, 0);
        ++n;
    }
}

// Three seeds for each first byte from 0 to 3. The braced lists become the bytes of the seed
// themselves: {t, 1} is the two bytes t and 1, not t copies of 1.
void MetadataSeeds() {
    for (uint8_t t = 0; t < 4; ++t) {
        Save("metadata", "region-" + std::to_string(t), {t, 1});
        Save("metadata", "region-nodump-" + std::to_string(t), {t, 0});
        // A block size patched to 0 and a region of 128 KiB.
        Save("metadata", "patched-" + std::to_string(t),
             {t, 1, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 2, 0, 0, 1, 0});
    }
}

void ParentLocatorSeeds() {
    const qv::Guid linkage = qvtest::GuidOf("3e9a61c4-0b7d-4f25-8c1e-5a2b9d07f364");
    // One locator with all three paths filled, one with just an absolute path and one with just a
    // relative path. The last has characters that take two and three bytes in UTF-8 but one unit
    // each in UTF-16.
    const std::vector<qvtest::ParentLocator> locators = {
        qvtest::MakeParentLocator(linkage, u"C:\\disks\\base.vhdx", u"..\\base.vhdx",
                                  u"\\\\?\\Volume{6b1f0c2e-93d4-4a57-b8e6-21c0f3a9d7e4}\\base.vhdx"),
        qvtest::MakeParentLocator(linkage, u"/tmp/base.vhdx", u"", u""),
        qvtest::MakeParentLocator(linkage, u"", u"base \u00e9\u4e2d.vhdx", u""),
    };
    // Runs on across both loops, so the three locators with two flag bytes each become locator-0
    // to locator-5.
    int n = 0;
    for (const qvtest::ParentLocator& locator : locators) {
        std::vector<uint8_t> item = qvtest::BuildParentLocatorItem(locator);
        for (uint8_t flags : {uint8_t{0}, uint8_t{1}}) {
            std::vector<uint8_t> seed{flags};
            seed.insert(seed.end(), item.begin(), item.end());
            Save("parent_locator", "locator-" + std::to_string(n++), seed);
        }
    }
    // A copy of the full locator with one more key, parent_linkage2, that carries the same GUID as
    // the linkage.
    qvtest::ParentLocator second = locators[0];
    second.entries.push_back({u"parent_linkage2", qvtest::GuidText16(linkage)});
    std::vector<uint8_t> seed{1};
    const std::vector<uint8_t> item = qvtest::BuildParentLocatorItem(second);
    seed.insert(seed.end(), item.begin(), item.end());
    Save("parent_locator", "locator-linkage2", seed);
}

// Builds one plugin item for each volume count from 0 to 3 and saves it behind two different first
// bytes.
void PluginItemSeeds() {
    qvtest::PluginItem plugin;
    plugin.virtual_disk_size = 4 * kMiB;
    plugin.mbr_gpt_size = 17 * 1024;
    plugin.gpt_trailer_length = 16 * 1024;
    // Places the trailer flush with the end of the disk: offset 4 MiB - 16 KiB plus length 16 KiB
    // is the virtual size.
    plugin.gpt_trailer_disk_offset = 4 * kMiB - 16 * 1024;
    plugin.max_metadata = 4096;
    for (int volumes = 0; volumes <= 3; ++volumes) {
        qvtest::PluginItem item = plugin;
        for (int v = 0; v < volumes; ++v) {
            qvtest::PluginVolume volume;
            // Sizes grow while offsets step by 1 MiB, so the ranges are 0 to 1, 1 to 3 and 2 to 5
            // MiB: the later volumes overlap. The password lengths are 0, 8 and 16, which includes
            // a volume without one.
            volume.volume_size = (v + 1) * 1024 * 1024;
            volume.volume_offset = static_cast<uint64_t>(v) * kMiB;
            volume.cb_password = static_cast<uint16_t>(8 * v);
            volume.image_file_list = v == 1 ? u"second \u00e9\u4e2d.img" : u"C:\\images\\volume.img";
            item.volumes.push_back(volume);
        }
        std::vector<uint8_t> seed{1};
        const std::vector<uint8_t> bytes = qvtest::BuildPluginItem(item);
        seed.insert(seed.end(), bytes.begin(), bytes.end());
        Save("plugin_item", "plugin-" + std::to_string(volumes), seed);
        // Changes just the leading byte; the item behind it stays byte for byte the same.
        seed[0] = 3;
        Save("plugin_item", "plugin-fixed-" + std::to_string(volumes), seed);
    }
}

void LogCheckSeeds() {
    for (const DiskTemplate& disk : Templates()) {
        // The template is found by its name. If it is renamed, this function writes no seeds and
        // reports nothing.
        if (disk.name != "log-4k") continue;
        const std::vector<uint8_t> image = TemplateImage(disk);
        const AreaPlace log = disk.areas[kLogArea];
        for (uint8_t flags : {uint8_t{1}, uint8_t{3}, uint8_t{0}, uint8_t{5}}) {
            // Seven leading bytes, of which the first varies, then the first 16384 bytes of the
            // template's log area. The image has to reach at least that far past log.offset,
            // because the iterators are not checked.
            std::vector<uint8_t> seed{flags, 0, 0, 0x10, 0, 1, 0};
            seed.insert(seed.end(), image.begin() + static_cast<std::ptrdiff_t>(log.offset),
                        image.begin() + static_cast<std::ptrdiff_t>(log.offset + 16384));
            Save("log_check", "log-" + std::to_string(flags), seed);
        }
    }
}

// Replay inputs (see harness/replay_fuzz.cpp): flags, then entries of
// slot, step, tail, flags, count and updates of kind, u16 units, zero units,
// fill; then no patches.
void ReplaySeeds() {
    using Bytes = std::vector<uint8_t>;
    // Reads as flags 0; an entry with slot 0, step 1, tail 0, flags 0 and count 2; an update of
    // kind 4 with 2 units and fill 0xA1; an update of kind 0 with fill 0x06; and the closing 0 for
    // no patches. The count must match the updates that follow, or the later bytes shift their
    // meaning.
    const Bytes one_entry = {0, 0, 1, 0, 0, 2, /*data to block 0*/ 4, 2, 0, 0, 0xA1,
                             /*BAT page*/ 0, 0, 0, 0, 0x06, 0};
    // The slots are 0, 2 and 4. The third entry has two updates: kind 7 with 16 units, 4 zero
    // units and fill 0, then kind 4 with fill 0xB3.
    const Bytes three_entries = {0,
                                 0, 1, 0, 0, 1, 4, 1, 0, 0, 0xB1,
                                 2, 1, 0, 0, 1, 6, 3, 0, 0, 0xB2,
                                 4, 1, 0, 0, 2, 7, 16, 0, 4, 0, 4, 0, 0, 0, 0xB3,
                                 0};
    // Two entries, at slots 255 and 1, both with step 1 and tail 255 and with one update each.
    const Bytes wrapping = {0, 255, 1, 255, 0, 1, 4, 0, 0, 0, 0xC1, 1, 1, 255, 0, 1, 6, 0, 0, 0, 0xC2, 0};
    for (uint8_t flags : {uint8_t{0}, uint8_t{1}, uint8_t{3}}) {
        Bytes seed = one_entry;
        // Byte 0 of each array is a placeholder for the flags, overwritten in the copy.
        seed[0] = flags;
        Save("replay", "one-" + std::to_string(flags), seed);
        seed = three_entries;
        seed[0] = flags;
        Save("replay", "three-" + std::to_string(flags), seed);
        seed = wrapping;
        seed[0] = flags;
        Save("replay", "wrapping-" + std::to_string(flags), seed);
    }
}

void AlignerSeeds() {
    // unit, then op (u32 offset, u16 length, u8 skew)...
    auto op = [](std::vector<uint8_t>* s, uint8_t kind, uint32_t offset, uint16_t length, uint8_t skew) {
        s->push_back(kind);
        for (int i = 0; i < 4; ++i) s->push_back(static_cast<uint8_t>(offset >> (8 * i)));
        s->push_back(static_cast<uint8_t>(length));
        s->push_back(static_cast<uint8_t>(length >> 8));
        s->push_back(skew);
    };
    for (uint8_t unit = 0; unit < 8; ++unit) {
        std::vector<uint8_t> s{unit};
        op(&s, 0, 100, 700, 3);
        // Starts at 800, exactly where the op before it ends (100 + 700).
        op(&s, 0, 800, 300, 0);
        op(&s, 3, 4096, 8192, 0);
        op(&s, 1, 0, 5000, 7);
        // Kind 2 is written as a single byte without offset, length or skew; the next op starts
        // right behind it.
        s.push_back(2);
        // Two bytes on either side of the 64 KiB boundary. The op after it starts 17 bytes before
        // 128 KiB and runs across that one.
        op(&s, 0, 65535, 2, 1);
        op(&s, 3, 131072 - 17, 40000, 9);
        Save("aligner", "sequence-" + std::to_string(unit), s);
    }
}

// Child-write inputs (see harness/child_writes_fuzz.cpp): the parent's cut,
// flags, a patched entry, then steps (op, u16 where in 4 KiB, u8 sectors).
void ChildWritesSeeds() {
    auto step = [](std::vector<uint8_t>* s, uint8_t op, uint16_t where, uint8_t sectors) {
        s->push_back(op);
        s->push_back(static_cast<uint8_t>(where));
        s->push_back(static_cast<uint8_t>(where >> 8));
        s->push_back(sectors);
    };
    // The cut is in units of 128 KiB: 40 gives 5 MiB, 36 gives 4.5 MiB, and 0 goes with the whole
    // parent. The block and mib fields are nonzero just in rows whose flags contain 2.
    const struct {
        const char* name;
        uint8_t cut;  // 128 KiB units
        uint8_t flags;
        uint8_t block;
        uint8_t mib;
    } parents[] = {{"whole", 0, 0, 0, 0},        {"cut-5MiB", 40, 0, 0, 0},
                   {"cut-4.5MiB", 36, 1, 0, 0},  {"cut-6MiB", 48, 0, 0, 0},
                   {"entry-past-end", 0, 2, 0, 64}, {"entry-on-bat", 0, 3, 2, 3}};
    for (const auto& p : parents) {
        // These four bytes come before the steps, in this order; each step then adds four more.
        std::vector<uint8_t> s{p.cut, p.flags, p.block, p.mib};
        step(&s, 0, 0, 1);           // 512 bytes at 0
        step(&s, 0, 1024, 1);        // 512 bytes at 4 MiB
        step(&s, 2, 0, 8);           // a read at 0
        step(&s, 1, 2, 8);           // behind a gap in block 0
        // The low three bits are the op and 3 sits above them, giving 24. The place is 512 * 4 KiB
        // = 2 MiB.
        step(&s, 0 | 3 << 3, 512, 0);  // 1 MiB at 2 MiB: block 2 whole
        step(&s, 7, 0, 0);           // flush, close, open again
        step(&s, 0, 1536, 16);       // into block 6
        step(&s, 3, 0, 0);           // flush
        // 1537 * 4 KiB is 6 MiB + 4 KiB, a place within the 8 KiB that the step at 1536 spans.
        step(&s, 1 | 1 << 3, 1537, 3);
        Save("child_writes", p.name, s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qvfuzz_seeds OUTPUT_DIR\n");
        return 2;
    }
    // Has to come before the seed functions, which all save below it.
    g_out = argv[1];
    const fs::path work = g_out / "work";
    fs::create_directories(work);
    OpenSeeds(work);
    MetadataSeeds();
    ParentLocatorSeeds();
    PluginItemSeeds();
    LogCheckSeeds();
    ReplaySeeds();
    AlignerSeeds();
    ChildWritesSeeds();
    // The intermediate disk files lie inside the output folder, so they are removed to leave just
    // the harness folders. FuzzFail aborts, so after a failure `work` stays behind.
    fs::remove_all(work);
    return 0;
}
