/*
 * Runs the metadata step of an open: it checks where the region lies, then lends LoadMetadata a
 * table buffer and an item cache that last only for that call.
 */
#include "frame/messages.h"
#include "frame/status.h"
#include "metadata/metadata.h"
#include "metadata/metadata_structures.h"
#include "qvos_win/os.h"

namespace qv {
namespace {

// The region holds at least the whole table, lies inside the file and starts
// on a MiB boundary.
bool RegionPlaced(const QvVhdxDisk* disk, uint64_t file_size) {
    // The length is held to file_size before it is subtracted, so the difference cannot wrap when
    // the region claims to be longer than the file.
    return disk->metadata_length >= kMetadataTableSize && disk->metadata_length <= file_size &&
           disk->metadata_offset <= file_size - disk->metadata_length &&
           disk->metadata_offset % kMetadataRegionAlignment == 0;
}

QvVhdxStatus LoadPlacedMetadata(OpenContext* context) {
    if (!RegionPlaced(context->disk, context->file_size)) return QV_CORRUPT();
    PageBuffer table(kMetadataTableSize);
    if (!table.get()) return QV_NO_MEMORY();
    MetadataReadCacheOwner cache;
    return LoadMetadata(context, table.get(), cache.get());
}

}  // namespace

QvVhdxStatus RunMetadataStage(OpenContext* context) {
    const QvVhdxLogSink* sink = &context->params->log_sink;
    if (context->params->dump) {
        LogMessage(sink, 0, "%s", "");
        LogMessage(sink, 0, "====METADATA");
    }
    QvVhdxStatus status = LoadPlacedMetadata(context);
    // LoadMetadata returns some failures, such as a wrong signature, without a message, so this
    // may be the only report of them.
    if (Failed(status)) ReportStatus(sink, &status, "Cannot load metadata entries");
    return status;
}

}  // namespace qv
