// The disk handle: the one record through which an open virtual disk is used.
// QvVhdxOpen and QvVhdxCreateEx build it complete; QvVhdxClose flushes and
// releases it. It owns its file, its block table, its aligner's buffer, its
// locks and its parent's handle (which owns its own parent). Several threads
// may use it at once as frame/disk_lock.h tells.
#pragma once

#include <cstdint>
#include <memory>

#include "qvos_win/os.h"
#include "qvos_win/text.h"
#include "qvvhdx.h"
#include "udstaligner/aligner.h"

namespace qv {

struct LogOverlay;
struct DiskLocks;

// The leading 80 bytes of the current header, as the file holds them.
struct DiskHeader {
    uint32_t Signature;
    uint32_t Checksum;
    uint64_t SequenceNumber;
    Guid FileWriteGuid;
    Guid DataWriteGuid;  // the identity a differencing child records
    Guid LogGuid;
    uint16_t LogVersion;
    uint16_t Version;
    uint32_t LogLength;
    uint64_t LogOffset;
};
static_assert(sizeof(DiskHeader) == 80);

// How the handle holds its block table (io/bat_table.h reads and changes it):
// the region is seen as 4 KiB pages of 512 entries, each read from the file
// when a transfer first needs it. Clean pages are dropped when more than
// `clean_limit` of them are held; changed pages stay until a flush has made
// them durable. Only the part of the region that the geometry needs is ever
// read or written.
struct BatPages {
    uint64_t** frames;      // one per page: its 512 entries, or null when not held
    uint64_t* changed;      // bit per page: holds entries the file lacks
    uint64_t* in_use;       // bit per page: may hold a non-zero entry; null when unknown
    uint64_t entry_limit;   // entries that may be indexed
    uint32_t page_count;
    uint32_t held_clean;    // frames held whose page is not changed
    uint32_t clean_limit;
    uint32_t changed_count;
    // Times changed pages became clean (so droppable) again: a page read
    // from the region, without the table's lock, while this moved may hold
    // older entries than the table had, and is read again.
    uint64_t pages_cleaned;
};

// A child's block whose first writes are in the file while its parent's
// data is not yet (io/pending_block.h); `active` 0 when there is none.
struct PendingBlock {
    uint8_t active;
    uint64_t block;
    uint64_t index;     // of the block's BAT entry
    uint64_t entry;     // the entry it gets: the block's old state, its new place
    uint64_t* written;  // bit per logical sector of the block: the file holds it;
                        // heap, owned, made with the first pending block
    uint64_t written_count;  // bits set
};

// What the log writer (format/log_writer.h) keeps between the entries of a
// session: the log it writes (its LogGuid, which the current header must
// still carry for the log to be the writer's), where the last entry lies and
// where the next one goes.
struct LogWriterState {
    Guid guid;               // all zero: the writer has no log in the file
    uint64_t next_sequence;  // of the next entry
    uint32_t position;       // ring offset of the next entry
    uint32_t last_offset;    // the newest entry: the whole active sequence
    uint32_t last_length;    // 0: none yet in this log
    uint8_t file_write_fresh;  // this session already gave the file a new FileWriteGuid
    uint8_t unapplied;       // an entry is durable but not known to be applied
};

// Bytes of one page of the table.
inline constexpr uint32_t kBatPageSize = 4096;
inline constexpr uint32_t kBatPageEntries = kBatPageSize / sizeof(uint64_t);

}  // namespace qv

struct QvVhdxDisk {
    qv::OsHandle file;                 // kInvalidHandle when none
    uint8_t read_only;                 // flush does nothing for such a disk
    qv::DiskHeader header;
    uint32_t block_size;               // payload block size in bytes
    uint8_t leave_blocks_allocated;
    uint64_t metadata_offset;
    uint32_t metadata_length;
    uint64_t bat_offset;
    uint32_t bat_length;               // bytes of the region
    qv::BatPages bat;                  // the table's pages held in memory
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
    uint32_t chunk_ratio;              // payload blocks per sector bitmap block
    uint64_t file_size;                // grows when blocks are allocated
    uint8_t bat_dirty;                 // `bat` holds changes the file lacks
    uint8_t unflushed;                 // the file changed since the last barrier
    uint8_t* block_buffer;             // one block, for composing blocks (DiskBlockBuffer)
    qv::PendingBlock pending;          // a child's block still missing its parent's data
    QvVhdxLogSink log_sink;            // every message about this disk
    qv::UdstAligner aligner;           // in use with the aligned back-ends
    qv::BackEndFn write_fn;
    qv::BackEndFn read_fn;
    QvVhdxDisk* parent;                // a differencing disk's parent, owned
    uint32_t header_offset;            // file offset of the current header copy
    uint8_t identity_fresh;            // this session already gave the headers new GUIDs
    qv::LogOverlay* log_overlay;       // a log applied in memory, owned; null when none
    char* path;                        // UTF-8 path the file was opened from, heap, owned
    qv::DiskLocks* locks;              // owned (frame/disk_lock.h); null only in bare test records
    qv::LogWriterState log_writer;     // the log this session writes, if any
};

namespace qv {

// Reports `status` with the message to the disk's sink and returns it, as
// qv::Reported does for a sink.
QvVhdxStatus ReportedToDisk(QvVhdxDisk* disk, QvVhdxStatus status, const char* message);

// Frees a handle and its parent chain without flushing. Null does nothing.
void ReleaseDisk(QvVhdxDisk* disk);

// A new zeroed handle record with no file and with its locks, or null when
// memory runs out.
QvVhdxDisk* AllocateDisk();

// Bytes of a bitmap with one bit per page, in whole 64-bit words.
inline size_t BatBitmapBytes(uint32_t page_count) {
    return (size_t{page_count} + 63) / 64 * sizeof(uint64_t);
}

// The handle's block buffer, made the first time a block is composed and
// kept until the handle is released; null when memory runs out.
uint8_t* DiskBlockBuffer(QvVhdxDisk* disk);

// Frees what the table holds and zeroes it. An empty table does nothing.
void ReleaseBatPages(BatPages* bat);

// Keeps a heap copy of `path` as the path the handle's file was opened
// from; false when memory runs out.
bool KeepDiskPath(QvVhdxDisk* disk, const char* path);

struct DiskReleaser {
    void operator()(QvVhdxDisk* disk) const { ReleaseDisk(disk); }
};
// Owns a handle until it is handed to the caller.
using DiskOwner = std::unique_ptr<QvVhdxDisk, DiskReleaser>;

}  // namespace qv
