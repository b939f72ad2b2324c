/*
 * Serves reads, writes and the other storage calls from a byte vector, failing or distorting them
 * as the record's fault plan says. Table() hands out the callbacks with the record itself as
 * context, so each call reaches the same bytes, counts and faults. Faults are looked up at call
 * time, so a plan changed after Table() still takes effect.
 */
#include "support/memory_storage.h"

#include <cstring>

namespace qvtest {
namespace {

constexpr uint32_t kErrorNotFound = 2;

MemoryStorage* Of(void* context) { return static_cast<MemoryStorage*>(context); }

bool Misaligned(const MemoryStorage* storage, const void* buffer, uint64_t length, uint64_t offset) {
    const uint64_t unit = storage->alignment;
    // An alignment of 0 or 1 turns the check off; a misaligned transfer is counted by the callers
    // but still carried out.
    return unit > 1 && (offset % unit || length % unit || reinterpret_cast<uintptr_t>(buffer) % unit);
}

uint32_t Read(void* context, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    MemoryStorage* s = Of(context);
    // Counting first makes the numbers 1-based, so a fault left at 0 never matches.
    const uint64_t n = ++s->counts.reads;
    if (Misaligned(s, buffer, length, offset)) ++s->counts.misaligned;
    // With shrink_after 2, the third read is the first to meet the cut size.
    if (s->faults.shrink_after != 0 && n > s->faults.shrink_after &&
        s->bytes->size() > s->faults.shrink_to)
        s->bytes->resize(s->faults.shrink_to);
    if (n == s->faults.fail_read) return s->faults.read_error;
    const uint64_t size = s->bytes->size();
    // With 8192 bytes held, 512 asked at 8000 gives 192, and a short read halves that to 96.
    uint64_t moved = offset >= size ? 0 : size - offset;
    if (moved > length) moved = length;
    if (n == s->faults.short_read) moved /= 2;
    if (moved) std::memcpy(buffer, s->bytes->data() + offset, moved);
    *done = static_cast<uint32_t>(moved);
    // Only the claim exceeds the request; the copy above stayed within length.
    if (n == s->faults.long_read) *done = length + 1;
    return 0;
}

uint32_t Write(void* context, const void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    MemoryStorage* s = Of(context);
    const uint64_t n = ++s->counts.writes;
    if (Misaligned(s, buffer, length, offset)) ++s->counts.misaligned;
    if (n == s->faults.fail_write) return s->faults.write_error;
    // A gap between the old end and the offset is filled with zeros.
    if (offset + length > s->bytes->size()) s->bytes->resize(offset + length);
    std::memcpy(s->bytes->data() + offset, buffer, length);
    *done = length;
    return 0;
}

uint32_t Flush(void* context) {
    MemoryStorage* s = Of(context);
    ++s->counts.flushes;
    return s->faults.fail_flush;
}

uint32_t GetSize(void* context, uint64_t* size) {
    *size = Of(context)->bytes->size();
    return 0;
}

uint32_t SetSize(void* context, uint64_t size) {
    Of(context)->bytes->resize(size);
    return 0;
}

uint32_t Lock(void* context, uint32_t exclusive) {
    MemoryStorage* s = Of(context);
    if (s->faults.lock_error) return s->faults.lock_error;
    ++(exclusive ? s->counts.locks_exclusive : s->counts.locks_shared);
    return 0;
}

uint32_t OpenParent(void* context, const char* path, QvVhdxStorage* parent) {
    MemoryStorage* s = Of(context);
    s->counts.parents_asked.push_back(path);
    std::string name = path;
    // "a/b/base.vhdx" is looked up as "base.vhdx".
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    auto found = s->volume->storages.find(name);
    if (found == s->volume->storages.end()) return kErrorNotFound;
    const QvVhdxStorage table = found->second->Table();
    // The caller must set parent->size beforehand; if too small, nothing is written.
    if (parent->size < sizeof table) return 87;
    *parent = table;
    return 0;
}

void Close(void* context) { ++Of(context)->counts.closes; }

}  // namespace

QvVhdxStorage MemoryStorage::Table() {
    QvVhdxStorage table;
    std::memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.version = QVVHDX_STORAGE_VERSION;
    table.alignment = alignment;
    table.context = this;
    table.read = Read;
    table.write = read_only ? nullptr : Write;
    table.flush = Flush;
    table.get_size = GetSize;
    table.set_size = fixed_size ? nullptr : SetSize;
    table.lock = with_lock ? Lock : nullptr;
    // OpenParent uses the volume unchecked, relying on this condition.
    table.open_parent = volume ? OpenParent : nullptr;
    table.close = Close;
    return table;
}

}  // namespace qvtest
