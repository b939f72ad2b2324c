// A FUSE mount of a disk by vhdimount, owned by the test that made it.
//
// vhdimount runs in the foreground as this process's own child, so its
// process id is known. The mount counts as there once its mount point is in
// this process's mount table (/proc/self/mountinfo), not when a command
// returns. The destructor, which runs on every path out of a test (a failed
// assertion included), unmounts, checks in the mount table that the mount is
// gone (a failure of the test if not), and ends the daemon by its process id
// if it is still alive after the unmount. Linux only: on Windows no mount is
// ever made.
#pragma once

#include <string>

namespace qvtest {

class VhdiMount {
public:
    // Mounts `image` at the directory `mount_point` (made when missing) and
    // waits for the mount. With a `work_dir` vhdimount runs from that folder,
    // where it looks for a child's parent; `image` may then be a bare name.
    VhdiMount(const std::string& image, const std::string& mount_point,
              const std::string& work_dir = {});
    ~VhdiMount();
    VhdiMount(const VhdiMount&) = delete;
    VhdiMount& operator=(const VhdiMount&) = delete;

    // True when the mount is in the mount table and its files can be read.
    bool ready() const { return ready_; }
    // True when vhdimount itself gave up (it could not start, or ended
    // before its mount appeared); false when the mount is there, or only
    // did not appear in time on a busy machine.
    bool refused() const { return refused_; }
    // Why the mount is not there, with what vhdimount printed.
    const std::string& why_not() const { return why_not_; }
    // The file of level `n` of the chain: 1 is the base, the last the disk
    // itself.
    std::string Level(int n) const;

private:
    // Unmounts, trying again a few times; true once the mount table no
    // longer shows the mount.
    bool Unmount() const;
    void EndDaemon(bool after_unmount);
    std::string Output() const;

    std::string mount_point_;  // absolute, as the mount table shows it
    std::string log_;          // what vhdimount prints
    int pid_ = -1;             // the daemon, until it has been waited for
    bool ready_ = false;
    bool refused_ = false;
    std::string why_not_;
};

// Whether the absolute path is a mount point in this process's mount table.
bool IsMountPoint(const std::string& absolute_path);

}  // namespace qvtest
