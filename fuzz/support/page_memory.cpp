// The library's page memory, made visible to AddressSanitizer.
//
// OsPageAlloc takes its buffers from anonymous mmap, which the sanitizer does
// not track: a read past the end of the BAT, the scratch buffer or the
// metadata table would go unnoticed while it stays inside mapped pages. The
// fuzz build compiles the POSIX OS layer with mmap and munmap renamed to the
// two functions below (see fuzz/CMakeLists.txt), which serve such requests
// from the sanitizer's heap instead: page-aligned, zeroed, exactly as long as
// asked, with a red zone behind. The library's own code is unchanged.
//
// Requests above kLargestTracked (a table length taken from a damaged file)
// keep the real, lazily committed mapping, as the library would get it.
//
// Every input allocates and releases the same few buffers (the header area's
// scratch, the BAT, the metadata table); fresh memory from the sanitizer's
// allocator costs a mapping and its page faults each time. Released buffers
// therefore wait in a small pool, poisoned, so that a use after release is
// still reported, and a request of the same length takes one back, zeroed.
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "support/fuzz_support.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kLargestTracked = size_t{256} << 20;
constexpr size_t kLargestPooled = size_t{64} << 20;
constexpr int kPoolSlots = 8;

struct Pooled {
    void* memory = nullptr;
    size_t length = 0;
};

Pooled g_pool[kPoolSlots];
int g_next_victim = 0;

void* TakePooled(size_t length) {
    for (Pooled& slot : g_pool) {
        if (slot.memory == nullptr || slot.length != length) continue;
        void* memory = slot.memory;
        slot = Pooled{};
        ASAN_UNPOISON_MEMORY_REGION(memory, length);
        return memory;
    }
    return nullptr;
}

void Pool(void* memory, size_t length) {
    if (length > kLargestPooled) {
        std::free(memory);
        return;
    }
    Pooled* slot = nullptr;
    for (Pooled& candidate : g_pool)
        if (candidate.memory == nullptr) slot = &candidate;
    if (slot == nullptr) {
        slot = &g_pool[g_next_victim];
        g_next_victim = (g_next_victim + 1) % kPoolSlots;
        ASAN_UNPOISON_MEMORY_REGION(slot->memory, slot->length);
        std::free(slot->memory);
    }
    ASAN_POISON_MEMORY_REGION(memory, length);
    *slot = Pooled{memory, length};
}

}  // namespace

extern "C" void* qv_fuzz_mmap(void* address, size_t length, int protection, int flags, int file,
                              off_t offset) noexcept {
    const bool anonymous = (flags & MAP_ANONYMOUS) != 0 && address == nullptr && file == -1;
    if (!anonymous || length == 0 || length > kLargestTracked)
        return mmap(address, length, protection, flags, file, offset);
    void* memory = TakePooled(length);
    if (memory == nullptr && posix_memalign(&memory, kPage, length) != 0) return MAP_FAILED;
    std::memset(memory, 0, length);
    return memory;
}

extern "C" int qv_fuzz_munmap(void* address, size_t length) noexcept {
    if (!__sanitizer_get_ownership(address)) return munmap(address, length);
    // OsPageFree promises the length OsPageAlloc was given.
    if (__sanitizer_get_allocated_size(address) != length)
        qvfuzz::FuzzFail("page memory of %zu bytes released as %zu bytes",
                         __sanitizer_get_allocated_size(address), length);
    Pool(address, length);
    return 0;
}
