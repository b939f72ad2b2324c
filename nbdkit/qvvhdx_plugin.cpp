// nbdkit-qvvhdx-plugin: serves a VHDX disk (a differencing disk through its
// chain) over NBD. The export has one disk handle, opened by its first
// connection and closed (so flushed) when its last one leaves, and shared by
// all of them: requests of every connection run side by side on it (nbdkit's
// parallel thread model), a flush on any connection covers the writes of all,
// and so multi-conn is offered for read-write exports too. While the export
// has a connection, the library's sharing rules keep other programs from
// writing the disk (and, for a read-write export, from opening it at all).
//
//   nbdkit qvvhdx file=DISK [readonly=true]     (or nbdkit -r ...)
//                 [compact=close|flush] [compact-zeros=true] [compact-step=SIZE]
//
// A disk that cannot be opened for writing is served read-only. With
// compact=close a read-write export gives the file's unused space back when
// its last connection closes (QvVhdxCompact); with compact=flush every flush
// of a client does one step of it, of compact-step bytes (64M by default), so
// the file shrinks while the disk is served.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "nbdkit_ranges.h"
#include "nbdkit_status.h"
#include "qvvhdx.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

char* g_file = nullptr;
bool g_readonly = false;
enum class CompactWhen { kNever, kClose, kFlush };
CompactWhen g_compact = CompactWhen::kNever;
bool g_compact_zeros = false;
uint64_t g_compact_step = uint64_t{64} << 20;

void Unload() { free(g_file); }

int Config(const char* key, const char* value) {
    if (strcmp(key, "file") == 0) {
        free(g_file);
        // nbdkit may change its folder when it becomes a daemon.
        g_file = nbdkit_realpath(value);
        return g_file ? 0 : -1;
    }
    if (strcmp(key, "readonly") == 0) {
        const int r = nbdkit_parse_bool(value);
        if (r == -1) return -1;
        g_readonly = r == 1;
        return 0;
    }
    if (strcmp(key, "compact") == 0) {
        if (strcmp(value, "close") == 0)
            g_compact = CompactWhen::kClose;
        else if (strcmp(value, "flush") == 0)
            g_compact = CompactWhen::kFlush;
        else if (strcmp(value, "never") == 0)
            g_compact = CompactWhen::kNever;
        else {
            nbdkit_error("compact must be close, flush or never, not '%s'", value);
            return -1;
        }
        return 0;
    }
    if (strcmp(key, "compact-zeros") == 0) {
        const int r = nbdkit_parse_bool(value);
        if (r == -1) return -1;
        g_compact_zeros = r == 1;
        return 0;
    }
    if (strcmp(key, "compact-step") == 0) {
        const int64_t size = nbdkit_parse_size(value);
        if (size <= 0) {
            nbdkit_error("compact-step must be a size above 0, not '%s'", value);
            return -1;
        }
        g_compact_step = static_cast<uint64_t>(size);
        return 0;
    }
    nbdkit_error("unknown parameter '%s'", key);
    return -1;
}

int ConfigComplete() {
    if (!g_file) {
        nbdkit_error("the disk is not given: file=DISK");
        return -1;
    }
    // A disk this process may not write (a read-only file system, a file
    // without write permission) is served read-only rather than refused
    // to every client.
    if (!g_readonly && access(g_file, W_OK) != 0 && (errno == EROFS || errno == EACCES)) {
        nbdkit_error("'%s' cannot be opened for writing (%s): serving it read-only", g_file,
                     strerror(errno));
        g_readonly = true;
    }
    return 0;
}

using qvnbd::Deliver;
using qvnbd::ErrnoOf;

// Sets nbdkit's error from a failed status; -1 for the callback to return.
int Fail(const QvVhdxStatus& status) {
    nbdkit_set_error(ErrnoOf(status));
    return -1;
}

// The export's one handle and what its connections need of it.
struct Export {
    std::mutex mutex;  // over the fields below, held while the disk opens or closes
    unsigned connections = 0;
    QvVhdxDisk* disk = nullptr;
    bool readonly = false;
    uint64_t size = 0;
    uint64_t sector = 0;
    // A write that cuts sectors reads and writes back the sectors at its
    // edges: writes that cut the same sector go one at a time, so that they
    // cannot undo each other's bytes.
    qvnbd::EdgeLocks edges;
    // The step compaction of compact=flush goes on with this record; one
    // call at a time.
    std::mutex compacting;
    QvVhdxCompactParams compaction{};
};
Export g_export;

// A connection: the shared disk, and whether this connection may write.
struct Handle {
    qvnbd::Disk disk;
    bool readonly = false;
};

// Opens the disk for the export's first connection; called with the
// export's mutex held.
int OpenExport(bool readonly) {
    QvVhdxOpenParams params;
    memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.read_only = readonly ? 1 : 0;
    params.log_sink.callback = &Deliver;
    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(g_file, &params, &disk);
    QvVhdxSizes sizes;
    memset(&sizes, 0, sizeof sizes);
    if (status.code == QVVHDX_OK) status = QvVhdxGetSize(disk, &sizes);
    if (status.code != QVVHDX_OK) {
        nbdkit_error("cannot open '%s': error %d", g_file, static_cast<int>(status.code));
        QvVhdxClose(disk);
        return Fail(status);
    }
    g_export.disk = disk;
    g_export.readonly = readonly;
    g_export.sector = sizes.sector_size;
    g_export.size = sizes.sector_size * sizes.sector_count;
    return 0;
}

void* Open(int readonly) {
    Handle* h = new (std::nothrow) Handle;
    if (!h) {
        nbdkit_set_error(ENOMEM);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_export.mutex);
    if (g_export.connections == 0 && OpenExport(readonly || g_readonly) != 0) {
        delete h;
        return nullptr;
    }
    ++g_export.connections;
    h->disk.handle = g_export.disk;
    h->disk.size = g_export.size;
    h->disk.sector = g_export.sector;
    h->readonly = readonly || g_export.readonly;
    return h;
}

// One call of the compaction: the whole of it (budget 0) or one step.
void Compact(uint64_t budget) {
    std::lock_guard<std::mutex> lock(g_export.compacting);
    QvVhdxCompactParams& params = g_export.compaction;
    // A compaction that was done starts over: the disk may have changed.
    if (params.size == 0 || params.done) {
        memset(&params, 0, sizeof params);
        params.size = sizeof params;
        params.flags = g_compact_zeros ? QVVHDX_COMPACT_ZEROS : 0;
    }
    params.budget = budget;
    const QvVhdxStatus status = QvVhdxCompact(g_export.disk, &params);
    if (status.code != QVVHDX_OK)
        nbdkit_error("compaction of '%s' failed: error %d", g_file, static_cast<int>(status.code));
    else if (params.file_size_after < params.file_size_before)
        nbdkit_debug("compaction gave back %" PRIu64 " bytes of '%s'",
                     params.file_size_before - params.file_size_after, g_file);
}

void Close(void* handle) {
    delete static_cast<Handle*>(handle);
    std::lock_guard<std::mutex> lock(g_export.mutex);
    if (--g_export.connections != 0) return;
    if (g_compact == CompactWhen::kClose && !g_export.readonly) {
        {
            std::lock_guard<std::mutex> compacting(g_export.compacting);
            g_export.compaction.done = 1;  // all of it, from the start
        }
        Compact(0);
    }
    // The close flushes; a failure there was delivered to the error log.
    QvVhdxClose(g_export.disk);
    g_export.disk = nullptr;
}

int64_t GetSize(void* handle) { return static_cast<int64_t>(static_cast<Handle*>(handle)->disk.size); }

int BlockSize(void* handle, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
    Handle* h = static_cast<Handle*>(handle);
    *minimum = static_cast<uint32_t>(h->disk.sector);
    *preferred = std::max<uint32_t>(4096, static_cast<uint32_t>(h->disk.sector));
    *maximum = 0xFFFFFFFF;
    return 0;
}

int CanWrite(void* handle) { return static_cast<Handle*>(handle)->readonly ? 0 : 1; }
int CanFlush(void*) { return 1; }
int CanTrim(void* handle) { return CanWrite(handle); }
int CanZero(void* handle) { return CanWrite(handle); }
int CanFua(void*) { return NBDKIT_FUA_NATIVE; }
int CanExtents(void*) { return 1; }
// Every connection uses the export's one handle: what one writes, the others
// read at once, and a flush on any of them makes the writes of all durable.
int CanMultiConn(void*) { return 1; }
int CanCache(void*) { return NBDKIT_CACHE_NONE; }

// A failed call of the shared range code: nbdkit's error, and -1.
int Failed(int err) {
    if (err == 0) return 0;
    nbdkit_set_error(err);
    return -1;
}

int Pread(void* handle, void* buf, uint32_t count, uint64_t offset, uint32_t) {
    return Failed(qvnbd::ReadRange(static_cast<Handle*>(handle)->disk, buf, count, offset));
}

int Flush(void* handle, uint32_t) {
    Handle* h = static_cast<Handle*>(handle);
    QvVhdxStatus status = QvVhdxFlush(h->disk.handle);
    if (status.code != QVVHDX_OK) return Fail(status);
    // After the flush has made the client's writes durable: a failed step
    // changes nothing the client wrote, so it is only logged.
    if (g_compact == CompactWhen::kFlush && !h->readonly) Compact(g_compact_step);
    return 0;
}

// A write with FUA is made durable by a flush of its own, without a step
// of compaction: that belongs to the client's flushes.
int AfterChange(void* handle, uint32_t flags) {
    if (!(flags & NBDKIT_FLAG_FUA)) return 0;
    QvVhdxStatus status = QvVhdxFlush(static_cast<Handle*>(handle)->disk.handle);
    return status.code == QVVHDX_OK ? 0 : Fail(status);
}

int Pwrite(void* handle, const void* buf, uint32_t count, uint64_t offset, uint32_t flags) {
    Handle* h = static_cast<Handle*>(handle);
    if (Failed(qvnbd::WriteRange(h->disk, g_export.edges, buf, count, offset)) != 0) return -1;
    return AfterChange(handle, flags);
}

int Trim(void* handle, uint32_t count, uint64_t offset, uint32_t flags) {
    if (Failed(qvnbd::TrimRange(static_cast<Handle*>(handle)->disk, count, offset)) != 0) return -1;
    return AfterChange(handle, flags);
}

int Zero(void* handle, uint32_t count, uint64_t offset, uint32_t flags) {
    Handle* h = static_cast<Handle*>(handle);
    if (flags & NBDKIT_FLAG_FAST_ZERO) return nbdkit_set_error(ENOTSUP), -1;
    const int err = qvnbd::ZeroRange(h->disk, g_export.edges, count, offset,
                                     (flags & NBDKIT_FLAG_MAY_TRIM) != 0, false);
    if (Failed(err) != 0) return -1;
    return AfterChange(handle, flags);
}

int Extents(void* handle, uint32_t count, uint64_t offset, uint32_t flags,
            struct nbdkit_extents* extents) {
    return Failed(qvnbd::AddExtents(static_cast<Handle*>(handle)->disk, count, offset,
                                    (flags & NBDKIT_FLAG_REQ_ONE) != 0, extents));
}

struct nbdkit_plugin g_plugin = [] {
    struct nbdkit_plugin p;
    memset(&p, 0, sizeof p);
    p.name = "qvvhdx";
    p.longname = "nbdkit VHDX plugin over the qvvhdx library";
    p.version = QVVHDX_VERSION;  // the library's, which the plugin ships with
    p.description = "Serves a VHDX disk, a differencing disk through its chain";
    p.unload = Unload;
    p.config = Config;
    p.config_complete = ConfigComplete;
    p.config_help =
        "file=<DISK>     (required) the VHDX file to serve\n"
        "readonly=true   serve it read-only (as nbdkit -r does)\n"
        "compact=close   give the file's unused space back when a writer closes\n"
        "compact=flush   give it back in steps, one at each flush of the client\n"
        "compact-zeros=true  free blocks that read all zeros too\n"
        "compact-step=SIZE   bytes of one step of compact=flush (default 64M)";
    p.magic_config_key = "file";
    p.open = Open;
    p.close = Close;
    p.get_size = GetSize;
    p.block_size = BlockSize;
    p.can_write = CanWrite;
    p.can_flush = CanFlush;
    p.can_trim = CanTrim;
    p.can_zero = CanZero;
    p.can_fua = CanFua;
    p.can_extents = CanExtents;
    p.can_multi_conn = CanMultiConn;
    p.can_cache = CanCache;
    p.pread = Pread;
    p.pwrite = Pwrite;
    p.flush = Flush;
    p.trim = Trim;
    p.zero = Zero;
    p.extents = Extents;
    return p;
}();

}  // namespace

NBDKIT_REGISTER_PLUGIN(g_plugin)
