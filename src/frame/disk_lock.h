// How one disk handle serves several threads at once.
//
// Every call on a handle (but QvVhdxClose, which nothing may overlap) holds
// its `access` lock. Reads, writes, flushes and the queries hold it shared,
// so they run side by side; a call that may move blocks or rewrite the
// headers under running transfers (a trim, a write's first change of the
// disk's identity, and whatever rebuilds the table) holds it exclusive,
// through ExclusiveDiskAccess, the one way to take it.
//
// With shared access:
// - A write into blocks the file holds (state FULLY_PRESENT) goes straight
//   to the file: such an entry changes only under exclusive access.
// - Everything that changes what the table names (a block's first write, a
//   child's pending block, a partially present block made whole), the flush
//   and the queries of the handle's state hold `change` too, one at a time.
//   A new block's entry is set only once its data can be read from its
//   place (or the place still reads as the block did before), so a reader
//   that sees the entry, or does not yet, reads a valid state.
// - The block table's pages are held by `table`, the unbuffered aligner's
//   unit by `aligner`. A page the table does not hold is read from the file
//   with `table` let go, so that lookups in held pages go on while the device
//   works.
// A read-only handle takes no `access`: nothing on it changes the table or
// the headers, and its reads then share no lock but the table's.
// Order: gate, access, change, table, aligner; a lock is never taken while a
// later one is held, and no call takes shared access twice. A parent handle,
// read only through its child, has locks of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "frame/disk.h"

namespace qv {

struct DiskLocks {
    // A call that waits for exclusive access holds `gate` and counts itself
    // in `exclusive_waiting`; shared calls that see the count wait at the
    // gate, so that a stream of overlapping readers (the shared lock lets a
    // reader in while others hold it, however long an exclusive call has
    // waited) cannot keep a trim or a first write out for good.
    std::atomic<uint32_t> exclusive_waiting{0};
    std::mutex gate;
    std::shared_mutex access;
    std::mutex change;
    std::shared_mutex table;  // shared: looking at held pages; exclusive: holding, dropping, changing
    std::mutex aligner;
    // The pending block's number plus one, 0 when none: lets a reader see
    // without `change` whether the block it reads is still pending.
    std::atomic<uint64_t> pending_hint{0};
};

// A handle's locks, or null when memory runs out. FreeDiskLocks(null) does
// nothing.
DiskLocks* NewDiskLocks();
void FreeDiskLocks(DiskLocks* locks);

// Shared access for the scope (a handle without locks, as a test's bare
// record, takes none).
class SharedDiskAccess {
public:
    explicit SharedDiskAccess(QvVhdxDisk* disk);
    ~SharedDiskAccess();
    SharedDiskAccess(const SharedDiskAccess&) = delete;
    SharedDiskAccess& operator=(const SharedDiskAccess&) = delete;

private:
    DiskLocks* locks_;
};

// Exclusive access for the scope: no other call on the handle runs. For
// handles open for writing (a read-only handle's calls take no access, as
// nothing changes it).
class ExclusiveDiskAccess {
public:
    explicit ExclusiveDiskAccess(QvVhdxDisk* disk);
    ~ExclusiveDiskAccess();
    ExclusiveDiskAccess(const ExclusiveDiskAccess&) = delete;
    ExclusiveDiskAccess& operator=(const ExclusiveDiskAccess&) = delete;

private:
    DiskLocks* locks_;
};

// One of the handle's mutexes for the scope; null does nothing.
class DiskMutexLock {
public:
    explicit DiskMutexLock(std::mutex* mutex) : mutex_(mutex) {
        if (mutex_) mutex_->lock();
    }
    ~DiskMutexLock() {
        if (mutex_) mutex_->unlock();
    }
    DiskMutexLock(const DiskMutexLock&) = delete;
    DiskMutexLock& operator=(const DiskMutexLock&) = delete;

private:
    std::mutex* mutex_;
};

inline std::mutex* ChangeMutex(QvVhdxDisk* disk) { return disk->locks ? &disk->locks->change : nullptr; }
inline std::mutex* AlignerMutex(QvVhdxDisk* disk) { return disk->locks ? &disk->locks->aligner : nullptr; }

// The block table's lock for the scope, shared or exclusive; a handle
// without locks takes none.
class TableLock {
public:
    TableLock(QvVhdxDisk* disk, bool exclusive);
    ~TableLock();
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    // Lets the lock go for a while (a page's read from the file) and takes
    // it again, in the same mode; the destructor releases only a held lock.
    void Release();
    void Retake();

private:
    std::shared_mutex* mutex_;
    bool exclusive_;
    bool held_ = true;
};

// The handle's fields that threads without `change` read or set.

// The file has changed since the last barrier. Set after a write returns as
// well as before it starts, so that a barrier that cleared the flag in
// between is followed by one that sees it.
void MarkUnflushed(QvVhdxDisk* disk);
// Clears the flag and tells whether it was set.
bool TakeUnflushed(QvVhdxDisk* disk);

uint64_t DiskFileSize(const QvVhdxDisk* disk);
void SetDiskFileSize(QvVhdxDisk* disk, uint64_t size);

bool IdentityFresh(const QvVhdxDisk* disk);
void MarkIdentityFresh(QvVhdxDisk* disk);

// Keeps pending_hint in step with QvVhdxDisk::pending (called with `change`
// held, or with exclusive access).
void NotePendingBlock(QvVhdxDisk* disk);
// False when `block` is certainly not the pending block.
bool MayBePendingBlock(const QvVhdxDisk* disk, uint64_t block);

}  // namespace qv
