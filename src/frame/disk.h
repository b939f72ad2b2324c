// The disk handle: the one record through which an open virtual disk is used.
// QvVhdxOpen and QvVhdxCreateEx build it complete; QvVhdxClose flushes and
// releases it. It owns its file, its block table, its aligner's buffer and
// its parent's handle (which owns its own parent). One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "qvos_win/os.h"
#include "qvos_win/text.h"
#include "qvvhdx.h"
#include "udstaligner/aligner.h"

namespace qv {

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
    uint32_t bat_length;               // bytes of the region and of `bat`
    uint64_t* bat;                     // the whole table, page memory; null until loaded
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
    uint32_t chunk_ratio;              // payload blocks per sector bitmap block
    uint64_t file_size;                // grows when blocks are allocated
    uint8_t bat_dirty;                 // `bat` holds changes the file lacks
    QvVhdxLogSink log_sink;            // every message about this disk
    qv::UdstAligner aligner;           // in use with the aligned back-ends
    qv::BackEndFn write_fn;
    qv::BackEndFn read_fn;
    QvVhdxDisk* parent;                // a differencing disk's parent, owned
    char* path;                        // UTF-8 path the file was opened from, heap, owned
};

namespace qv {

// Frees a handle and its parent chain without flushing. Null does nothing.
void ReleaseDisk(QvVhdxDisk* disk);

// A new zeroed handle record with no file, or null when memory runs out.
QvVhdxDisk* AllocateDisk();

// Keeps a heap copy of `path` as the path the handle's file was opened
// from; false when memory runs out.
bool KeepDiskPath(QvVhdxDisk* disk, const char* path);

struct DiskReleaser {
    void operator()(QvVhdxDisk* disk) const { ReleaseDisk(disk); }
};
// Owns a handle until it is handed to the caller.
using DiskOwner = std::unique_ptr<QvVhdxDisk, DiskReleaser>;

}  // namespace qv
