// Opening the parent of a differencing disk, the last step of the metadata
// stage.
#pragma once

#include "format/open_context.h"
#include "qvvhdx.h"

namespace qv {

// Would open the parent that the locator in `context` names, read-only, and
// hand it to context->disk->parent. Not supported yet: -50.
QvVhdxStatus OpenParentDisk(OpenContext* context);

}  // namespace qv
