#include "metadata/parent_chain.h"

#include <cstring>

#include "frame/messages.h"
#include "frame/status.h"
#include "qvos_win/os.h"
#include "qvos_win/file_ops.h"
#include "qvos_win/paths.h"
#include "qvos_win/storage.h"

namespace qv {
namespace {

constexpr int32_t kNotFound = -2;
constexpr int32_t kParentMismatch = static_cast<int32_t>(0xFF000007u);

// The last error of a failed look-up. A conversion that failed only for
// want of memory leaves no error behind.
QvVhdxStatus LookupFailure() {
    uint32_t error = OsGetLastError();
    return QV_FAIL_SYSTEM(error != 0 ? error : kErrorNotEnoughMemory);
}

// Whether the path names an existing file or directory; *failure is made
// from the last error when it does not.
bool Exists(const char* native, QvVhdxStatus* failure) {
    OsSetLastError(kErrorSuccess);
    OsPath path;
    if (path.Assign(native) && OsPathExists(path)) return true;
    *failure = LookupFailure();
    return false;
}

// The place a locator path names, in the platform's form (*place). The
// relative path is read from the folder of the child's file, whatever the
// current directory is: `child` is the child's canonical path, made on the
// first need. Every other path stands as it is.
QvVhdxStatus PlaceOf(const char* candidate, bool beside_child, const char* child_path,
                     HeapText* child, HeapText* place) {
    OsSetLastError(kErrorSuccess);
    HeapText native(PathFromLocator(candidate));
    if (!native) return LookupFailure();
    if (!beside_child) {
        *place = std::move(native);
        return StatusOk();
    }
    if (!*child) {
        char* canonical = nullptr;
        QvVhdxStatus status = NormalizePath(child_path, &canonical);
        if (Failed(status)) return status;
        child->reset(canonical);
    }
    char* resolved = nullptr;
    QvVhdxStatus status = ResolveBesideFile(child->get(), native.get(), &resolved);
    // A relative path that climbs above the root names no place; it is
    // shown as it stands.
    if (Failed(status)) *place = std::move(native);
    else place->reset(resolved);
    return status;
}

// Whether two places looked at are one: the same text, or the same but for
// the long-path prefix ("\\?\") one of them carries.
bool SamePlaceText(const char* a, const char* b) {
    auto bare = [](const char* path) {
        return std::strncmp(path, "\\\\?\\", 4) == 0 ? path + 4 : path;
    };
    return std::strcmp(bare(a), bare(b)) == 0;
}

// The place a locator path names in a caller's storage: the relative path
// beside the child's name (after its last "/"), "\" read as "/"; any other
// path as it stands. The storage resolves the text itself (a URL, a key).
QvVhdxStatus StoragePlaceOf(const char* candidate, bool beside_child, const char* child_name,
                            HeapText* place) {
    HeapText native(PathFromLocator(candidate));
    if (!native) return QV_NO_MEMORY();
    if (!beside_child) {
        *place = std::move(native);
        return StatusOk();
    }
    for (char* c = native.get(); *c; ++c)
        if (*c == '\\') *c = '/';
    const char* slash = std::strrchr(child_name, '/');
    const size_t folder = slash ? static_cast<size_t>(slash - child_name) + 1 : 0;
    const size_t rest = std::strlen(native.get());
    char* joined = static_cast<char*>(OsHeapAlloc(folder + rest + 1));
    if (!joined) return QV_NO_MEMORY();
    std::memcpy(joined, child_name, folder);
    std::memcpy(joined + folder, native.get(), rest + 1);
    place->reset(joined);
    return StatusOk();
}

// "Cannot find the parent disk" with every place that was looked at.
void ReportNotFound(const QvVhdxLogSink* sink, const QvVhdxStatus& status,
                    const HeapText (&tried)[3], size_t count) {
    const char* p[3] = {count > 0 ? tried[0].get() : "", count > 1 ? tried[1].get() : "",
                        count > 2 ? tried[2].get() : ""};
    if (count == 1)
        ReportStatus(sink, &status, "Cannot find the parent disk; the path tried: '%s'", p[0]);
    else if (count == 2)
        ReportStatus(sink, &status, "Cannot find the parent disk; the paths tried: '%s', '%s'",
                     p[0], p[1]);
    else if (count == 3)
        ReportStatus(sink, &status,
                     "Cannot find the parent disk; the paths tried: '%s', '%s', '%s'", p[0], p[1],
                     p[2]);
}

// Every sector of the child must be readable from the parent: a parent
// whose sectors are larger than the child's (so that a child sector is only
// part of one of the parent's) would fail reads of the child that lie inside
// the child. Such a chain is refused here rather than at the first read that
// reaches it. Block sizes, physical sector sizes and virtual sizes may
// differ: the parent is read by virtual range, and a child larger than its
// parent (a grown child) reads zeros past the parent's end.
QvVhdxStatus CheckParentGeometry(const QvVhdxDisk* disk, const QvVhdxDisk* parent) {
    const QvVhdxLogSink* sink = &disk->log_sink;
    if (parent->logical_sector_size > disk->logical_sector_size) {
        return ReportedFormat(
            sink, QV_CORRUPT(),
            "The parent disk's sectors (%u bytes) are larger than its child's (%u bytes)",
            parent->logical_sector_size, disk->logical_sector_size);
    }
    return StatusOk();
}

}  // namespace

QvVhdxStatus OpenParentDisk(OpenContext* context) {
    QvVhdxDisk* disk = context->disk;
    const QvVhdxLogSink* sink = &disk->log_sink;
    const bool dump = context->params->dump != 0;

    struct Candidate {
        const char* path;
        bool beside_child;
    };
    const Candidate candidates[] = {{context->relative_path.get(), true},
                                    {context->volume_path.get(), false},
                                    {context->absolute_win32_path.get(), false}};
    HeapText child_path;  // canonical, for the relative path
    HeapText tried[3];
    size_t tried_count = 0;
    HeapText taken;
    // A child in a caller's storage finds its parent through that storage,
    // which opens it while the places are tried.
    const bool in_storage = OsIsStorageHandle(disk->file);
    const OsOpenMode parent_mode =
        context->params->force_share ? OsOpenMode::kReadUnlocked : OsOpenMode::kReadShared;
    FileHandle parent_file;
    QvVhdxStatus kept = StatusOk();
    for (const Candidate& candidate : candidates) {
        if (!candidate.path) continue;
        HeapText place;
        QvVhdxStatus failure;
        bool found = false;
        if (in_storage) {
            failure = StoragePlaceOf(candidate.path, candidate.beside_child, context->path, &place);
            OsSetLastError(kErrorSuccess);
            found = !Failed(failure) &&
                    OsStorageOpenParent(disk->file, place.get(), parent_mode, parent_file.out());
            if (!found && !Failed(failure)) failure = LookupFailure();
        } else {
            failure = PlaceOf(candidate.path, candidate.beside_child, context->path, &child_path,
                              &place);
            found = !Failed(failure) && Exists(place.get(), &failure);
        }
        if (found) {
            taken = std::move(place);
            break;
        }
        // A path that could not even be looked at for want of memory says
        // nothing about where the parent is: that failure ends the search.
        if (failure.code == -8) return failure;
        // Locator entries that agree name one place: it is listed once.
        bool listed = false;
        for (size_t k = 0; place && k < tried_count; ++k)
            listed = listed || SamePlaceText(tried[k].get(), place.get());
        if (place && !listed) tried[tried_count++] = std::move(place);
        // The first failure counts, unless a later path is simply missing.
        if (!Failed(kept) || failure.code == kNotFound) kept = failure;
    }
    if (!taken) {
        if (!Failed(kept)) return QV_FAIL(kNotFound);
        ReportNotFound(sink, kept, tried, tried_count);
        return kept;
    }

    OpenChainLink link;
    link.child = context->chain;
    link.depth = context->chain ? context->chain->depth + 1 : 0;
    if (link.depth + 1 >= kMaxChainDisks) {
        return ReportedFormat(sink, QV_CORRUPT(), "The chain of parent disks is longer than %u disks",
                              kMaxChainDisks);
    }
    if (!OsGetFileIdentity(disk->file, &link.identity))
        return Reported(sink, QV_FAIL_LAST_ERROR(), "Cannot identify the disk's file");

    QvVhdxOpenParams params = *context->params;
    params.read_only = 1;
    if (dump) LogMessage(sink, 0, "****************Recursing into parent disk...");
    QvVhdxStatus status;
    if (!in_storage)
        status = context->open_parent(taken.get(), &params, &disk->parent, &link);
    else if (context->open_parent_from)
        status = context->open_parent_from(parent_file.release(), taken.get(), &params,
                                           &disk->parent, &link);
    else
        status = QV_NOT_SUPPORTED();
    if (Failed(status)) return Reported(sink, status, "Failed to open the parent disk");
    if (dump) LogMessage(sink, 0, "****************Exiting from parent recurse...");

    const QvVhdxDisk* parent = disk->parent;
    const Guid& identity = parent->header.DataWriteGuid;
    bool linked = identity == context->parent_linkage ||
                  (!IsZero(context->parent_linkage2) && identity == context->parent_linkage2);
    if (!linked) return QV_FAIL(kParentMismatch);
    return CheckParentGeometry(disk, parent);
}

QvVhdxStatus RefuseFileInChain(const QvVhdxDisk* disk, const OpenChainLink* chain) {
    const QvVhdxLogSink* sink = &disk->log_sink;
    OsFileIdentity identity;
    if (!OsGetFileIdentity(disk->file, &identity))
        return Reported(sink, QV_FAIL_LAST_ERROR(), "Cannot identify the disk's file");
    for (const OpenChainLink* link = chain; link; link = link->child)
        if (link->identity == identity)
            return Reported(sink, QV_CORRUPT(), "The parent disk is already open in its own chain");
    return StatusOk();
}

}  // namespace qv
