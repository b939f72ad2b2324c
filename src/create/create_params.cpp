/*
 * Judges a request for a new disk and settles its final parameters before any file is made.
 * ValidateCreateParams takes a private copy of the caller's record, and the later steps work on
 * that copy, not on the caller's memory. For a disk without a parent, ApplyEffectiveParameters may
 * then change the type and block size, so CheckCreateGeometry has to run after it to judge the
 * values that will really be used. Failures are returned as a status, with a message to the copy's
 * log sink once there is one.
 */
#include "create/create_params.h"

#include <cstring>

#include "frame/messages.h"
#include "frame/status.h"
#include "qvos_win/os.h"

namespace qv {
namespace {


bool SupportedSectorSize(uint32_t size) { return size == 512 || size == 4096; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// _stricmp for the one comparison it serves: only ASCII letters fold.
bool EqualsIgnoringAsciiCase(const char* text, const char* lower_case) {
    // Only `text` is folded, so `lower_case` must hold no capitals or nothing would match them.
    for (; *text && *lower_case; ++text, ++lower_case)
        if (AsciiLower(*text) != *lower_case) return false;
    // Both strings must end together: against "yes", neither "ye" nor "yes1" matches.
    return *text == *lower_case;
}

}  // namespace

// Until the record's size is accepted its sink cannot be read, so the first two refusals carry no
// message.
QvVhdxStatus ValidateCreateParams(const QvVhdxCreateParams* params, QvVhdxCreateParams* copy) {
    if (!params) return QV_INVALID();
    if (params->size < kCreateParamsMinSize) return QV_INVALID();
    // Zeroed first, so that fields beyond what a shorter record supplies read as 0 or null. A size
    // between the two known ones counts as the smaller.
    std::memset(copy, 0, sizeof *copy);
    std::memcpy(copy, params,
                params->size >= kCreateParamsFullSize ? kCreateParamsFullSize : kCreateParamsMinSize);
    const QvVhdxLogSink* sink = &copy->log_sink;

    if (copy->disk_type != QVVHDX_DISK_FIXED && copy->disk_type != QVVHDX_DISK_DYNAMIC &&
        copy->disk_type != QVVHDX_DISK_DIFFERENCING)
        return Reported(sink, QV_INVALID(), "Invalid disk type");
    if (copy->virtual_disk_size == 0) return Reported(sink, QV_INVALID(), "Zero disk size");
    // Only a first sieve: 1024 passes here, and it is CheckCreateGeometry that narrows the choice
    // to 512 or 4096.
    if (!IsPowerOfTwo(copy->logical_sector_size))
        return Reported(sink, QV_INVALID(), "Invalid logical sector size");
    if (!IsPowerOfTwo(copy->physical_sector_size))
        return Reported(sink, QV_INVALID(), "Invalid physical sector size");
    if (copy->disk_type == QVVHDX_DISK_DIFFERENCING && (!copy->parent_path || !*copy->parent_path))
        return Reported(sink, QV_INVALID(), "Parent disk path is not set");
    if ((copy->flags & ~QVVHDX_CREATE_PREALLOCATE) != 0)
        return Reported(sink, QV_INVALID(), "Unknown create flags");
    if (copy->disk_type == QVVHDX_DISK_DIFFERENCING && (copy->flags & QVVHDX_CREATE_PREALLOCATE))
        return Reported(sink, QV_INVALID(), "A differencing disk cannot be preallocated");
    return StatusOk();
}

bool FixedOverrideRequested() {
    HeapText value(OsGetEnvironment("QV_VHDX_FIXED"));
    return value && EqualsIgnoringAsciiCase(value.get(), "yes");
}

uint32_t EffectiveBlockSize(uint32_t disk_type, uint64_t virtual_disk_size,
                            uint32_t requested_block_size) {
    // The requested size is dropped unchecked here, so even an invalid one does no harm to a small
    // fixed disk. A disk of exactly the limit keeps its request.
    if (disk_type == QVVHDX_DISK_FIXED && virtual_disk_size < kSmallFixedDiskLimit)
        return kSmallDiskBlockSize;
    return requested_block_size;
}

void ApplyEffectiveParameters(QvVhdxCreateParams* copy) {
    // The variable is consulted for fixed requests too; only a dynamic one
    // can change.
    if (FixedOverrideRequested() && copy->disk_type == QVVHDX_DISK_DYNAMIC)
        copy->disk_type = QVVHDX_DISK_FIXED;
    // Comes after the type is settled: a small dynamic disk just turned fixed must get the small
    // block size too.
    copy->block_size = EffectiveBlockSize(copy->disk_type, copy->virtual_disk_size, copy->block_size);
}

QvVhdxStatus CheckBlockSize(uint32_t block_size, const QvVhdxLogSink* sink) {
    if (BlockSizeAllowed(block_size)) return StatusOk();
    return Reported(sink, QV_INVALID(), "Block size should be a power of two from 1 MiB to 256 MiB");
}

// The sector sizes are checked before the remainder is taken, which rules out a division by zero.
// With 4096-byte sectors, 3146240 bytes (3 MiB + 512) leaves 512 over and is refused; with
// 512-byte sectors it passes.
QvVhdxStatus CheckCreateGeometry(const QvVhdxCreateParams& params) {
    const QvVhdxLogSink* sink = &params.log_sink;
    if (params.virtual_disk_size > kMaxVirtualDiskSize)
        return Reported(sink, QV_INVALID(),
                      "Maximum Virtual Disk Size: 64 TiB == 0x0000400000000000 bytes.");
    if (params.virtual_disk_size < kMinVirtualDiskSize)
        return Reported(sink, QV_INVALID(),
                      "Minimum Virtual Disk Size:  3 MiB == 0x0000000000300000 bytes.");
    if (!SupportedSectorSize(params.logical_sector_size))
        return Reported(sink, QV_INVALID(), "Logical sector size should be 512 or 4096 bytes");
    if (!SupportedSectorSize(params.physical_sector_size))
        return Reported(sink, QV_INVALID(), "Physical sector size should be 512 or 4096 bytes");
    if (params.physical_sector_size < params.logical_sector_size)
        return Reported(sink, QV_INVALID(),
                      "Physical sector size should be greater or equal to logical sector size");
    // The VHDX format requires a size of whole logical sectors, and the open
    // refuses any other as corrupt.
    if (params.virtual_disk_size % params.logical_sector_size != 0)
        return ReportedFormat(sink, QV_INVALID(),
                              "The virtual disk size %I64u is not a whole number of logical "
                              "sectors of %u bytes",
                              params.virtual_disk_size, params.logical_sector_size);
    return CheckBlockSize(params.block_size, sink);
}

}  // namespace qv
