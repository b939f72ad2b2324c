#include "frame/disk_lock.h"

#include <cstdlib>
#include <new>

#include "qvos_win/os.h"

namespace qv {
namespace {

template <typename T>
std::atomic_ref<T> Shared(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field));
}

}  // namespace

DiskLocks* NewDiskLocks() {
    void* memory = OsHeapAlloc(sizeof(DiskLocks));
    return memory ? new (memory) DiskLocks : nullptr;
}

void FreeDiskLocks(DiskLocks* locks) {
    if (!locks) return;
    locks->~DiskLocks();
    std::free(locks);
}

SharedDiskAccess::SharedDiskAccess(QvVhdxDisk* disk) : locks_(disk->read_only ? nullptr : disk->locks) {
    if (!locks_) return;
    // Behind a waiting exclusive call: past the gate once it has its access.
    if (locks_->exclusive_waiting.load() != 0) {
        locks_->gate.lock();
        locks_->gate.unlock();
    }
    locks_->access.lock_shared();
}

SharedDiskAccess::~SharedDiskAccess() {
    if (locks_) locks_->access.unlock_shared();
}

ExclusiveDiskAccess::ExclusiveDiskAccess(QvVhdxDisk* disk) : locks_(disk->locks) {
    if (!locks_) return;
    locks_->exclusive_waiting.fetch_add(1);
    locks_->gate.lock();
    locks_->access.lock();
    locks_->gate.unlock();
    locks_->exclusive_waiting.fetch_sub(1);
}

ExclusiveDiskAccess::~ExclusiveDiskAccess() {
    if (locks_) locks_->access.unlock();
}

TableLock::TableLock(QvVhdxDisk* disk, bool exclusive)
    : mutex_(disk->locks ? &disk->locks->table : nullptr), exclusive_(exclusive) {
    Retake();
}

TableLock::~TableLock() {
    if (held_) Release();
}

void TableLock::Release() {
    held_ = false;
    if (!mutex_) return;
    if (exclusive_)
        mutex_->unlock();
    else
        mutex_->unlock_shared();
}

void TableLock::Retake() {
    held_ = true;
    if (!mutex_) return;
    if (exclusive_)
        mutex_->lock();
    else
        mutex_->lock_shared();
}

void MarkUnflushed(QvVhdxDisk* disk) { Shared(disk->unflushed).store(1, std::memory_order_release); }

bool TakeUnflushed(QvVhdxDisk* disk) {
    return Shared(disk->unflushed).exchange(0, std::memory_order_acq_rel) != 0;
}

uint64_t DiskFileSize(const QvVhdxDisk* disk) {
    return Shared(disk->file_size).load(std::memory_order_acquire);
}

void SetDiskFileSize(QvVhdxDisk* disk, uint64_t size) {
    Shared(disk->file_size).store(size, std::memory_order_release);
}

bool IdentityFresh(const QvVhdxDisk* disk) {
    return Shared(disk->identity_fresh).load(std::memory_order_acquire) != 0;
}

void MarkIdentityFresh(QvVhdxDisk* disk) { Shared(disk->identity_fresh).store(1, std::memory_order_release); }

void NotePendingBlock(QvVhdxDisk* disk) {
    if (!disk->locks) return;
    const uint64_t hint = disk->pending.active ? disk->pending.block + 1 : 0;
    disk->locks->pending_hint.store(hint, std::memory_order_release);
}

bool MayBePendingBlock(const QvVhdxDisk* disk, uint64_t block) {
    if (!disk->locks) return disk->pending.active && disk->pending.block == block;
    return disk->locks->pending_hint.load(std::memory_order_acquire) == block + 1;
}

}  // namespace qv
