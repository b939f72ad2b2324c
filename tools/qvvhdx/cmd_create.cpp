// qvvhdx create: a new fixed, dynamic or differencing disk.
#include <cstdio>

#include <optional>

#include "commands.h"
#include "file_io.h"
#include "library.h"
#include "made_file.h"
#include "text.h"

namespace qvtool {
namespace {

// Turns the parsed command line into one QvVhdxCreateParams and passes it to QvVhdxCreate. Run
// settles the disk type and size first, then fills the parameters in one of two branches,
// differencing or fixed/dynamic, and looks at the target path only after both have passed their
// checks. A guard object created before the library call covers a newly made file until the create
// has succeeded. CreateCommand ties the option table, the help text and Run together.
constexpr uint64_t kMiB = uint64_t{1} << 20;
// The product is computed in 64 bits and comes to 33,554,432, which fits the 32-bit constant.
constexpr uint32_t kDefaultBlockSize = 32 * kMiB;

const char kHelp[] =
    "Usage: qvvhdx create [-t fixed|dynamic|diff] [-s SIZE] [-b BLOCK] [--preallocate]\n"
    "                     [--logical 512|4096] [--physical 512|4096] [--parent FILE] [--force]\n"
    "                     FILE [SIZE]\n"
    "Creates a VHDX disk. The size may also follow the file name, as with qemu-img.\n"
    "\n"
    "  -f, --format vhdx   the only format there is (as qemu-img users type it)\n"
    "  -t, --type TYPE     fixed, dynamic (the default) or diff; --parent alone means diff\n"
    "  -s, --size SIZE     virtual size, 3M to 64T, a whole number of logical sectors\n"
    "  -b, --block-size B  payload block size, a power of two from 1M to 256M (default 32M)\n"
    "      --logical N     logical sector size, 512 (default) or 4096\n"
    "      --physical N    physical sector size, 512 or 4096 (default), not below --logical\n"
    "      --parent FILE   the parent of a differencing disk; the child takes its size and\n"
    "                      sector sizes and has 2M blocks\n"
    "      --preallocate   give a dynamic disk every block now, its space reserved, so that\n"
    "                      the file is never sparse (a fixed disk always is; not for diff)\n"
    "      --force         replace FILE when it exists (without it, an existing FILE is\n"
    "                      refused and left as it is)\n"
    "  -q, --quiet         print nothing on success\n"
    "  -v, --verbose       show the library's warnings\n"
    "\n"
    "Without --preallocate a dynamic or differencing disk takes room on the host only\n"
    "for what is written into it.\n"
    "A create that fails or is interrupted removes the file it made; a file that\n"
    "was there before is never removed.\n"
    "\n"
    "Examples:\n"
    "  qvvhdx create -s 10G disk.vhdx\n"
    "  qvvhdx create -t fixed -s 64M --logical 4096 fixed.vhdx\n"
    "  qvvhdx create --parent disk.vhdx child.vhdx\n";

// Relies on ChoiceOption yielding one of the two listed strings, so std::stoul gets plain digits
// and the cast loses nothing. The fallback applies when the option is not given.
uint32_t SectorOption(const ParsedArgs& args, const std::string& name, uint32_t fallback) {
    std::optional<std::string> value = ChoiceOption(args, name, {"512", "4096"});
    return value ? static_cast<uint32_t>(std::stoul(*value)) : fallback;
}

int Run(const ParsedArgs& args) {
    if (args.operands.empty()) throw UsageError("missing operand: FILE");
    if (args.operands.size() > 2) throw UsageError("unexpected operand '" + args.operands[2] + "'");
    const std::string& path = args.operands[0];

    // The result is dropped on purpose: the call is there for its check of the value, and no later
    // step depends on the format.
    ChoiceOption(args, "format", {"vhdx"});
    std::optional<std::string> type = ChoiceOption(args, "type", {"fixed", "dynamic", "diff"});
    const std::string* parent = args.Get("parent");
    // An explicit --type wins over the guess. With "-t fixed --parent p.vhdx" the type stays
    // fixed, and the else branch below then refuses the parent.
    if (!type) type = parent ? "diff" : "dynamic";

    std::optional<uint64_t> size = SizeOption(args, "size");
    // The second operand and --size are two spellings of one value, so giving both is refused even
    // when they agree.
    if (args.operands.size() == 2) {
        if (size) throw UsageError("the size is given twice");
        size = ParseSize(args.operands[1]);
        if (!size) throw UsageError("invalid size '" + args.operands[1] + "'");
    }

    // Value-initialisation matters: flags is only ever OR-ed into below, and parent_path stays
    // null unless the differencing branch sets it.
    QvVhdxCreateParams params{};
    params.size = sizeof params;
    // Declared in Run's outer scope because the sink taken from it has to stay usable through
    // QvVhdxCreate, and DescribeDisk uses the same object afterwards.
    Messages messages(args.Has("verbose"));
    params.log_sink = messages.Sink();

    if (*type == "diff") {
        if (!parent) throw UsageError("a differencing disk needs --parent FILE");
        // Geometry options are refused rather than ignored, so that nobody believes a child was
        // made with a block or sector size that it does not have.
        for (const char* name : {"size", "block-size", "logical", "physical"})
            if (args.Has(name))
                throw UsageError(std::string("--") + name +
                                 " does not apply to a differencing disk: it takes the "
                                 "parent's geometry");
        // The loop has already refused --size, so a size that gets this far came from the second
        // operand, as in "--parent disk.vhdx child.vhdx 10G".
        if (size) throw UsageError("a differencing disk takes its size from the parent");
        params.disk_type = QVVHDX_DISK_DIFFERENCING;
        // The library takes the geometry from the parent; these only have to
        // be acceptable values.
        params.virtual_disk_size = 3 * kMiB;
        params.block_size = 2 * kMiB;
        params.logical_sector_size = 512;
        params.physical_sector_size = 512;
        // Only a pointer is stored: the string belongs to the parsed arguments and must stay
        // unchanged until QvVhdxCreate returns.
        params.parent_path = parent->c_str();
        if (args.Has("preallocate"))
            throw UsageError("--preallocate does not apply to a differencing disk: its own "
                             "blocks would hide the parent's");
    } else {
        // A parent gets here only with an explicit fixed or dynamic type, since --parent alone has
        // already selected diff.
        if (parent) throw UsageError("--parent needs -t diff");
        if (!size) throw UsageError("missing size: give -s SIZE");
        const std::optional<uint64_t> block = SizeOption(args, "block-size");
        const uint64_t block_size = block ? *block : kDefaultBlockSize;
        // A power of two shares no bit with the number below it: 32M & (32M - 1) is 0, while 3M &
        // (3M - 1) leaves 2M and is refused. Zero would pass that test, so the lower bound has to
        // catch it. The upper bound of 2^28 also makes the narrowing to 32 bits below lossless.
        if (block_size < kMiB || block_size > 256 * kMiB || (block_size & (block_size - 1)) != 0)
            throw UsageError("block size must be a power of two from 1M to 256M");
        params.disk_type = *type == "fixed" ? QVVHDX_DISK_FIXED : QVVHDX_DISK_DYNAMIC;
        params.block_size = static_cast<uint32_t>(block_size);
        params.logical_sector_size = SectorOption(args, "logical", 512);
        params.physical_sector_size = SectorOption(args, "physical", 4096);
        // The defaults differ, 512 logical and 4096 physical, so "--logical 4096" alone passes,
        // but "--logical 4096 --physical 512" stops here.
        if (params.physical_sector_size < params.logical_sector_size)
            throw UsageError("the physical sector size must not be below the logical one");
        // Both bounds are inclusive. The 64 is widened before the shift because 64 << 40 does not
        // fit a 32-bit int.
        if (*size < 3 * kMiB || *size > (uint64_t{64} << 40))
            throw UsageError("size must be from 3M to 64T");
        // Needs logical_sector_size to be set already. For example 3M + 512 bytes is a whole
        // number of 512-byte sectors, but leaves a remainder of 512 with 4096-byte ones and is
        // refused.
        if (*size % params.logical_sector_size != 0)
            throw UsageError("size must be a whole number of " +
                             std::to_string(params.logical_sector_size) + "-byte sectors");
        params.virtual_disk_size = *size;
        if (args.Has("preallocate")) params.flags |= QVVHDX_CREATE_PREALLOCATE;
    }

    // What this command makes it removes again when it fails; a name that
    // was taken before is left to its owner.
    std::optional<MadeFile> made;
    // The guard must exist before the library call, so that a failure during the create finds it
    // in place. For an existing name with --force it stays empty, and a failure then removes
    // nothing here.
    if (!NameExists(path))
        made.emplace(path);
    else if (!args.Has("force"))
        throw Failure("'" + path + "' exists; give --force to replace it");
    Check(QvVhdxCreate(path.c_str(), &params), "cannot create '" + path + "'");
    // Has to come before Keep(): an interrupt noticed here still finds the guard in charge of the
    // new file.
    StopIfInterrupted();
    // From here on the disk counts as finished, so a failure while describing it for the report
    // below does not take it away.
    if (made) made->Keep();
    if (!args.Has("quiet")) {
        // The differencing report uses only the arguments. The other one opens the new disk again,
        // so it can fail after a successful create.
        if (params.disk_type == QVVHDX_DISK_DIFFERENCING)
            std::printf("Formatting '%s', type=diff, parent='%s'\n", path.c_str(), parent->c_str());
        else {
            // The library may make another disk than the one asked for (a
            // small fixed disk gets smaller blocks, and the environment can
            // turn a dynamic request into a fixed disk): show what it made.
            const DiskDescription made = DescribeDisk(path, messages);
            // Refers into the description above, which therefore has to live until the line is
            // printed.
            const DiskLevel& disk = made.disk();
            std::printf("Formatting '%s', type=%s, size=%llu (%s), block_size=%s, sectors=%u/%u\n",
                        path.c_str(), disk.Type().c_str(),
                        static_cast<unsigned long long>(disk.virtual_disk_size),
                        HumanSize(disk.virtual_disk_size).c_str(),
                        HumanSize(disk.block_size).c_str(), disk.logical_sector_size,
                        disk.physical_sector_size);
        }
    }
    return 0;
}

}  // namespace

// The last field of an option entry says whether it takes a value, and a 0 in the middle means it
// has no short letter. Run looks options up by these long names, so a name changed here must
// change there too.
CommandDef CreateCommand() {
    return {"create",
            "create a fixed, dynamic or differencing disk",
            kHelp,
            {{"format", 'f', true},
             {"type", 't', true},
             {"size", 's', true},
             {"block-size", 'b', true},
             {"logical", 0, true},
             {"physical", 0, true},
             {"parent", 0, true},
             {"preallocate", 0, false},
             {"force", 0, false},
             {"quiet", 'q', false},
             {"verbose", 'v', false}},
            &Run};
}

}  // namespace qvtool
