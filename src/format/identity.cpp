#include "format/identity.h"

#include "frame/status.h"

namespace qv {

QvVhdxStatus BeginVisibleChange(QvVhdxDisk*) { return StatusOk(); }

}  // namespace qv
