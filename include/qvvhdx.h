/*
 * qvvhdx: create, open, read and write VHDX virtual hard disk files.
 *
 * Every function but QvVhdxClose returns a QvVhdxStatus by value; code 0 is
 * success. Messages go to the QvVhdxLogSink of the parameter records (and of
 * the disk handle): level 0 information and the structure dump, level 1
 * warning, level 2 error. Paths are UTF-8. Different handles are
 * independent; one handle may be used by several threads at once, as told at
 * QvVhdxDisk below.
 *
 * The header is C99 and C++ compatible; the layout of every record is pinned
 * below because it is part of the binary interface.
 */
#ifndef QVVHDX_H
#define QVVHDX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(QVVHDX_STATIC)
#    define QVVHDX_API
#  elif defined(QVVHDX_BUILDING)
#    define QVVHDX_API __declspec(dllexport)
#  else
#    define QVVHDX_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define QVVHDX_API __attribute__((visibility("default")))
#else
#  define QVVHDX_API
#endif

/* The version of this interface (the project's version). A program built
 * against it may test QVVHDX_VERSION_AT_LEAST(0, 1, 0) at compile time. */
#define QVVHDX_VERSION_MAJOR 0
#define QVVHDX_VERSION_MINOR 1
#define QVVHDX_VERSION_PATCH 0
#define QVVHDX_VERSION "0.1.0"
#define QVVHDX_VERSION_NUMBER \
    ((QVVHDX_VERSION_MAJOR << 16) | (QVVHDX_VERSION_MINOR << 8) | QVVHDX_VERSION_PATCH)
#define QVVHDX_VERSION_AT_LEAST(major, minor, patch) \
    (QVVHDX_VERSION_NUMBER >= (((major) << 16) | ((minor) << 8) | (patch)))

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes the library makes on its own; every other failure code is a
 * negated Windows error number mapped from the system's error. */
#define QVVHDX_OK 0
#define QVVHDX_E_INVALID_PARAMETER (-87)
#define QVVHDX_E_NOT_ENOUGH_MEMORY (-8)
#define QVVHDX_E_FILE_CORRUPT (-1392)
#define QVVHDX_E_GENERAL_FAILURE (-31)
#define QVVHDX_E_SHORT_READ (-23)
#define QVVHDX_E_NOT_SUPPORTED (-50)
#define QVVHDX_E_NOT_FOUND (-2)
#define QVVHDX_E_SHARING_VIOLATION (-32)
#define QVVHDX_E_ACCESS_DENIED (-5)
#define QVVHDX_E_PARENT_MISMATCH ((int32_t)0xFF000007u)

/* Outcome of an operation. 32 bytes, returned by value. */
typedef struct QvVhdxStatus {
    int32_t code;              /* 0 success, else a negative status code */
    uint32_t system_error;     /* Windows error number of the failed system call */
    uint32_t has_system_error; /* 1 when system_error came from the system */
    uint16_t line;             /* source line of the place that made the record */
    char file[18];             /* module: "qvvhdx", "qvos_win" or "udstaligner" */
} QvVhdxStatus;

/* Message levels passed to a QvVhdxLogSink callback. */
#define QVVHDX_LEVEL_INFO 0u
#define QVVHDX_LEVEL_WARNING 1u
#define QVVHDX_LEVEL_ERROR 2u

/* Where messages go. The text is UTF-8 and freed when the callback returns. */
typedef struct QvVhdxLogSink {
    void (*callback)(void* context, uint32_t level, const char* text);
    void* context;
} QvVhdxLogSink;

/* Parameters of QvVhdxOpen. Set size to sizeof(QvVhdxOpenParams); records of
 * 15 to 31 bytes are accepted without the log sink. */
typedef struct QvVhdxOpenParams {
    uint64_t size;
    uint8_t reserved[4];
    uint8_t read_only;  /* non-zero: open for reading only (shared with readers) */
    uint8_t dump;       /* non-zero: deliver the structure dump at level 0 */
    uint8_t unbuffered; /* non-zero: bypass the system cache */
    uint8_t force_share; /* non-zero with read_only: take no locks, so that a disk
                          * another program holds open for writing can be read;
                          * what is read may then be inconsistent */
    QvVhdxLogSink log_sink;
} QvVhdxOpenParams;

/* Disk types of QvVhdxCreateParams.disk_type. */
#define QVVHDX_DISK_FIXED 2u
#define QVVHDX_DISK_DYNAMIC 3u
#define QVVHDX_DISK_DIFFERENCING 4u

/* QvVhdxCreateParams.flags. PREALLOCATE gives every block of a dynamic disk
 * its place in the file at creation, its space reserved and reading as zeros,
 * so that the file is never sparse and later writes never grow it (as a fixed
 * disk is made; unlike one, it stays dynamic and can give blocks back to a
 * trim). Without it a dynamic or differencing disk's file holds only what is
 * written: new blocks are added at the end as they are first written, and on
 * POSIX their space is not reserved, so the file takes no more room on the
 * host than its data. Fixed disks are always reserved whole; differencing
 * disks refuse the flag (a block of their own would hide the parent). */
#define QVVHDX_CREATE_PREALLOCATE 0x1u

/* Parameters of QvVhdxCreate and QvVhdxCreateEx. Set size to
 * sizeof(QvVhdxCreateParams); a 48-byte record has no log sink. */
typedef struct QvVhdxCreateParams {
    uint64_t size;
    uint32_t reserved;
    uint32_t disk_type;
    uint32_t block_size;
    uint32_t flags;          /* QVVHDX_CREATE_* */
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
    const char* parent_path; /* differencing disks only */
    QvVhdxLogSink log_sink;
} QvVhdxCreateParams;

/* Geometry reported by QvVhdxGetSize. */
typedef struct QvVhdxSizes {
    uint64_t sector_size;
    uint32_t heads;
    uint32_t sectors_per_track;
    uint64_t sector_count;
} QvVhdxSizes;

/* An open virtual disk; opaque to the caller.
 *
 * Threads: QvVhdxRead, QvVhdxWrite, QvVhdxFlush, QvVhdxTrim, QvVhdxGetSize,
 * QvVhdxGetInfo and QvVhdxGetExtents may be called on one handle from any
 * number of threads at once.
 * - Reads run in parallel, with each other and with writes.
 * - Writes into blocks the file already holds run in parallel with each
 *   other and with reads. A write that gives a block its place in the file
 *   (or completes a differencing disk's block from its parent) waits for
 *   other such writes, for a flush and for the queries, never for reads
 *   (but a read of a child's block whose first write still waits for its
 *   parent's data completes that block first).
 * - A flush makes durable every write that returned before it began, on any
 *   thread; writes that run meanwhile may or may not be covered.
 * - A trim, and the first write of a session (which gives the headers new
 *   identities), wait until the calls running on the handle are done, and
 *   hold back the calls that come meanwhile.
 * - Calls whose ranges overlap have no order among themselves: a read that
 *   overlaps a running write may return old bytes, new bytes or a mix of the
 *   two, per sector or finer, as a disk does; it never returns bytes of
 *   another place.
 * - QvVhdxClose must not overlap any other call on the handle, and nothing
 *   may use the handle after it. The handle's log sink may be called from
 *   several threads at once.
 * An unbuffered handle moves its transfers one at a time where it aligns
 * them (sectors smaller than the storage's alignment). */
typedef struct QvVhdxDisk QvVhdxDisk;

/* Opens an existing VHDX file. On success *disk holds a handle to release with
 * QvVhdxClose; on failure *disk is null (or untouched when the parameters
 * were refused before the handle existed). */
QVVHDX_API QvVhdxStatus QvVhdxOpen(const char* path, const QvVhdxOpenParams* params,
                                   QvVhdxDisk** disk);

/* Creates a fixed, dynamic or differencing disk and closes it. */
QVVHDX_API QvVhdxStatus QvVhdxCreate(const char* path, const QvVhdxCreateParams* params);

/* Creates a fixed disk carrying the caller's plugin metadata item and returns
 * it open for filling with QvVhdxWrite and QvVhdxClose. */
QVVHDX_API QvVhdxStatus QvVhdxCreateEx(const char* path, const QvVhdxCreateParams* params,
                                       const void* plugin_item, QvVhdxDisk** disk);

/* Reads length bytes of the virtual disk at offset; both are whole sectors. */
QVVHDX_API QvVhdxStatus QvVhdxRead(QvVhdxDisk* disk, void* buffer, uint64_t offset,
                                   uint64_t length);

/* Writes length bytes at offset; both are whole sectors. The buffer must be
 * writable: an unbuffered disk may move its bytes while it works and puts
 * them back before it returns. */
QVVHDX_API QvVhdxStatus QvVhdxWrite(QvVhdxDisk* disk, void* buffer, uint64_t offset,
                                    uint64_t length);

/* Writes the block table and any held data back and flushes the file. */
QVVHDX_API QvVhdxStatus QvVhdxFlush(QvVhdxDisk* disk);

/* Flushes and releases the disk and its parent chain. */
QVVHDX_API void QvVhdxClose(QvVhdxDisk* disk);

/* Reports the disk's sector size and sector count. */
QVVHDX_API QvVhdxStatus QvVhdxGetSize(QvVhdxDisk* disk, QvVhdxSizes* sizes);

/* ---- Description, allocation ranges and discard ------------------------ */

/* What QvVhdxGetInfo tells about one level of a disk's chain. The caller sets
 * size to sizeof(QvVhdxInfo), level, and path/path_capacity (or leaves the
 * path null to learn path_length alone); the library fills the rest. */
typedef struct QvVhdxInfo {
    uint64_t size;
    uint32_t level;                /* in: 0 the disk itself, 1 its parent, ... */
    uint32_t disk_type;            /* QVVHDX_DISK_FIXED, _DYNAMIC or _DIFFERENCING */
    uint64_t virtual_disk_size;
    uint32_t block_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
    uint32_t chain_depth;          /* levels below this one: 0 for a disk without parent */
    uint64_t file_size;            /* bytes of the level's file, as the handle knows it */
    uint64_t block_count;          /* payload blocks of the virtual disk */
    uint64_t allocated_blocks;     /* payload blocks the level's own file holds */
    uint8_t file_write_guid[16];   /* GUIDs in the file's byte layout */
    uint8_t data_write_guid[16];
    uint8_t parent_linkage[16];    /* the parent's identity this level names; zero without parent */
    uint64_t log_offset;           /* the regions of the level's file */
    uint32_t log_length;
    uint32_t metadata_length;
    uint64_t metadata_offset;
    uint64_t bat_offset;
    uint32_t bat_length;
    uint8_t leave_blocks_allocated;
    uint8_t log_pending;           /* 1: the file's log holds updates a writer left, applied in
                                    * memory by this read-only handle; the file itself lacks them */
    uint8_t reserved[2];
    char* path;                    /* in: buffer for the UTF-8 path the level was opened from */
    uint64_t path_capacity;        /* in: bytes of path */
    uint64_t path_length;          /* out: bytes the path needs, with its terminating 0 */
} QvVhdxInfo;

/* Where the bytes of a range come from. */
#define QVVHDX_EXTENT_ZERO 0u      /* nothing holds them: they read as zeros */
#define QVVHDX_EXTENT_DATA 1u      /* the file at `depth` holds them */
#define QVVHDX_EXTENT_UNDEFINED 2u /* a block state without contents: reads leave the buffer as it was */

/* One run of the virtual disk whose bytes all come from the same place. */
typedef struct QvVhdxExtent {
    uint64_t offset;
    uint64_t length;
    uint32_t source;               /* QVVHDX_EXTENT_* */
    uint32_t depth;                /* the level whose block table decides the run: 0 the disk */
} QvVhdxExtent;

/* The caller's room for QvVhdxGetExtents. Set size to sizeof(QvVhdxExtentList). */
typedef struct QvVhdxExtentList {
    uint64_t size;
    QvVhdxExtent* extents;         /* in: the caller's array */
    uint32_t capacity;             /* in: entries the array holds, at least 1 */
    uint32_t count;                /* out: entries filled */
    uint64_t next_offset;          /* out: where to continue; offset + length when all is told */
} QvVhdxExtentList;

/* Describes level `info->level` of the disk's chain. A path buffer too small
 * for the path fails with -87 and still sets path_length. */
QVVHDX_API QvVhdxStatus QvVhdxGetInfo(QvVhdxDisk* disk, QvVhdxInfo* info);

/* Lists the runs of [offset, offset + length) in order, as many as the list
 * holds; whole sectors inside the disk. A run ends where the source or the
 * deciding level changes (zeros of a child's discarded block and zeros at the
 * end of the chain are separate runs), and is otherwise as long as the range
 * allows; when the list is full, next_offset is where the first run it
 * could not hold begins. No data is read. */
QVVHDX_API QvVhdxStatus QvVhdxGetExtents(QvVhdxDisk* disk, uint64_t offset, uint64_t length,
                                         QvVhdxExtentList* list);

/* Discards [offset, offset + length), whole sectors inside the disk. Whole
 * blocks stop being backed and read as zeros (in a differencing disk the
 * parent no longer shows through); the pieces of other blocks that the file
 * holds are written with zeros. A disk opened read-only refuses with -5. */
QVVHDX_API QvVhdxStatus QvVhdxTrim(QvVhdxDisk* disk, uint64_t offset, uint64_t length);

/* ---- Size and parent changes ------------------------------------------ */

/* Flags of QvVhdxResizeParams. */
#define QVVHDX_RESIZE_ALLOW_DATA_LOSS 1u /* a shrink may drop data past the new end */

/* Parameters of QvVhdxResize. Set size to sizeof(QvVhdxResizeParams). */
typedef struct QvVhdxResizeParams {
    uint64_t size;
    uint64_t new_virtual_disk_size; /* bytes: whole logical sectors, 1 sector to 64 TiB */
    uint32_t flags;                 /* QVVHDX_RESIZE_* */
    uint32_t reserved;              /* 0 */
} QvVhdxResizeParams;

/* Gives a disk opened read-write a new virtual size. A grown disk reads
 * zeros past its old end (a fixed disk's new blocks are placed and reserved
 * in the file); a shrunk disk drops what lay past its new end and its file
 * gives the space back where it can. A shrink that would drop data (bytes
 * that read as anything but zeros) is refused with -87 unless the flags
 * allow the loss. The change is made so that a crash at any point leaves
 * the old size or the new one, and it gives the disk a new identity: the
 * differencing disks made from it no longer open. A read-only handle is
 * refused with -5; on any failure the disk keeps its old size. */
QVVHDX_API QvVhdxStatus QvVhdxResize(QvVhdxDisk* disk, const QvVhdxResizeParams* params);

/* How QvVhdxMinimumSize found the disk's contents. */
#define QVVHDX_PARTITIONS_NONE 0u /* no partition table: the last sector that holds anything */
#define QVVHDX_PARTITIONS_MBR 1u  /* the end of the last MBR partition */
#define QVVHDX_PARTITIONS_GPT 2u  /* the end of the last GPT partition */

/* What QvVhdxGetMinimumSize tells. Set size to sizeof(QvVhdxMinimumSize). */
typedef struct QvVhdxMinimumSize {
    uint64_t size;
    uint64_t minimum_size;   /* out: the smallest size a shrink accepts without loss */
    uint32_t partitioning;   /* out: QVVHDX_PARTITIONS_* */
    uint8_t gpt_backup_misplaced; /* out: 1 when the disk holds a GPT whose backup header is
                                   * not in the disk's last sector (as after a grow) */
    uint8_t reserved[3];
} QvVhdxMinimumSize;

/* The smallest size the disk can be shrunk to without losing data: the end
 * of the last partition when it holds an MBR or a GPT, otherwise the end of
 * the last sector that reads as anything but zeros (0 for an empty disk).
 * Reads the disk; any handle will do. */
QVVHDX_API QvVhdxStatus QvVhdxGetMinimumSize(QvVhdxDisk* disk, QvVhdxMinimumSize* out);

/* Flags of QvVhdxSetParentParams. */
#define QVVHDX_SET_PARENT_FORCE 1u /* accept a parent whose identity is not the recorded one */

/* Parameters of QvVhdxSetParent. Set size to sizeof(QvVhdxSetParentParams). */
typedef struct QvVhdxSetParentParams {
    uint64_t size;
    const char* parent_path; /* UTF-8 path of the parent file */
    uint32_t flags;          /* QVVHDX_SET_PARENT_* */
    uint32_t reserved;       /* 0 */
    QvVhdxLogSink log_sink;
} QvVhdxSetParentParams;

/* Points the differencing disk at `child_path` at its parent's new place:
 * the parent locator gets the paths that creation writes (relative and
 * absolute). The parent is opened read-only first and must be the disk the
 * child was made from (its DataWriteGuid is the one the child records;
 * else 0xFF000007, unless forced, which records the new parent's identity)
 * with sectors no larger than the child's. The child must not be open
 * elsewhere. A crash at any point leaves the old locator or the new one. */
QVVHDX_API QvVhdxStatus QvVhdxSetParent(const char* child_path, const QvVhdxSetParentParams* params);

/* ---- Compaction ---------------------------------------------------------- */

/* What QvVhdxCompact looks for besides space that no block uses. */
#define QVVHDX_COMPACT_ZEROS 1u     /* blocks that read all zeros stop being held */
#define QVVHDX_COMPACT_PARENT 2u    /* a differencing disk's blocks that read as its parent does
                                     * stop being held (the parent shows through again) */
#define QVVHDX_COMPACT_DRY_RUN 4u   /* change nothing: say what the compaction would give back */

/* Called while QvVhdxCompact works: bytes of blocks read to look for zeros
 * (or the parent's data) and bytes of blocks moved so far in this call, of
 * `total` bytes the call expects to read and move. A non-zero return asks
 * the compaction to stop: it finishes the step under way and returns
 * success with done 0; the disk reads as before. */
typedef int (*QvVhdxCompactProgress)(void* context, uint64_t examined, uint64_t moved,
                                     uint64_t total);

/* The caller's record of QvVhdxCompact. Set size to sizeof(QvVhdxCompactParams),
 * the in fields, and next_block to 0 before the first call; the library fills
 * the out fields. To compact in steps (between the requests of a program
 * serving the disk), set budget and call again with the same record until
 * done is 1. */
typedef struct QvVhdxCompactParams {
    uint64_t size;
    uint32_t flags;               /* in: QVVHDX_COMPACT_* */
    uint32_t done;                /* out: 1 when nothing is left to give back */
    uint64_t budget;              /* in: bytes to read and move in this call, 0 no limit;
                                   * a call does at least one block's work */
    QvVhdxCompactProgress progress; /* in: may be null */
    void* progress_context;       /* in */
    uint64_t next_block;          /* in/out: the block where the search for zeros goes on */
    uint64_t bytes_examined;      /* out: of this call */
    uint64_t bytes_moved;         /* out: of this call */
    uint64_t blocks_freed;        /* out: blocks of this call that stopped being held */
    uint64_t blocks_moved;        /* out: of this call */
    uint64_t file_size_before;    /* out: the file's size when the call began */
    uint64_t file_size_after;     /* out: when it returned (dry run: what it would be) */
} QvVhdxCompactParams;

/* Gives back the space of the file that the disk does not need: blocks that
 * lie past free places move into them (their copy durable before the block
 * table names it, the table changed through the file's log), and the file
 * is cut behind its last structure, to a multiple of 1 MiB. What the disk
 * reads never changes, and neither does its DataWriteGuid, so children of a
 * compacted disk still open. A power cut or a stop at any moment leaves a
 * sound disk with the same data; a later call goes on. A fixed disk is
 * refused with -50, a disk opened read-only with -5 (unless dry run). */
QVVHDX_API QvVhdxStatus QvVhdxCompact(QvVhdxDisk* disk, QvVhdxCompactParams* params);

/* ---- Storage the caller supplies -------------------------------------- */

/* A disk's file held by the caller (in memory, on an object store, behind a
 * network protocol): the calls the library makes instead of the system's.
 * Every call returns 0 on success or a Windows error number (2 not found,
 * 5 access denied, 32 held by another opener, 87 invalid parameter, 112 no
 * space, 1117 an I/O error, ...), which becomes the status code and the
 * system part of the message exactly as the system's own errors do. Set size
 * to sizeof(QvVhdxStorage) and version to QVVHDX_STORAGE_VERSION. */
#define QVVHDX_STORAGE_VERSION 1u

typedef struct QvVhdxStorage {
    uint64_t size;
    uint32_t version;
    /* 0: any offset, length and buffer address. Else a power of two from 512
     * to 65536 that every transfer's offset, length and buffer address are
     * multiples of: the library then moves its data through its aligner, as
     * for a file opened unbuffered, and never hands a misaligned transfer. */
    uint32_t alignment;
    void* context; /* passed to every call */
    /* Reads up to length bytes at offset into buffer; *done is what was read
     * (fewer only at the end of the storage). */
    uint32_t (*read)(void* context, void* buffer, uint32_t length, uint64_t offset,
                     uint32_t* done);
    /* Writes length bytes at offset; *done is what was written. Null: the
     * storage is read-only, and a read-write open is refused with 5. */
    uint32_t (*write)(void* context, const void* buffer, uint32_t length, uint64_t offset,
                      uint32_t* done);
    uint32_t (*flush)(void* context);            /* makes written data durable; null: nothing to do */
    uint32_t (*get_size)(void* context, uint64_t* size);
    /* Gives the storage its new size (a grown range reads as zeros). Null:
     * the size is fixed, and a write that needs a new block fails with 112. */
    uint32_t (*set_size)(void* context, uint64_t size);
    /* Takes the storage for this open: exclusive non-zero for a writer, 0 for
     * a reader that shares it with other readers; 32 when another opener
     * holds it. Null: no lock is taken. Not called with force_share. */
    uint32_t (*lock)(void* context, uint32_t exclusive);
    /* Opens the storage of the parent of a differencing disk at `path`, a
     * path its parent locator names (resolved beside the child's name when
     * relative), and fills *parent (size and version set by the library).
     * 2 or 3 when nothing is there, which tries the locator's next path.
     * Null: the chain cannot leave this storage, and a child is refused. */
    uint32_t (*open_parent)(void* context, const char* path, struct QvVhdxStorage* parent);
    /* Called once when the library is done with the storage. May be null. */
    void (*close)(void* context);
} QvVhdxStorage;

/* Opens the disk held by the storage. `name` stands for the disk's path in
 * messages and QvVhdxGetInfo, and a relative parent path is resolved beside
 * it; null names it "storage". The library owns the storage from the call
 * on, on every path: it calls close when the disk is closed, or before the
 * call returns when the open fails. */
QVVHDX_API QvVhdxStatus QvVhdxOpenStorage(const QvVhdxStorage* storage, const char* name,
                                          const QvVhdxOpenParams* params, QvVhdxDisk** disk);

/* Creates a fixed or dynamic disk in the storage and closes it, calling
 * close (on every path). The storage is emptied and given its new size with
 * set_size, which it must have; its alignment must be at most 4096. A
 * differencing disk is refused with -50: its parent locator names files by
 * their paths on a volume. */
QVVHDX_API QvVhdxStatus QvVhdxCreateStorage(const QvVhdxStorage* storage, const char* name,
                                            const QvVhdxCreateParams* params);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The records' layout is part of the binary interface. */
#if defined(__cplusplus)
#  define QVVHDX_LAYOUT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define QVVHDX_LAYOUT(cond, name) _Static_assert(cond, #name)
#else
#  define QVVHDX_LAYOUT(cond, name) typedef char qvvhdx_layout_##name[(cond) ? 1 : -1]
#endif

QVVHDX_LAYOUT(sizeof(QvVhdxStatus) == 32, status_size);
QVVHDX_LAYOUT(offsetof(QvVhdxStatus, code) == 0, status_code);
QVVHDX_LAYOUT(offsetof(QvVhdxStatus, system_error) == 4, status_system_error);
QVVHDX_LAYOUT(offsetof(QvVhdxStatus, has_system_error) == 8, status_has_system_error);
QVVHDX_LAYOUT(offsetof(QvVhdxStatus, line) == 12, status_line);
QVVHDX_LAYOUT(offsetof(QvVhdxStatus, file) == 14, status_file);

QVVHDX_LAYOUT(sizeof(QvVhdxLogSink) == 16, sink_size);
QVVHDX_LAYOUT(offsetof(QvVhdxLogSink, callback) == 0, sink_callback);
QVVHDX_LAYOUT(offsetof(QvVhdxLogSink, context) == 8, sink_context);

QVVHDX_LAYOUT(sizeof(QvVhdxOpenParams) == 32, open_size);
QVVHDX_LAYOUT(offsetof(QvVhdxOpenParams, size) == 0, open_size_field);
QVVHDX_LAYOUT(offsetof(QvVhdxOpenParams, reserved) == 8, open_reserved);
QVVHDX_LAYOUT(offsetof(QvVhdxOpenParams, read_only) == 12, open_read_only);
QVVHDX_LAYOUT(offsetof(QvVhdxOpenParams, dump) == 13, open_dump);
QVVHDX_LAYOUT(offsetof(QvVhdxOpenParams, unbuffered) == 14, open_unbuffered);
QVVHDX_LAYOUT(offsetof(QvVhdxOpenParams, force_share) == 15, open_force_share);
QVVHDX_LAYOUT(offsetof(QvVhdxOpenParams, log_sink) == 16, open_log_sink);

QVVHDX_LAYOUT(sizeof(QvVhdxCreateParams) == 64, create_size);
QVVHDX_LAYOUT(offsetof(QvVhdxCreateParams, size) == 0, create_size_field);
QVVHDX_LAYOUT(offsetof(QvVhdxCreateParams, reserved) == 8, create_reserved);
QVVHDX_LAYOUT(offsetof(QvVhdxCreateParams, disk_type) == 12, create_disk_type);
QVVHDX_LAYOUT(offsetof(QvVhdxCreateParams, block_size) == 16, create_block_size);
QVVHDX_LAYOUT(offsetof(QvVhdxCreateParams, flags) == 20, create_flags);
QVVHDX_LAYOUT(offsetof(QvVhdxCreateParams, virtual_disk_size) == 24, create_virtual_size);
QVVHDX_LAYOUT(offsetof(QvVhdxCreateParams, logical_sector_size) == 32, create_logical);
QVVHDX_LAYOUT(offsetof(QvVhdxCreateParams, physical_sector_size) == 36, create_physical);
QVVHDX_LAYOUT(offsetof(QvVhdxCreateParams, parent_path) == 40, create_parent_path);
QVVHDX_LAYOUT(offsetof(QvVhdxCreateParams, log_sink) == 48, create_log_sink);

QVVHDX_LAYOUT(sizeof(QvVhdxSizes) == 24, sizes_size);
QVVHDX_LAYOUT(offsetof(QvVhdxSizes, sector_size) == 0, sizes_sector_size);
QVVHDX_LAYOUT(offsetof(QvVhdxSizes, heads) == 8, sizes_heads);
QVVHDX_LAYOUT(offsetof(QvVhdxSizes, sectors_per_track) == 12, sizes_sectors_per_track);
QVVHDX_LAYOUT(offsetof(QvVhdxSizes, sector_count) == 16, sizes_sector_count);

QVVHDX_LAYOUT(sizeof(QvVhdxInfo) == 176, info_size);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, level) == 8, info_level);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, disk_type) == 12, info_disk_type);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, virtual_disk_size) == 16, info_virtual_size);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, block_size) == 24, info_block_size);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, logical_sector_size) == 28, info_logical);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, physical_sector_size) == 32, info_physical);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, chain_depth) == 36, info_chain_depth);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, file_size) == 40, info_file_size);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, block_count) == 48, info_block_count);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, allocated_blocks) == 56, info_allocated);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, file_write_guid) == 64, info_file_write_guid);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, data_write_guid) == 80, info_data_write_guid);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, parent_linkage) == 96, info_parent_linkage);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, log_offset) == 112, info_log_offset);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, log_length) == 120, info_log_length);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, metadata_length) == 124, info_metadata_length);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, metadata_offset) == 128, info_metadata_offset);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, bat_offset) == 136, info_bat_offset);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, bat_length) == 144, info_bat_length);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, leave_blocks_allocated) == 148, info_leave_allocated);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, log_pending) == 149, info_log_pending);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, path) == 152, info_path);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, path_capacity) == 160, info_path_capacity);
QVVHDX_LAYOUT(offsetof(QvVhdxInfo, path_length) == 168, info_path_length);

QVVHDX_LAYOUT(sizeof(QvVhdxExtent) == 24, extent_size);
QVVHDX_LAYOUT(offsetof(QvVhdxExtent, offset) == 0, extent_offset);
QVVHDX_LAYOUT(offsetof(QvVhdxExtent, length) == 8, extent_length);
QVVHDX_LAYOUT(offsetof(QvVhdxExtent, source) == 16, extent_source);
QVVHDX_LAYOUT(offsetof(QvVhdxExtent, depth) == 20, extent_depth);

QVVHDX_LAYOUT(sizeof(QvVhdxExtentList) == 32, extent_list_size);
QVVHDX_LAYOUT(offsetof(QvVhdxExtentList, extents) == 8, extent_list_extents);
QVVHDX_LAYOUT(offsetof(QvVhdxExtentList, capacity) == 16, extent_list_capacity);
QVVHDX_LAYOUT(offsetof(QvVhdxExtentList, count) == 20, extent_list_count);
QVVHDX_LAYOUT(offsetof(QvVhdxExtentList, next_offset) == 24, extent_list_next_offset);

QVVHDX_LAYOUT(sizeof(QvVhdxResizeParams) == 24, resize_size);
QVVHDX_LAYOUT(offsetof(QvVhdxResizeParams, new_virtual_disk_size) == 8, resize_new_size);
QVVHDX_LAYOUT(offsetof(QvVhdxResizeParams, flags) == 16, resize_flags);
QVVHDX_LAYOUT(offsetof(QvVhdxResizeParams, reserved) == 20, resize_reserved);

QVVHDX_LAYOUT(sizeof(QvVhdxMinimumSize) == 24, minimum_size);
QVVHDX_LAYOUT(offsetof(QvVhdxMinimumSize, minimum_size) == 8, minimum_minimum_size);
QVVHDX_LAYOUT(offsetof(QvVhdxMinimumSize, partitioning) == 16, minimum_partitioning);
QVVHDX_LAYOUT(offsetof(QvVhdxMinimumSize, gpt_backup_misplaced) == 20, minimum_gpt_backup);

QVVHDX_LAYOUT(sizeof(QvVhdxSetParentParams) == 40, set_parent_size);
QVVHDX_LAYOUT(offsetof(QvVhdxSetParentParams, parent_path) == 8, set_parent_path);
QVVHDX_LAYOUT(offsetof(QvVhdxSetParentParams, flags) == 16, set_parent_flags);
QVVHDX_LAYOUT(offsetof(QvVhdxSetParentParams, log_sink) == 24, set_parent_log_sink);

QVVHDX_LAYOUT(sizeof(QvVhdxCompactParams) == 96, compact_size);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, flags) == 8, compact_flags);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, done) == 12, compact_done);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, budget) == 16, compact_budget);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, progress) == 24, compact_progress);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, progress_context) == 32, compact_progress_context);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, next_block) == 40, compact_next_block);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, bytes_examined) == 48, compact_examined);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, bytes_moved) == 56, compact_moved);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, blocks_freed) == 64, compact_blocks_freed);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, blocks_moved) == 72, compact_blocks_moved);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, file_size_before) == 80, compact_size_before);
QVVHDX_LAYOUT(offsetof(QvVhdxCompactParams, file_size_after) == 88, compact_size_after);

QVVHDX_LAYOUT(sizeof(QvVhdxStorage) == 88, storage_size);
QVVHDX_LAYOUT(offsetof(QvVhdxStorage, version) == 8, storage_version);
QVVHDX_LAYOUT(offsetof(QvVhdxStorage, alignment) == 12, storage_alignment);
QVVHDX_LAYOUT(offsetof(QvVhdxStorage, context) == 16, storage_context);
QVVHDX_LAYOUT(offsetof(QvVhdxStorage, read) == 24, storage_read);
QVVHDX_LAYOUT(offsetof(QvVhdxStorage, write) == 32, storage_write);
QVVHDX_LAYOUT(offsetof(QvVhdxStorage, flush) == 40, storage_flush);
QVVHDX_LAYOUT(offsetof(QvVhdxStorage, get_size) == 48, storage_get_size);
QVVHDX_LAYOUT(offsetof(QvVhdxStorage, set_size) == 56, storage_set_size);
QVVHDX_LAYOUT(offsetof(QvVhdxStorage, lock) == 64, storage_lock);
QVVHDX_LAYOUT(offsetof(QvVhdxStorage, open_parent) == 72, storage_open_parent);
QVVHDX_LAYOUT(offsetof(QvVhdxStorage, close) == 80, storage_close);

#undef QVVHDX_LAYOUT

#endif /* QVVHDX_H */
