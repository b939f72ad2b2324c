// qvvhdx set-parent: points a differencing disk at its parent's new place.
#include <cstdio>
#include <string>

#include "commands.h"
#include "file_io.h"
#include "library.h"

namespace qvtool {
namespace {

// Passes both paths to one library call that rewrites the child's record of its parent; no disk
// handle is opened here. Run checks write permission first, fills the parameters and turns the
// returned status into a message. A parent of another identity gets its own message naming
// --force, and other failures share a general one.
const char kHelp[] =
    "Usage: qvvhdx set-parent [--force] CHILD PARENT\n"
    "Points the differencing disk CHILD at PARENT, when its parent was renamed or\n"
    "moved: the child records PARENT's path relative to the child and absolute, as\n"
    "'qvvhdx create --parent' does. PARENT must be the disk the child was made from\n"
    "(its identity is the one the child records). The child's data and identity do\n"
    "not change, so disks made from the child still open. A crash at any point\n"
    "leaves the old parent paths or the new ones.\n"
    "\n"
    "      --force    accept a PARENT of another identity: the child then reads that\n"
    "                 disk's data where it holds none of its own, and gets a new\n"
    "                 identity\n"
    "  -v, --verbose  show the library's warnings\n"
    "\n"
    "Example:\n"
    "  qvvhdx set-parent child.vhdx /srv/images/base.vhdx\n";

int Run(const ParsedArgs& args) {
    RequireOperands(args, 2, "CHILD PARENT");
    const std::string& child = args.operands[0];
    const std::string& parent = args.operands[1];
    if (WithoutWritePermission(child)) throw Failure("'" + child + "' is read-only");
    Messages messages(args.Has("verbose"));
    QvVhdxSetParentParams params{};
    params.size = sizeof params;
    // The library gets a bare pointer into the argument string, which outlives the call because
    // args belongs to the caller.
    params.parent_path = parent.c_str();
    params.flags = args.Has("force") ? QVVHDX_SET_PARENT_FORCE : 0u;
    // messages is declared before the parameters and lives until Run ends, so the sink stays valid
    // throughout the call.
    params.log_sink = messages.Sink();
    const QvVhdxStatus status = QvVhdxSetParent(child.c_str(), &params);
    // Handled before the general check because the user can override this failure.
    if (status.code == QVVHDX_E_PARENT_MISMATCH)
        throw Failure("'" + parent + "' is not the disk '" + child +
                      "' was made from (use --force to take it all the same)");
    Check(status, "cannot point '" + child + "' at '" + parent + "'");
    std::printf("'%s' now names '%s' as its parent\n", child.c_str(), parent.c_str());
    return 0;
}

}  // namespace

CommandDef SetParentCommand() {
    return {"set-parent", "point a differencing disk at its moved parent", kHelp,
            {{"force", 0, false}, {"verbose", 'v', false}}, &Run};
}

}  // namespace qvtool
