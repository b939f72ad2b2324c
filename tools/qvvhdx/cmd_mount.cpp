// qvvhdx mount: the virtual disk as one file in a folder, through FUSE, for
// mkfs, losetup or any program that takes an image file.
#include <filesystem>
#include <string>
#include <system_error>

#include "commands.h"
#include "disk_file.h"
#include "file_io.h"
#include "fuse_serve.h"
#include "library.h"

namespace qvtool {
namespace {

// Checks the command line, opens the disk and hands it to the FUSE server, then flushes once more
// when serving ends. Run settles the file name, extra options and mount point in a MountRequest
// before the disk is opened, so a wrong argument stops the command early. Bad usage and failed
// conditions leave as exceptions, UsageError or Failure. A build without QV_HAVE_FUSE makes the
// same argument checks and then fails with a hint at the needed library.
const char kHelp[] =
    "Usage: qvvhdx mount [-r] [--name NAME] [-o OPTIONS] [--parent P] DISK DIR\n"
    "Shows the virtual disk of DISK as one file, DIR/disk, of the disk's size,\n"
    "through FUSE, until DIR is unmounted (fusermount3 -u DIR) or the command gets\n"
    "SIGINT (Ctrl-C) or SIGTERM, when it unmounts DIR itself. A child is shown\n"
    "through its chain. Reads and writes may have any offset and length; fsync\n"
    "flushes the disk, and so do the end of the mount and, within two seconds, the\n"
    "mount itself after each change, so that a killed mount keeps what was written\n"
    "before its last flush. Punching a hole discards whole blocks. The file cannot\n"
    "change its size (dd needs conv=notrunc). Like any open for writing, the mount\n"
    "holds DISK alone: it is refused while another program has DISK open, and\n"
    "other programs are refused while it lasts. The command stays in the\n"
    "foreground (add & to go on in the shell) and prints the file's path once the\n"
    "mount stands.\n"
    "\n"
    "  -r, --read-only     show the disk read-only (and let other readers open it)\n"
    "      --name NAME     the file's name in DIR (default: disk)\n"
    "  -o, --options OPTS  more FUSE mount options, for instance allow_other\n"
    "      --parent P      the parent of a differencing DISK (a path or an NBD URI) in\n"
    "                      place of the one its parent locator names\n"
    "  -v, --verbose       show the library's warnings\n"
    "\n"
    "Example:\n"
    "  qvvhdx mount disk.vhdx /mnt/vhdx &\n"
    "  mkfs.ext4 /mnt/vhdx/disk\n"
    "  fusermount3 -u /mnt/vhdx\n";

std::string FileName(const ParsedArgs& args) {
    const std::string* name = args.Get("name");
    if (!name) return "disk";
    // The name becomes a single entry directly inside DIR, so a slash ("a/b") is refused, as are
    // the two names every folder already uses for itself and its parent.
    if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
        throw UsageError("invalid file name for --name: '" + *name + "'");
    return *name;
}

std::string MountPoint(const std::string& dir) {
    std::error_code error;
    // With an error_code this returns false instead of throwing, so a missing path, a plain file
    // and an unreadable path all end in the same message.
    if (!std::filesystem::is_directory(FsPath(dir), error))
        throw Failure("'" + dir + "' is not a folder to mount at");
    // Normalising is purely textual and resolves no symbolic links: "../vhdx" given in /mnt/a
    // becomes "/mnt/a/../vhdx" and then "/mnt/vhdx".
    const std::filesystem::path absolute = std::filesystem::absolute(FsPath(dir), error);
    if (error) throw Failure("cannot find the absolute path of '" + dir + "': " + error.message());
    return absolute.lexically_normal().string();
}

int Run(const ParsedArgs& args) {
    RequireOperands(args, 2, "DISK DIR");
    const std::string& path = args.operands[0];
    const std::string& dir = args.operands[1];
    MountRequest request;
    request.name = FileName(args);
    if (const std::string* options = args.Get("options")) request.extra_options = *options;
    request.mount_point = MountPoint(dir);
    const bool read_only = args.Has("read-only");
    const std::string parent = ParentOption(args);
#ifndef QV_HAVE_FUSE
    (void)path;
    (void)read_only;
    (void)parent;
    throw Failure("this qvvhdx was built without its mount command, which needs libfuse3: build "
                  "it where libfuse3's header is installed (Debian: libfuse3-dev)");
#else
    // Asked before the open, so that the message can point to -r; a read-only mount needs no write
    // permission.
    if (!read_only && WithoutWritePermission(path))
        throw Failure("'" + path + "' is read-only (mount it with -r)");
    Messages messages(args.Has("verbose"));
    DiskFile file(OpenDisk(path, OpenOptions{read_only, false, false, parent}, messages), path, read_only);
    // The path shown keeps DIR as the user typed it, not the absolute form in the request:
    // "/mnt/vhdx" and "/mnt/vhdx/" both give "/mnt/vhdx/disk". The test for an empty string comes
    // first because back() needs a character.
    ServeThroughFuse(file, request, (dir.empty() || dir.back() != '/' ? dir + "/" : dir) + request.name);
    file.FinalFlush();
    return 0;
#endif
}

}  // namespace

CommandDef MountCommand() {
    return {"mount", "show the virtual disk as a file in a folder (FUSE)", kHelp,
            {{"read-only", 'r', false},
             {"name", 0, true},
             {"options", 'o', true},
             {"parent", 0, true},
             {"verbose", 'v', false}},
            &Run};
}

}  // namespace qvtool
