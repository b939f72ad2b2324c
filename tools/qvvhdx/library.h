// The tool's side of the library's exported interface: the message sink,
// owners for disk handles, and the structure dump read back into a
// description of the disk and its parent chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dump_parser.h"
#include "qvvhdx.h"

namespace qvtool {

// Where the library's messages go. Level 2 always reaches standard error,
// prefixed with the program's name; level 1 only when verbose; level 0 goes
// to the dump parser when one is attached, to standard output when echoing
// the dump, and nowhere otherwise.
class Messages {
public:
    explicit Messages(bool verbose = false) : verbose_(verbose) {}
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;

    QvVhdxLogSink Sink();
    void set_parser(DumpParser* parser) { parser_ = parser; }
    void set_echo_dump(bool echo) { echo_dump_ = echo; }

    bool verbose() const { return verbose_; }
    // Level-2 lines delivered so far.
    int errors() const { return errors_; }
    // The first dump line the attached parser could not read, or empty.
    const std::string& parse_error() const { return parse_error_; }

private:
    static void Deliver(void* context, uint32_t level, const char* text);

    bool verbose_;
    bool echo_dump_ = false;
    DumpParser* parser_ = nullptr;
    int errors_ = 0;
    std::string parse_error_;
};

// Prints "qvvhdx: TEXT" on standard error.
void PrintError(const std::string& text);

struct DiskCloser {
    void operator()(QvVhdxDisk* disk) const { QvVhdxClose(disk); }
};
using DiskHandle = std::unique_ptr<QvVhdxDisk, DiskCloser>;

struct OpenOptions {
    bool read_only = true;
    bool dump = false;
    bool force_share = false;  // read-only without the locks (info -U)
};

// Opens the disk; throws Failure (naming the path and the status) when the
// library refuses.
DiskHandle OpenDisk(const std::string& path, const OpenOptions& options, Messages& messages);

// The failure text of a status: "cannot open 'x': error -2".
std::string StatusText(const QvVhdxStatus& status);
// Throws Failure with "WHAT: error CODE" when the status is a failure.
void Check(const QvVhdxStatus& status, const std::string& what);

// One level of an opened chain: the file's path as the open found it (for
// level 0 the path given) and its dump.
struct ChainLevel {
    std::string path;
    const DiskDump* dump;
};

// A disk described through its dump, with its whole parent chain.
struct DiskDescription {
    std::unique_ptr<DiskDump> root;
    std::vector<ChainLevel> levels;  // levels[0] is the disk itself

    const DiskDump& disk() const { return *root; }
};

// Opens the disk read-only with the dump on, reads the dump, closes the disk
// again. The handle is released before this returns, so the caller may open
// any level of the chain read-write afterwards; with `keep_open` the handle
// (still read-only) is handed to the caller instead.
DiskDescription DescribeDisk(const std::string& path, Messages& messages,
                             DiskHandle* keep_open = nullptr, bool force_share = false);

// Throws Failure when `output` names the disk or one of its parents: writing
// there would destroy what is being read.
void RefuseOutputInChain(const DiskDescription& description, const std::string& output);

// The sector size and byte size of an open disk; throws Failure.
struct DiskSize {
    uint64_t sector_size;
    uint64_t bytes;
};
DiskSize SizeOf(QvVhdxDisk* disk, const std::string& path);

// Whole-sector transfers; throw Failure naming the path and the range.
void ReadSectors(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length,
                 const std::string& path);
void WriteSectors(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length,
                  const std::string& path);
// Writes the block table back; throws Failure. Call before the handle closes,
// since QvVhdxClose reports nothing.
void FlushDisk(QvVhdxDisk* disk, const std::string& path);

// The candidate that the library takes for a parent of the disk at
// `child_path`: the first of the relative, volume and absolute paths that
// names an existing file or directory; the relative path is read from the
// folder of the child's file, the others stand as they are. Empty when none
// exists.
std::string FoundParentPath(const DumpedLinkage& linkage, const std::string& child_path);

// Block index of a block line; throws Failure when the block size is not a
// whole number of MiB (the dump gives offsets in MiB).
uint64_t BlockIndex(const DiskDump& disk, const DumpedBlock& block);

}  // namespace qvtool
