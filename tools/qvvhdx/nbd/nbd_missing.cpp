// The tool built without libnbd: NBD URIs are recognised and refused.
#include "nbd_input.h"

#include "options.h"

namespace qvtool {

// A case-sensitive prefix test on the same schemes as the libnbd build, so that a URI is refused
// with a reason instead of being taken for a file path.
bool IsNbdUri(const std::string& text) {
    for (const char* scheme : {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://"})
        if (text.rfind(scheme, 0) == 0) return true;
    return false;
}

// Always throws, so this build never has an NbdExport object.
std::shared_ptr<NbdExport> NbdExport::Connect(const std::string& uri, bool, int) {
    throw Failure("'" + uri + "': this qvvhdx was built without NBD support (libnbd)");
}

QvVhdxStorage NbdStorage(std::shared_ptr<NbdExport>, std::shared_ptr<ParentSearch>, const std::string&) {
    return QvVhdxStorage{};
}

std::string NbdName(const std::string& uri) { return uri; }

// Reports like a failed connection in the libnbd build: the reason goes to the search's failures,
// 2 is returned, and the storage is left untouched.
uint32_t NbdParentStorage(const std::shared_ptr<ParentSearch>& search, const std::string&,
                          const std::string& uri, QvVhdxStorage*) {
    search->failures.push_back("'" + uri + "': this qvvhdx was built without NBD support (libnbd)");
    return 2;
}

bool NbdHoldsVhdx(NbdExport&) { return false; }

}  // namespace qvtool
