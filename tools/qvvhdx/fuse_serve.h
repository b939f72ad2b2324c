// The FUSE side of qvvhdx mount (fuse/, built where libfuse3 is found): a
// folder that holds one file, the virtual disk.
#pragma once

#include <string>

#include "disk_file.h"

namespace qvtool {

struct MountRequest {
    std::string mount_point;    // an existing folder, absolute
    std::string name;           // the file's name in it
    std::string extra_options;  // FUSE mount options the user adds, or ""
};

// Mounts the file at the mount point and serves it until the folder is
// unmounted, or SIGINT, SIGTERM or SIGHUP arrives (then it unmounts the
// folder itself). Prints the file's path on standard output once the mount
// stands. Throws Failure when the mount cannot be made or the serving fails.
void ServeThroughFuse(DiskFile& file, const MountRequest& request, const std::string& shown_path);

}  // namespace qvtool
