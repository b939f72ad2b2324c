// Storage the caller supplies, held in memory, for tests and fuzz harnesses:
// a QvVhdxStorage over a byte vector with a plan of faults (the n-th read or
// write fails or comes up short, the size shrinks after a number of reads, a
// read claims more than it was asked for), a lock, an alignment, and a
// volume of named storages that a child's open_parent call finds its parent
// in. Counts every call, so tests see what the library asked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvvhdx.h"

namespace qvtest {

struct StorageFaults {
    uint64_t fail_read = 0;       // the n-th read (1-based) fails with read_error; 0: none
    uint32_t read_error = 1117;
    uint64_t short_read = 0;      // the n-th read moves half of what it is asked
    uint64_t long_read = 0;       // the n-th read claims one byte more than asked
    uint64_t fail_write = 0;      // the n-th write fails with write_error
    uint32_t write_error = 112;
    uint64_t shrink_after = 0;    // after this many reads the size is cut to shrink_to
    uint64_t shrink_to = 0;
    uint32_t fail_flush = 0;      // error of every flush; 0: none
    uint32_t lock_error = 0;      // error of the lock call
};

// What the library did with a storage.
struct StorageCounts {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t flushes = 0;
    uint64_t misaligned = 0;      // transfers off the storage's alignment
    int locks_exclusive = 0;
    int locks_shared = 0;
    int closes = 0;
    std::vector<std::string> parents_asked;  // paths open_parent was called with
};

// Named storages one child's open_parent reaches, by the path's last part.
struct StorageVolume;

struct MemoryStorage {
    std::shared_ptr<std::vector<uint8_t>> bytes = std::make_shared<std::vector<uint8_t>>();
    StorageFaults faults;
    StorageCounts counts;
    uint32_t alignment = 0;
    bool read_only = false;       // no write call
    bool fixed_size = false;      // no set_size call
    bool with_lock = true;
    std::shared_ptr<StorageVolume> volume;  // null: no open_parent call

    // The table over this record; the record must outlive the library's use.
    QvVhdxStorage Table();
};

struct StorageVolume {
    std::map<std::string, std::unique_ptr<MemoryStorage>> storages;  // by last path part
    StorageCounts* asked = nullptr;  // where the child's asks are counted
};

}  // namespace qvtest
