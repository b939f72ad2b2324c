// nbdkit-qvvhdx-filter.so: the virtual disk of a VHDX file that the plugin
// below serves (file, curl, ssh, nbd, memory, ...): `nbdkit --filter=qvvhdx
// PLUGIN ...`. Every connection opens the disk through the library's storage
// calls over the plugin's own reads, writes, size and flush, so the library
// reads only what it needs of the file: the header area, the metadata, the
// block table's pages on demand, and the blocks asked for.
//
// Read-write where the plugin writes, into space the file already has: an
// export cannot grow, so a write that needs a new block fails with ENOSPC.
// Writes of any offset and length. A differencing disk's parent is the
// local file that the parameter parent=PATH names (the whole chain below it
// is found from there by its locators, as for a local disk); without it a
// child is refused. The connections of an export share one disk handle over
// one context of the plugin, and their requests run side by side (as far as
// the plugin's thread model allows).
#include <fcntl.h>
#include <nbdkit-filter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "nbdkit_ranges.h"
#include "nbdkit_status.h"
#include "qvvhdx.h"

namespace {

using qvnbd::Deliver;
using qvnbd::ErrnoOf;

// nbdkit's error for a failed call (an errno), and -1; 0 for none.
int Failed(int failure, int* err) {
    if (failure == 0) return 0;
    *err = failure;
    if (failure == ENOSPC)
        nbdkit_error("qvvhdx: the write needs a new block of the VHDX file, and an export cannot grow");
    return -1;
}

int Fail(const QvVhdxStatus& status, int* err) { return Failed(ErrnoOf(status), err); }

// The Windows number the library takes for an errno of the plugin.
uint32_t WindowsErrorOf(int err) {
    switch (err) {
    case EPERM: case EACCES: case EROFS: return 5;
    case ENOMEM: return 8;
    case EINVAL: return 87;
    case ENOSPC: return 112;
    default: return 1117;
    }
}

char* g_parent = nullptr;  // parent=PATH

void Unload() { free(g_parent); }

int Config(nbdkit_next_config* next, nbdkit_backend* nxdata, const char* key, const char* value) {
    if (strcmp(key, "parent") != 0) return next(nxdata, key, value);
    free(g_parent);
    g_parent = nbdkit_absolute_path(value);
    return g_parent ? 0 : -1;
}

// A local parent file as storage: positioned reads of its descriptor.
uint32_t FileRead(void* context, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(context));
    uint32_t moved = 0;
    while (moved < length) {
        const ssize_t n = pread(fd, static_cast<char*>(buffer) + moved, length - moved,
                                static_cast<off_t>(offset + moved));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WindowsErrorOf(errno);
        if (n == 0) break;
        moved += static_cast<uint32_t>(n);
    }
    *done = moved;
    return 0;
}

uint32_t FileSize(void* context, uint64_t* size) {
    struct stat st;
    if (fstat(static_cast<int>(reinterpret_cast<intptr_t>(context)), &st) != 0) return WindowsErrorOf(errno);
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

void FileClose(void* context) { close(static_cast<int>(reinterpret_cast<intptr_t>(context))); }

// The child's parent: the file of parent=PATH, whatever the locator names;
// the parent's own parent is found from its locator beside it.
uint32_t OpenParent(void*, const char* path, QvVhdxStorage* parent);

uint32_t OpenFileStorage(const char* path, QvVhdxStorage* storage) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 2 : WindowsErrorOf(errno);
    storage->context = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
    storage->read = FileRead;
    storage->get_size = FileSize;
    storage->close = FileClose;
    storage->open_parent = OpenParent;
    return 0;
}

uint32_t OpenParent(void* context, const char* path, QvVhdxStorage* parent) {
    // From the exported child: the parameter's file. From a local parent:
    // the locator's own paths, resolved beside it.
    if (!context) return g_parent ? OpenFileStorage(g_parent, parent) : 2;
    return OpenFileStorage(path, parent);
}

// The storage calls over a context of the plugin below, opened by the
// filter itself and shared by the connections of an export.
struct Backend {
    nbdkit_next* next = nullptr;
    bool writable = false;
    bool owned = false;  // the storage's close finalizes and closes the context

    // Opens and prepares a shared context of `exportname`; null on failure.
    static Backend* Open(nbdkit_backend* backend, bool readonly, const char* exportname) {
        Backend* b = new (std::nothrow) Backend;
        if (!b) {
            nbdkit_error("qvvhdx: out of memory");
            return nullptr;
        }
        b->next = nbdkit_next_context_open(backend, readonly ? 1 : 0, exportname, 1);
        if (!b->next) {
            delete b;
            return nullptr;
        }
        if (b->next->prepare(b->next) == -1) {
            nbdkit_next_context_close(b->next);
            delete b;
            return nullptr;
        }
        b->writable = !readonly && b->next->can_write(b->next) == 1;
        return b;
    }

    static void Close(Backend* b) {
        if (!b) return;
        b->next->finalize(b->next);
        nbdkit_next_context_close(b->next);
        delete b;
    }
};

uint32_t BackendRead(void* context, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    nbdkit_next* next = static_cast<Backend*>(context)->next;
    const int64_t size = next->get_size(next);
    *done = 0;
    if (size < 0) return 1117;
    if (offset >= static_cast<uint64_t>(size)) return 0;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, static_cast<uint64_t>(size) - offset));
    int err = 0;
    if (n != 0 && next->pread(next, buffer, n, offset, 0, &err) == -1) return WindowsErrorOf(err);
    *done = n;
    return 0;
}

uint32_t BackendWrite(void* context, const void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    nbdkit_next* next = static_cast<Backend*>(context)->next;
    int err = 0;
    *done = 0;
    if (next->pwrite(next, buffer, length, offset, 0, &err) == -1) return WindowsErrorOf(err);
    *done = length;
    return 0;
}

uint32_t BackendFlush(void* context) {
    Backend* b = static_cast<Backend*>(context);
    if (!b->writable || b->next->can_flush(b->next) != 1) return 0;
    int err = 0;
    return b->next->flush(b->next, 0, &err) == -1 ? WindowsErrorOf(err) : 0;
}

uint32_t BackendSize(void* context, uint64_t* size) {
    nbdkit_next* next = static_cast<Backend*>(context)->next;
    const int64_t got = next->get_size(next);
    if (got < 0) return 1117;
    *size = static_cast<uint64_t>(got);
    return 0;
}

void BackendClose(void* context) {
    Backend* b = static_cast<Backend*>(context);
    if (b->owned) Backend::Close(b);
}

// The exported child's parent: parent=PATH.
uint32_t ExportParent(void*, const char* path, QvVhdxStorage* parent) { return OpenParent(nullptr, path, parent); }

// The storage record of a backend, read-write where it writes.
QvVhdxStorage BackendStorage(Backend* b) {
    QvVhdxStorage storage;
    memset(&storage, 0, sizeof storage);
    storage.size = sizeof storage;
    storage.version = QVVHDX_STORAGE_VERSION;
    storage.context = b;
    storage.read = BackendRead;
    storage.write = b->writable ? BackendWrite : nullptr;
    storage.flush = BackendFlush;
    storage.get_size = BackendSize;
    storage.close = BackendClose;
    return storage;
}

// An export: one disk handle over one shared context of the plugin, opened
// by its first connection and closed (so flushed) when its last one
// leaves. Every connection's requests run on it side by side: what one
// writes the others read at once, and a flush on any covers the writes of
// all, so multi-conn is offered for read-write exports too.
struct Export {
    Export* later = nullptr;  // the list of open exports
    char* name = nullptr;
    unsigned connections = 0;
    Backend* backend = nullptr;
    qvnbd::Disk disk;
    bool readonly = true;
    qvnbd::EdgeLocks edges;  // the read-modify-write of cut sectors
};

std::mutex g_exports_mutex;  // over the list and the connection counts
Export* g_exports = nullptr;

void CloseExport(Export* e) {
    // The close flushes; a failure there was delivered to nbdkit's log.
    QvVhdxClose(e->disk.handle);
    Backend::Close(e->backend);
    free(e->name);
    delete e;
}

// Opens the disk of `exportname` for its first connection; called with the
// list's mutex held.
Export* OpenExport(nbdkit_backend* backend, bool readonly, const char* exportname) {
    Export* e = new (std::nothrow) Export;
    if (e) e->name = strdup(exportname);
    if (!e || !e->name) {
        if (e) delete e;
        nbdkit_error("qvvhdx: out of memory");
        return nullptr;
    }
    e->backend = Backend::Open(backend, readonly, exportname);
    if (!e->backend) {
        CloseExport(e);
        return nullptr;
    }
    e->readonly = !e->backend->writable;
    QvVhdxStorage storage = BackendStorage(e->backend);
    storage.open_parent = ExportParent;
    QvVhdxOpenParams params;
    memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.read_only = e->readonly ? 1 : 0;
    params.log_sink = QvVhdxLogSink{Deliver, nullptr};
    QvVhdxStatus status = QvVhdxOpenStorage(&storage, "export", &params, &e->disk.handle);
    QvVhdxSizes sizes{};
    if (status.code == QVVHDX_OK) status = QvVhdxGetSize(e->disk.handle, &sizes);
    if (status.code != QVVHDX_OK) {
        nbdkit_error("qvvhdx: cannot open the VHDX disk the plugin serves: error %d", status.code);
        CloseExport(e);
        return nullptr;
    }
    e->disk.sector = sizes.sector_size;
    e->disk.size = sizes.sector_size * sizes.sector_count;
    return e;
}

// A connection: its export, and whether it may write.
struct Handle {
    Export* exp = nullptr;
    qvnbd::Disk disk;
    bool readonly = true;
};

// The connection's requests go to the export's shared context, not to one
// of its own: nbdkit's context for the connection is not opened.
void* Open(nbdkit_next_open*, nbdkit_context* context, int readonly, const char* exportname, int) {
    Handle* h = new (std::nothrow) Handle;
    if (!h) {
        nbdkit_error("qvvhdx: out of memory");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_exports_mutex);
    Export* e = g_exports;
    while (e && strcmp(e->name, exportname) != 0) e = e->later;
    if (!e) {
        e = OpenExport(nbdkit_context_get_backend(context), readonly != 0, exportname);
        if (!e) {
            delete h;
            return nullptr;
        }
        e->later = g_exports;
        g_exports = e;
    }
    ++e->connections;
    h->exp = e;
    h->disk = e->disk;
    h->readonly = readonly != 0 || e->readonly;
    return h;
}

void Close(void* handle) {
    Handle* h = static_cast<Handle*>(handle);
    Export* e = h->exp;
    delete h;
    std::lock_guard<std::mutex> lock(g_exports_mutex);
    if (--e->connections != 0) return;
    for (Export** at = &g_exports; *at; at = &(*at)->later) {
        if (*at == e) {
            *at = e->later;
            break;
        }
    }
    CloseExport(e);
}

int64_t GetSize(nbdkit_next*, void* handle) {
    return static_cast<int64_t>(static_cast<Handle*>(handle)->disk.size);
}

// Requests of any offset and length are served (reads and writes of cut
// sectors go through whole ones); whole sectors move fastest.
int BlockSize(nbdkit_next*, void* handle, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
    Handle* h = static_cast<Handle*>(handle);
    *minimum = 1;
    *preferred = std::max<uint32_t>(4096, static_cast<uint32_t>(h->disk.sector));
    *maximum = 0xFFFFFFFF;
    return 0;
}

// The connection has no context of its own for nbdkit to ask: every
// callback that nbdkit would otherwise pass on to it is answered here.
int IsRotational(nbdkit_next*, void*) { return 0; }
const char* ExportDescription(nbdkit_next*, void*) { return nullptr; }

int CanWrite(nbdkit_next*, void* handle) { return static_cast<Handle*>(handle)->readonly ? 0 : 1; }
int CanFlush(nbdkit_next*, void*) { return 1; }
int CanTrim(nbdkit_next*, void* handle) { return CanWrite(nullptr, handle); }
int CanZero(nbdkit_next*, void* handle) {
    return static_cast<Handle*>(handle)->readonly ? NBDKIT_ZERO_NONE : NBDKIT_ZERO_NATIVE;
}
// A fast zero succeeds where the range reads as zeros already, and is
// refused at once elsewhere.
int CanFastZero(nbdkit_next*, void* handle) { return CanWrite(nullptr, handle); }
int CanExtents(nbdkit_next*, void*) { return 1; }
int CanCache(nbdkit_next*, void*) { return NBDKIT_CACHE_NONE; }
int CanFua(nbdkit_next*, void*) { return NBDKIT_FUA_NATIVE; }
int CanMultiConn(nbdkit_next*, void*) { return 1; }

int Pread(nbdkit_next*, void* handle, void* buf, uint32_t count, uint64_t offset, uint32_t, int* err) {
    return Failed(qvnbd::ReadRange(static_cast<Handle*>(handle)->disk, buf, count, offset), err);
}

// A change with FUA is made durable by a flush of its own.
int AfterChange(Handle* h, uint32_t flags, int* err) {
    if (!(flags & NBDKIT_FLAG_FUA)) return 0;
    const QvVhdxStatus status = QvVhdxFlush(h->disk.handle);
    return status.code == QVVHDX_OK ? 0 : Fail(status, err);
}

int Pwrite(nbdkit_next*, void* handle, const void* buf, uint32_t count, uint64_t offset, uint32_t flags,
           int* err) {
    Handle* h = static_cast<Handle*>(handle);
    if (Failed(qvnbd::WriteRange(h->disk, h->exp->edges, buf, count, offset), err) != 0) return -1;
    return AfterChange(h, flags, err);
}

int Trim(nbdkit_next*, void* handle, uint32_t count, uint64_t offset, uint32_t flags, int* err) {
    Handle* h = static_cast<Handle*>(handle);
    if (Failed(qvnbd::TrimRange(h->disk, count, offset), err) != 0) return -1;
    return AfterChange(h, flags, err);
}

int Zero(nbdkit_next*, void* handle, uint32_t count, uint64_t offset, uint32_t flags, int* err) {
    Handle* h = static_cast<Handle*>(handle);
    const bool fast = (flags & NBDKIT_FLAG_FAST_ZERO) != 0;
    const bool may_trim = (flags & NBDKIT_FLAG_MAY_TRIM) != 0;
    const int failure = qvnbd::ZeroRange(h->disk, h->exp->edges, count, offset, may_trim, fast);
    // A refused fast zero is the client's cue to write zeros another way, not a fault.
    if (fast && failure == ENOTSUP) return *err = ENOTSUP, -1;
    if (Failed(failure, err) != 0) return -1;
    return AfterChange(h, flags, err);
}

int Extents(nbdkit_next*, void* handle, uint32_t count, uint64_t offset, uint32_t flags,
            struct nbdkit_extents* extents, int* err) {
    return Failed(qvnbd::AddExtents(static_cast<Handle*>(handle)->disk, count, offset,
                                    (flags & NBDKIT_FLAG_REQ_ONE) != 0, extents),
                  err);
}

int Flush(nbdkit_next*, void* handle, uint32_t, int* err) {
    QvVhdxStatus status = QvVhdxFlush(static_cast<Handle*>(handle)->disk.handle);
    return status.code == QVVHDX_OK ? 0 : Fail(status, err);
}

// As parallel as the plugin below allows (nbdkit takes the stricter of the two).
int ThreadModel() { return NBDKIT_THREAD_MODEL_PARALLEL; }

nbdkit_filter MakeFilter() {
    nbdkit_filter filter{};
    filter.name = "qvvhdx";
    filter.longname = "qvvhdx VHDX filter";
    filter.description = "The virtual disk of a VHDX file that the plugin serves";
    filter.thread_model = ThreadModel;
    filter.unload = Unload;
    filter.config = Config;
    filter.config_help = "parent=PATH   the local file of a differencing disk's parent";
    filter.open = Open;
    filter.close = Close;
    filter.get_size = GetSize;
    filter.block_size = BlockSize;
    filter.export_description = ExportDescription;
    filter.is_rotational = IsRotational;
    filter.can_write = CanWrite;
    filter.can_flush = CanFlush;
    filter.can_trim = CanTrim;
    filter.can_zero = CanZero;
    filter.can_fast_zero = CanFastZero;
    filter.can_extents = CanExtents;
    filter.can_cache = CanCache;
    filter.can_fua = CanFua;
    filter.can_multi_conn = CanMultiConn;
    filter.pread = Pread;
    filter.pwrite = Pwrite;
    filter.flush = Flush;
    filter.trim = Trim;
    filter.zero = Zero;
    filter.extents = Extents;
    return filter;
}

nbdkit_filter g_filter = MakeFilter();

}  // namespace

NBDKIT_REGISTER_FILTER(g_filter)
