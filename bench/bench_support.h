// Shared pieces of qvvhdx_bench: timing, buffers of pseudo-random bytes,
// child processes, plain files, the library's handles, the page cache, and
// the figures every section hands to the final table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvvhdx.h"

namespace bench {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

[[noreturn]] void Die(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Progress lines on standard error.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

double Now();

// xorshift64*: the same seed gives both sides the same offsets and bytes.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
};

// A page-aligned buffer, filled with pseudo-random bytes unless seed is 0, so
// that no zero-block shortcut favours either side.
class Buffer {
public:
    Buffer(uint64_t size, uint64_t seed);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

// ---- processes and files -------------------------------------------------

// Runs argv with its output discarded; true when it exited with 0.
bool RunQuiet(const std::vector<std::string>& argv);

// Runs argv and then sync(), and returns the seconds of both together, so a
// program that leaves its data in the page cache pays for it as one that
// flushes does. Dies when the program fails.
double RunTimed(const std::vector<std::string>& argv);

int OpenOrDie(const std::string& path, int flags);
void PwriteOrDie(int fd, const void* buffer, uint64_t length, uint64_t offset);
void PreadOrDie(int fd, void* buffer, uint64_t length, uint64_t offset);
void CloseOrDie(int fd);
void Remove(const std::string& path);
uint64_t FileSize(const std::string& path);
uint64_t AllocatedBytes(const std::string& path);  // st_blocks * 512
uint64_t FreeBytes(const std::string& dir);
void RequireFree(const std::string& dir, uint64_t bytes, const char* what);

// ---- the library ---------------------------------------------------------

void CheckStatus(const QvVhdxStatus& status, const char* what);
QvVhdxDisk* OpenDisk(const std::string& path, bool read_only);
QvVhdxStatus TryCreate(const std::string& path, uint32_t disk_type, uint64_t size,
                       uint32_t block_size, const char* parent_path);
void CreateOrDie(const std::string& path, uint32_t disk_type, uint64_t size, uint32_t block_size,
                 const char* parent_path = nullptr);

// Writes `size` bytes of disk from offset 0 in calls of buffer.size(),
// then flushes.
void FillDisk(QvVhdxDisk* disk, uint64_t size, const Buffer& buffer);

// ---- the page cache ------------------------------------------------------

// Either every timed run starts with the cache dropped (root: sync; echo 3 >
// /proc/sys/vm/drop_caches), or, where that is not permitted or --warm asks
// for it, with the files it reads wholly in the cache on both sides.
class PageCache {
public:
    explicit PageCache(bool warm);
    bool drops() const { return drop_; }
    // Before a run that writes new files: nothing of older runs pending.
    void BeforeWriteRun();
    // Before a run that reads or rewrites the given existing files.
    void BeforeRunOn(const std::vector<std::string>& paths);
    // Reads the files wholly into the cache, whatever the mode. Where the
    // cache can be dropped, it is dropped first: how a file came into the
    // cache (its folio sizes, what is still dirty) changes the cost of later
    // writes into it, so both sides start from the same state.
    void Warm(const std::vector<std::string>& paths);

private:
    bool drop_ = false;
};

// ---- figures -------------------------------------------------------------

// One line of the final table. `ours` and `theirs` are rates (higher is
// faster); ratio is ours / theirs, so 1.0 means equally fast.
struct Figure {
    std::string section;
    std::string name;
    std::string unit;
    std::vector<double> ours;
    std::vector<double> theirs;
    double goal = 0;  // 0: no goal
    // The ratio meets the goal by staying at or below it (a cost, such as
    // memory held, against its bound) rather than by reaching it.
    bool at_most = false;
    std::string note;
};

double Median(std::vector<double> values);

// Runs both sides `reps` times, alternating which goes first; each function
// returns the seconds of one run, which become rates of `work` per second.
// With `settle`, one pair runs first and is not counted: the first run after
// a phase of heavy writing is often slowed by the device still catching up.
template <typename Ours, typename Theirs>
void MeasureInto(Figure* figure, int reps, double work, Ours ours, Theirs theirs,
                 bool settle = true) {
    if (settle) {
        Note("  %s, settling run", figure->name.c_str());
        ours();
        theirs();
    }
    for (int rep = 0; rep < reps; ++rep) {
        Note("  %s, run %d of %d", figure->name.c_str(), rep + 1, reps);
        if (rep % 2 == 0) {
            figure->ours.push_back(work / ours());
            figure->theirs.push_back(work / theirs());
        } else {
            figure->theirs.push_back(work / theirs());
            figure->ours.push_back(work / ours());
        }
    }
}

struct Options {
    std::string dir = ".";
    std::string tool;  // the qvvhdx binary, for the convert and compact sections
    std::string plugin;  // the nbdkit plugin, for the compact section
    uint64_t size_mib = 2048;
    int reps = 5;
    uint64_t random_ops = 50000;
    uint64_t seed = 1;
    bool warm = false;
    bool keep = false;
    bool io = true;
    bool create = true;
    bool chain = true;
    bool convert = true;
    bool scale = true;
    bool threads = true;
    bool resize = true;
    bool compact = true;
};

struct Context {
    Options options;
    PageCache cache;
    std::vector<Figure> figures;
    std::vector<std::string> skipped;  // sections that could not run, with the reason
    std::vector<std::string> checks;   // what the sections verified
};

}  // namespace bench
