// A disk's identity follows its data: before the first change that a reader
// could see lands in the file (a write, a discard, a log replay, a size
// change), a read-write session gives both headers a new FileWriteGuid and a
// new DataWriteGuid, durably. Children record their parent's DataWriteGuid,
// so a child of a changed parent is refused from then on.
#pragma once

#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// Call before every change a reader could see; the first call of a session
// updates the headers, later calls cost nothing.
QvVhdxStatus BeginVisibleChange(QvVhdxDisk* disk);

}  // namespace qv
