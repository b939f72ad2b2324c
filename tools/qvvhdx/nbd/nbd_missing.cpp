// The tool built without libnbd: NBD URIs are recognised and refused.
#include "nbd_input.h"

#include "options.h"

namespace qvtool {

bool IsNbdUri(const std::string& text) {
    for (const char* scheme : {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://"})
        if (text.rfind(scheme, 0) == 0) return true;
    return false;
}

std::shared_ptr<NbdExport> NbdExport::Connect(const std::string& uri, bool) {
    throw Failure("'" + uri + "': this qvvhdx was built without NBD support (libnbd)");
}

QvVhdxStorage NbdStorage(std::shared_ptr<NbdExport>) { return QvVhdxStorage{}; }

bool NbdHoldsVhdx(NbdExport&) { return false; }

}  // namespace qvtool
