#include "metadata/parent_chain.h"

#include "frame/status.h"

namespace qv {

QvVhdxStatus OpenParentDisk(OpenContext*) { return QV_FAIL(-50); }

}  // namespace qv
