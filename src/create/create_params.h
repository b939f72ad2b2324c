// The create parameters: the checked copy of the caller's record that
// QvVhdxCreate and QvVhdxCreateEx work on, the parameters QvVhdxCreate
// actually uses, and the geometry it accepts.
#pragma once

#include <cstdint>

#include "io/bat.h"
#include "qvvhdx.h"

namespace qv {

// Record sizes: below the minimum a record is refused; from the minimum up to
// the full size it has no log sink; anything larger is read as the full size.
inline constexpr uint64_t kCreateParamsMinSize = 48;
inline constexpr uint64_t kCreateParamsFullSize = sizeof(QvVhdxCreateParams);

// Limits of the virtual disk size, both included.
inline constexpr uint64_t kMinVirtualDiskSize = 0x300000;        // 3 MiB
inline constexpr uint64_t kMaxVirtualDiskSize = 0x400000000000;  // 64 TiB

// A fixed disk smaller than this gets the small-disk block size, whatever the
// record asks for.
inline constexpr uint64_t kSmallFixedDiskLimit = 0x2000000;  // 32 MiB
inline constexpr uint32_t kSmallDiskBlockSize = 0x200000;    // 2 MiB

// The block sizes a new disk may have: powers of two in this range, which
// is what the open accepts and what keeps the 32-bit BAT length in range.

// Copies the caller's record into *copy (all 64 bytes written; the log sink
// zero for a record shorter than 64 bytes) and checks it: the disk type, a
// non-zero size, sector sizes that are powers of two, and a parent path for a
// differencing disk. Failures are -87; those found after the copy is made
// are reported through the copy's log sink, the null record and a size below
// 48 to nobody. The caller's record is never written.
QvVhdxStatus ValidateCreateParams(const QvVhdxCreateParams* params, QvVhdxCreateParams* copy);

// True when the environment variable QV_VHDX_FIXED holds "yes" in any case
// of its letters. Read anew at every call; a missing variable or a failure to
// read it is false, without a message.
bool FixedOverrideRequested();

// The block size of a fixed or dynamic disk: the small-disk block size for a
// fixed disk below 32 MiB, else the requested one unchanged.
uint32_t EffectiveBlockSize(uint32_t disk_type, uint64_t virtual_disk_size,
                            uint32_t requested_block_size);

// The effective parameters of a fixed or dynamic request, in place:
// QV_VHDX_FIXED may first turn a dynamic disk into a fixed one, then the
// block size is chosen.
void ApplyEffectiveParameters(QvVhdxCreateParams* copy);

// The checks of QvVhdxCreate on its effective parameters, in order: size at
// most 64 TiB, at least 3 MiB, sector sizes 512 or 4096, physical not below
// logical, and a block size BlockSizeAllowed accepts. The first that fails is
// -87, reported through params.log_sink.
QvVhdxStatus CheckCreateGeometry(const QvVhdxCreateParams& params);

// The block-size check of both creation calls: success for a size
// BlockSizeAllowed accepts, else -87 reported through the sink.
QvVhdxStatus CheckBlockSize(uint32_t block_size, const QvVhdxLogSink* sink);

}  // namespace qv
