// The handle's block table: every read and change of a BAT entry goes
// through these two functions, so that how the table is held in memory (and
// which of its pages the file still lacks) is this file's business alone.
#pragma once

#include <cstdint>

#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// Entry `index` of the table into *entry. The index must lie inside the
// region (the open checks that every payload block's entry does).
QvVhdxStatus GetBatEntry(QvVhdxDisk* disk, uint64_t index, uint64_t* entry);

// Sets entry `index` in memory and marks it for the next flush.
QvVhdxStatus SetBatEntry(QvVhdxDisk* disk, uint64_t index, uint64_t entry);

}  // namespace qv
