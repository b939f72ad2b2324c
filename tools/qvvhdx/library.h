// The tool's side of the library's exported interface: the message sink,
// owners for disk handles, the description of a disk and its parent chain,
// and transfers that throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvvhdx.h"

namespace qvtool {

// Where the library's messages go. Level 2 always reaches standard error,
// prefixed with the program's name; level 1 only when verbose; level 0 goes
// to standard output when echoing the dump, and nowhere otherwise.
class Messages {
public:
    explicit Messages(bool verbose = false) : verbose_(verbose) {}
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;

    QvVhdxLogSink Sink();
    void set_echo_dump(bool echo) { echo_dump_ = echo; }

    bool verbose() const { return verbose_; }
    // Level-2 lines delivered so far.
    int errors() const { return errors_; }

    // While held, level-2 lines are kept instead of printed (one thread:
    // the one that opens a disk); Release prints them, Drop forgets them.
    void Hold() { holding_ = true; }
    void Release();
    void Drop();

private:
    static void Deliver(void* context, uint32_t level, const char* text);

    bool verbose_;
    bool echo_dump_ = false;
    bool holding_ = false;
    std::vector<std::string> held_;
    // Counted from any thread: convert's readers share one sink.
    std::atomic<int> errors_{0};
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
    // The disk's parent (a path or an NBD URI) in place of what its parent
    // locator names (--parent); empty: the locator's.
    std::string parent = {};
};

// Opens the disk; throws Failure (naming the path and the status) when the
// library refuses. An NBD URI, and a disk with `parent` given, open through
// the tool's own storage (storage_chain.h).
DiskHandle OpenDisk(const std::string& path, const OpenOptions& options, Messages& messages);

// The failure text of a status: "cannot open 'x': error -2".
std::string StatusText(const QvVhdxStatus& status);
// Throws Failure with "WHAT: error CODE" when the status is a failure.
void Check(const QvVhdxStatus& status, const std::string& what);

// One level of an opened chain as QvVhdxGetInfo describes it, with the
// path the library opened it from (for level 0 the path given). `path`
// hides the record's own buffer field, which is null here.
struct DiskLevel : QvVhdxInfo {
    std::string path;

    // "fixed", "dynamic" or "differencing".
    std::string Type() const;
};

// A disk with its whole parent chain.
struct DiskDescription {
    std::vector<DiskLevel> levels;  // levels[0] is the disk itself

    const DiskLevel& disk() const { return levels[0]; }
};

// Every level of an open disk's chain; throws Failure.
DiskDescription DescribeOpenDisk(QvVhdxDisk* disk, const std::string& path);

// Opens the disk read-only, describes it and closes it again, so that the
// caller may open any level of the chain read-write afterwards; with
// `keep_open` the handle (still read-only) is handed to the caller instead.
DiskDescription DescribeDisk(const std::string& path, Messages& messages,
                             DiskHandle* keep_open = nullptr, bool force_share = false,
                             const std::string& parent = "");

// Throws Failure when `output` names the disk or one of its parents: writing
// there would destroy what is being read.
void RefuseOutputInChain(const DiskDescription& description, const std::string& output);

// A GUID of the file's byte layout, braced, in lower case.
std::string GuidText(const uint8_t (&guid)[16]);

// The sector size and byte size of an open disk; throws Failure.
struct DiskSize {
    uint64_t sector_size;
    uint64_t bytes;
};
DiskSize SizeOf(QvVhdxDisk* disk, const std::string& path);

// Whole-sector transfers; throw Failure naming the path and the range. A
// read gives zeros for the ranges the disk holds no contents for.
void ReadSectors(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length,
                 const std::string& path);
void WriteSectors(QvVhdxDisk* disk, void* buffer, uint64_t offset, uint64_t length,
                  const std::string& path);
// Writes the block table back; throws Failure. Call before the handle closes,
// since QvVhdxClose reports nothing.
void FlushDisk(QvVhdxDisk* disk, const std::string& path);

// Discards the range (whole sectors) through QvVhdxTrim; throws Failure.
void TrimSectors(QvVhdxDisk* disk, uint64_t offset, uint64_t length, const std::string& path);

// Makes the range read as zeros: a discard, then zeros written wherever the
// disk still reads something else (pieces of blocks the file does not hold,
// through which a parent shows). Throws Failure.
void ZeroSectors(QvVhdxDisk* disk, uint64_t offset, uint64_t length, const std::string& path);

}  // namespace qvtool
