// nbdkit-qvvhdx-filter.so: the virtual disk of a VHDX file that the plugin
// below serves (file, curl, ssh, nbd, memory, ...): `nbdkit --filter=qvvhdx
// PLUGIN ...`. The disk is opened through the library's storage calls over
// the plugin's own reads, writes, size and flush, so the library
// reads only what it needs of the file: the header area, the metadata, the
// block table's pages on demand, and the blocks asked for.
//
// Read-write where the plugin writes, into space the file already has: an
// export cannot grow, so a write that needs a new block fails with ENOSPC.
// Writes of any offset and length; trim, zero and block status. A
// differencing disk's parent is the local file or the URL that parent=
// names; without it, over the curl plugin, the child's relative locator is
// resolved beside the plugin's url= (filter_parents.h); the chain below is
// found from there by the locators. The connections of the default export
// share one disk handle over one context of the plugin, and their requests
// run side by side (as far as the plugin's thread model allows).
#include <nbdkit-filter.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "filter_parents.h"
#include "nbdkit_ranges.h"
#include "nbdkit_status.h"
#include "qvvhdx.h"

namespace {

using qvnbd::Deliver;
using qvnbd::ErrnoOf;
using qvnbd::WindowsErrorOf;

// nbdkit's error for a failed call (an errno), and -1; 0 for none.
int Failed(int failure, int* err) {
    if (failure == 0) return 0;
    *err = failure;
    if (failure == ENOSPC)
        nbdkit_error("qvvhdx: the write needs a new block of the VHDX file, and an export cannot grow");
    return -1;
}

int Fail(const QvVhdxStatus& status, int* err) { return Failed(ErrnoOf(status), err); }

char* g_parent = nullptr;  // parent=PATH or parent=URL
char* g_url = nullptr;     // the curl plugin's url=, seen on its way
// The plugin serves several exports by name (file dir=, nbd dynamic-export=):
// every connection opens its own context, which can tell the plugin the name.
bool g_exports_by_name = false;

void Load() { qvnbd::StartUrls(); }

void Unload() {
    free(g_parent);
    free(g_url);
    qvnbd::StopUrls();
}

int Keep(char** field, char* value) {
    free(*field);
    *field = value;
    if (value) return 0;
    nbdkit_error("qvvhdx: out of memory");
    return -1;
}

int Config(nbdkit_next_config* next, nbdkit_backend* nxdata, const char* key, const char* value) {
    if (strcmp(key, "parent") == 0) {
        if (qvnbd::IsUrl(value)) return Keep(&g_parent, strdup(value));
        // nbdkit may change its folder when it becomes a daemon.
        char* path = nbdkit_absolute_path(value);
        return path ? Keep(&g_parent, path) : -1;
    }
    // The plugin's disk as a URL: a child's relative locator is resolved
    // against it. The key goes on to the plugin.
    if (strcmp(key, "url") == 0 && qvnbd::IsUrl(value) && Keep(&g_url, strdup(value)) != 0) return -1;
    if (strcmp(key, "dir") == 0 || strcmp(key, "dynamic-export") == 0) g_exports_by_name = true;
    return next(nxdata, key, value);
}

int ConfigComplete(nbdkit_next_config_complete* next, nbdkit_backend* nxdata) {
    if (g_parent && qvnbd::IsUrl(g_parent) && !qvnbd::UrlsSupported()) {
        nbdkit_error("qvvhdx: parent= names a URL, and the filter was built without libcurl");
        return -1;
    }
    return next(nxdata);
}

// Whether calls into a shared context go one at a time: nbdkit runs the
// requests of different connections side by side unless the thread model
// it settled on is parallel, and a plugin that serializes the requests of
// each of its handles (curl) must not see two at once on the shared one.
bool g_serialize_shared = true;

int GetReady(int thread_model) {
    g_serialize_shared = thread_model != NBDKIT_THREAD_MODEL_PARALLEL;
    nbdkit_debug("qvvhdx: requests into a shared context of the plugin go %s",
                 g_serialize_shared ? "one at a time" : "side by side");
    return 0;
}

// The storage calls over a context of the plugin below: one that the filter
// opens itself (shared by the connections of an export), or the
// connection's own.
struct Backend {
    nbdkit_next* next = nullptr;
    bool writable = false;
    bool flushable = false;  // writable, and the plugin can flush
    bool shared = false;     // opened by the filter, and outlives the connection
    std::mutex calls;     // held over each call where g_serialize_shared

    // Holds the context for one call, where that is needed.
    std::unique_lock<std::mutex> Hold() {
        if (!shared || !g_serialize_shared) return std::unique_lock<std::mutex>();
        return std::unique_lock<std::mutex>(calls);
    }

    // A connection's own context, prepared by nbdkit.
    static Backend* Of(nbdkit_next* next, bool readonly) {
        Backend* b = new (std::nothrow) Backend;
        if (!b) {
            nbdkit_error("qvvhdx: out of memory");
            return nullptr;
        }
        b->next = next;
        b->writable = !readonly && next->can_write(next) == 1;
        b->flushable = b->writable && next->can_flush(next) == 1;
        return b;
    }

    // Opens and prepares a context of `exportname` shared by connections;
    // null on failure.
    static Backend* Open(nbdkit_backend* backend, bool readonly, const char* exportname) {
        Backend* b = new (std::nothrow) Backend;
        if (!b) {
            nbdkit_error("qvvhdx: out of memory");
            return nullptr;
        }
        b->shared = true;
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
        b->flushable = b->writable && b->next->can_flush(b->next) == 1;
        return b;
    }

    // Finalizes and closes the context where the filter opened it.
    static void Close(Backend* b, bool opened) {
        if (!b) return;
        if (opened) {
            b->next->finalize(b->next);
            nbdkit_next_context_close(b->next);
        }
        delete b;
    }
};

uint32_t BackendRead(void* context, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    Backend* b = static_cast<Backend*>(context);
    nbdkit_next* next = b->next;
    const std::unique_lock<std::mutex> hold = b->Hold();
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
    Backend* b = static_cast<Backend*>(context);
    nbdkit_next* next = b->next;
    const std::unique_lock<std::mutex> hold = b->Hold();
    int err = 0;
    *done = 0;
    if (next->pwrite(next, buffer, length, offset, 0, &err) == -1) return WindowsErrorOf(err);
    *done = length;
    return 0;
}

uint32_t BackendFlush(void* context) {
    Backend* b = static_cast<Backend*>(context);
    if (!b->flushable) return 0;
    const std::unique_lock<std::mutex> hold = b->Hold();
    int err = 0;
    return b->next->flush(b->next, 0, &err) == -1 ? WindowsErrorOf(err) : 0;
}

uint32_t BackendSize(void* context, uint64_t* size) {
    Backend* b = static_cast<Backend*>(context);
    nbdkit_next* next = b->next;
    const std::unique_lock<std::mutex> hold = b->Hold();
    const int64_t got = next->get_size(next);
    if (got < 0) return 1117;
    *size = static_cast<uint64_t>(got);
    return 0;
}

// The storage record of a backend, read-write where it writes; the export
// closes the backend after the disk.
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
    return storage;
}

// The exported child's parent: the one that parent= names, else its
// locator's path resolved beside the plugin's URL.
uint32_t ChildOpenParent(void*, const char* path, QvVhdxStorage* parent) {
    if (g_parent) return qvnbd::OpenParentPlace(g_parent, parent);
    if (g_url) return qvnbd::OpenParentBeside(g_url, path, parent);
    return 2;
}

// An export: one disk handle over one context of the plugin. For the
// default export that context is shared, opened by the export's first
// connection and closed (so flushed) when its last one leaves: every
// connection's requests run on it side by side, what one writes the others
// read at once, and a flush on any covers the writes of all, so multi-conn is
// offered for read-write exports too. A plugin may serve other contents by
// export name, which a shared context cannot tell it (nbdkit's file plugin
// with dir= crashes so): a named export, and every export of a plugin that
// was given dir= or dynamic-export=, is opened by each connection over its
// own context.
struct Export {
    Export* later = nullptr;  // the list of open shared exports
    char* name = nullptr;
    unsigned connections = 0;
    Backend* backend = nullptr;
    qvnbd::Disk disk;
    bool readonly = true;
    bool flushable = false;  // writable, and the plugin can flush
    qvnbd::EdgeLocks edges;  // the read-modify-write of cut sectors
};

std::mutex g_exports_mutex;  // over the list and the connection counts
Export* g_exports = nullptr;

void CloseExport(Export* e) {
    // The close flushes; a failure there was delivered to nbdkit's log.
    QvVhdxClose(e->disk.handle);
    e->disk.handle = nullptr;
    Backend::Close(e->backend, e->backend && e->backend->shared);
    free(e->name);
    delete e;
}

// Opens the disk of an export over its backend, which it owns from here on.
bool OpenDisk(Export* e, Backend* backend) {
    e->backend = backend;
    if (!backend) return false;
    e->readonly = !backend->writable;
    e->flushable = backend->flushable;
    QvVhdxStorage storage = BackendStorage(backend);
    storage.open_parent = ChildOpenParent;
    QvVhdxOpenParams params;
    memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.read_only = e->readonly ? 1 : 0;
    params.log_sink = QvVhdxLogSink{Deliver, nullptr};
    // The disk's name in messages, and what a relative locator is resolved
    // beside: the plugin's URL without its credentials.
    char* printable = g_url ? qvnbd::PrintableUrl(g_url) : nullptr;
    QvVhdxStatus status = QvVhdxOpenStorage(&storage, printable ? printable : "export", &params, &e->disk.handle);
    free(printable);
    QvVhdxSizes sizes{};
    if (status.code == QVVHDX_OK) status = QvVhdxGetSize(e->disk.handle, &sizes);
    if (status.code != QVVHDX_OK) {
        const bool lost_parent = status.code == QVVHDX_E_NOT_FOUND && !g_parent && !g_url;
        nbdkit_error("qvvhdx: cannot open the VHDX disk the plugin serves: error %d%s", status.code,
                     lost_parent ? " (a differencing disk's parent is given with parent=PATH or parent=URL)" : "");
        return false;
    }
    e->disk.sector = sizes.sector_size;
    e->disk.size = sizes.sector_size * sizes.sector_count;
    return true;
}

Export* NewExport(const char* exportname) {
    Export* e = new (std::nothrow) Export;
    if (e && !(e->name = strdup(exportname))) {
        delete e;
        e = nullptr;
    }
    if (!e) nbdkit_error("qvvhdx: out of memory");
    return e;
}

// A connection: its export (its own one where it is not shared), and
// whether it may write.
struct Handle {
    Export* exp = nullptr;
    bool own = false;
    qvnbd::Disk disk;
    bool readonly = true;
    // A flush makes the connection's writes durable: it cannot write, or
    // the plugin can flush.
    bool durable = true;
    Handle* later = nullptr;  // the list of connections with disks of their own
    bool listed = false;
};

// The connections whose disk handles are their own, under g_exports_mutex.
// Two handles of one file would each keep their own copy of its block
// table and write it back over the other's changes (a zeroed block reads
// its old data again), so an export is open in at most one of them unless
// none of them may write.
Handle* g_own = nullptr;
std::condition_variable g_left;  // a disk handle of the lists was closed

void Unlist(Handle* h) {
    std::lock_guard<std::mutex> lock(g_exports_mutex);
    if (!h->listed) return;
    for (Handle** at = &g_own; *at; at = &(*at)->later) {
        if (*at == h) {
            *at = h->later;
            break;
        }
    }
    h->listed = false;
    g_left.notify_all();
}

// The open shared export of that name, or null; under g_exports_mutex.
Export* FindShared(const char* name) {
    Export* e = g_exports;
    while (e && strcmp(e->name, name) != 0) e = e->later;
    return e;
}

// Whether exports of these names may be one file: the same name, or any
// two where the plugin does not serve exports by name (file=, url=, ...
// give one file whatever name the client asks for).
bool SameFile(const char* a, const char* b) { return !g_exports_by_name || strcmp(a, b) == 0; }

// Another disk handle open on the file of export `name`, where it or the
// one to be opened (`writable`) may write; under g_exports_mutex. A
// connection to a shared export (h null) joins that export's handle.
bool Conflicts(const Handle* h, const char* name, bool writable) {
    for (const Handle* other = g_own; other; other = other->later)
        if (SameFile(other->exp->name, name) && (writable || !other->exp->readonly)) return true;
    for (const Export* e = g_exports; e; e = e->later) {
        if (!h && strcmp(e->name, name) == 0) continue;
        if (SameFile(e->name, name) && (writable || !e->readonly)) return true;
    }
    return false;
}

// Waits a little for Conflicts to end: a client that leaves and comes
// straight back may be here before nbdkit has finalized its old
// connection. False (and the reason to nbdkit's log) where it does not.
bool AloneOn(std::unique_lock<std::mutex>& lock, const Handle* h, const char* name, bool writable) {
    if (g_left.wait_for(lock, std::chrono::seconds(2), [&] { return !Conflicts(h, name, writable); })) return true;
    nbdkit_error("qvvhdx: the VHDX file of the export '%s' is open in another connection, and one of them may "
                 "write it: each has a disk handle of its own, so they would undo each other's changes",
                 name);
    return false;
}

// Lists the connection's own disk of its export; false where another disk
// handle is open on its file and one of them may write.
bool List(Handle* h, bool writable) {
    std::unique_lock<std::mutex> lock(g_exports_mutex);
    if (!AloneOn(lock, h, h->exp->name, writable)) return false;
    h->later = g_own;
    g_own = h;
    h->listed = true;
    return true;
}

// A connection to the default export uses the export's shared context and
// no context of its own (nbdkit's is not opened); other connections open
// theirs, and their disks when nbdkit has prepared it.
void* Open(nbdkit_next_open* next, nbdkit_context* context, int readonly, const char* exportname, int) {
    Handle* h = new (std::nothrow) Handle;
    if (!h) {
        nbdkit_error("qvvhdx: out of memory");
        return nullptr;
    }
    h->readonly = readonly != 0;
    if (exportname[0] != '\0' || g_exports_by_name) {
        h->own = true;
        h->exp = NewExport(exportname);
        if (!h->exp || next(context, readonly, exportname) == -1) {
            if (h->exp) CloseExport(h->exp);
            delete h;
            return nullptr;
        }
        return h;
    }
    std::unique_lock<std::mutex> lock(g_exports_mutex);
    Export* e = FindShared(exportname);
    if (!e) {
        // Whether the export may write is known once its context is open.
        Backend* backend = Backend::Open(nbdkit_context_get_backend(context), readonly != 0, exportname);
        if (!backend || !AloneOn(lock, nullptr, exportname, backend->writable)) {
            Backend::Close(backend, true);
            delete h;
            return nullptr;
        }
        // Another connection may have opened the export while this one waited.
        e = FindShared(exportname);
        if (e) {
            Backend::Close(backend, true);
        } else {
            e = NewExport(exportname);
            if (!e) Backend::Close(backend, true);
            if (!e || !OpenDisk(e, backend)) {
                if (e) CloseExport(e);
                delete h;
                return nullptr;
            }
            e->later = g_exports;
            g_exports = e;
        }
    }
    ++e->connections;
    h->exp = e;
    h->disk = e->disk;
    h->readonly = h->readonly || e->readonly;
    h->durable = h->readonly || e->flushable;
    return h;
}

int Prepare(nbdkit_next* next, void* handle, int readonly) {
    Handle* h = static_cast<Handle*>(handle);
    if (!h->own) return 0;
    Backend* backend = Backend::Of(next, readonly != 0);
    // Listed before the disk opens, whose recovery of the log may write.
    if (backend) h->exp->readonly = !backend->writable;
    if (backend && !List(h, backend->writable)) {
        Backend::Close(backend, false);
        return -1;
    }
    if (!OpenDisk(h->exp, backend)) return -1;
    h->disk = h->exp->disk;
    h->readonly = h->readonly || h->exp->readonly;
    h->durable = h->readonly || h->exp->flushable;
    return 0;
}

int Finalize(nbdkit_next*, void* handle) {
    Handle* h = static_cast<Handle*>(handle);
    if (!h->own || !h->exp->disk.handle) return 0;
    const QvVhdxStatus status = QvVhdxFlush(h->exp->disk.handle);
    QvVhdxClose(h->exp->disk.handle);
    h->exp->disk.handle = nullptr;
    Unlist(h);
    return status.code == QVVHDX_OK ? 0 : -1;
}

void Close(void* handle) {
    Handle* h = static_cast<Handle*>(handle);
    Export* e = h->exp;
    const bool own = h->own;
    if (own) Unlist(h);
    delete h;
    if (own) {
        CloseExport(e);
        return;
    }
    std::lock_guard<std::mutex> lock(g_exports_mutex);
    if (--e->connections != 0) return;
    for (Export** at = &g_exports; *at; at = &(*at)->later) {
        if (*at == e) {
            *at = e->later;
            break;
        }
    }
    CloseExport(e);
    g_left.notify_all();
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
// Where the plugin below cannot flush, neither can the export: a flush or
// FUA would report writes durable that are not.
int CanFlush(nbdkit_next*, void* handle) { return static_cast<Handle*>(handle)->durable ? 1 : 0; }
int CanTrim(nbdkit_next*, void* handle) { return CanWrite(nullptr, handle); }
int CanZero(nbdkit_next*, void* handle) {
    return static_cast<Handle*>(handle)->readonly ? NBDKIT_ZERO_NONE : NBDKIT_ZERO_NATIVE;
}
// A fast zero succeeds where the range reads as zeros already, and is
// refused at once elsewhere.
int CanFastZero(nbdkit_next*, void* handle) { return CanWrite(nullptr, handle); }
int CanExtents(nbdkit_next*, void*) { return 1; }
int CanCache(nbdkit_next*, void*) { return NBDKIT_CACHE_NONE; }
int CanFua(nbdkit_next*, void* handle) {
    return static_cast<Handle*>(handle)->durable ? NBDKIT_FUA_NATIVE : NBDKIT_FUA_NONE;
}
// A connection of its own disk handle cannot see the writes of others'.
int CanMultiConn(nbdkit_next*, void* handle) {
    const Handle* h = static_cast<Handle*>(handle);
    return !h->own || h->readonly ? 1 : 0;
}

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
    filter.get_ready = GetReady;
    filter.load = Load;
    filter.unload = Unload;
    filter.config = Config;
    filter.config_complete = ConfigComplete;
    filter.config_help =
        "parent=PATH|URL   a differencing disk's parent: a local file, or a URL\n"
        "(without it, over url=... a child's relative locator is resolved beside the URL)";
    filter.open = Open;
    filter.close = Close;
    filter.prepare = Prepare;
    filter.finalize = Finalize;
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
