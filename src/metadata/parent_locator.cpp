#include "metadata/parent_locator.h"

#include "frame/status.h"

namespace qv {

QvVhdxStatus ParseParentLocator(OpenContext*, const VHDX_METADATA_TABLE_ENTRY*, const uint8_t*) {
    return QV_FAIL(-50);
}

}  // namespace qv
