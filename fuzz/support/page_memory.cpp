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
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "support/fuzz_support.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kLargestTracked = size_t{256} << 20;

}  // namespace

extern "C" void* qv_fuzz_mmap(void* address, size_t length, int protection, int flags, int file,
                              off_t offset) noexcept {
    const bool anonymous = (flags & MAP_ANONYMOUS) != 0 && address == nullptr && file == -1;
    if (!anonymous || length == 0 || length > kLargestTracked)
        return mmap(address, length, protection, flags, file, offset);
    void* memory = nullptr;
    if (posix_memalign(&memory, kPage, length) != 0) return MAP_FAILED;
    std::memset(memory, 0, length);
    return memory;
}

extern "C" int qv_fuzz_munmap(void* address, size_t length) noexcept {
    if (!__sanitizer_get_ownership(address)) return munmap(address, length);
    // OsPageFree promises the length OsPageAlloc was given.
    if (__sanitizer_get_allocated_size(address) != length)
        qvfuzz::FuzzFail("page memory of %zu bytes released as %zu bytes",
                         __sanitizer_get_allocated_size(address), length);
    std::free(address);
    return 0;
}
