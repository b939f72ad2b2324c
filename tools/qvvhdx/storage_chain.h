// Disks the tool opens through storage of its own rather than by the
// library's path: an NBD export (nbd_input.h), and a local file whose
// parent --parent names. Each such storage finds its parent itself, when the
// library asks for the place a parent locator names: the locator's relative
// path beside the disk's real place (the same server for an export, the same
// folder for a file), an absolute path as a local file, and --parent in
// place of whatever the child's locator names. One search is shared by every
// storage of a chain.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvvhdx.h"

namespace qvtool {

struct ParentSearch {
    // --parent: what the disk's own parent is (a path or an NBD URI), empty
    // when its locator says; taken by the first look for a parent.
    std::string parent;
    bool parent_taken = false;
    bool parent_failed = false;  // it could not be opened
    // The real place (a path or a full URI) of each parent opened, by the
    // name the library knows it by.
    std::map<std::string, std::string> located;
    // Each place tried that failed, with the reason: "'PLACE': WHY".
    std::vector<std::string> failures;
};

// The Windows error number of an errno, as the library's storage calls return.
uint32_t WindowsErrorOf(int errno_value);

// The local file as storage, named `name` by the library (the path itself
// for the disk that is opened): read-only, or read-write for a writer with
// its lock. 0, or 2 when there is no such file, or another error; the
// reason is added to the search's failures.
uint32_t FileStorage(const std::shared_ptr<ParentSearch>& search, const std::string& name,
                     const std::string& path, bool writable, QvVhdxStorage* storage);

// The relative part of `place` when it is what the library makes of a parent
// locator's relative path for the disk it names `name`: that path joined to
// the folder of `name`. Empty when `place` is another (absolute) path.
std::string RelativePartOf(const std::string& name, const std::string& place);

// What a parent's place is: an export the tool made the URI of (beside the
// child's export), or a local path. A locator's absolute path is always a
// local path, whatever it reads like: the disk's own bytes never choose a
// server to connect to.
enum class ParentPlace { kExport, kLocalFile };

// Opens a parent's storage for the library, which names it `name`; `target`
// is where the caller's locator leads, of the kind `kind` (replaced by
// --parent the first time, an NBD URI or a local path). 0, or 2 when
// nothing is there.
uint32_t OpenParentStorage(const std::shared_ptr<ParentSearch>& search, const std::string& name,
                           const std::string& target, ParentPlace kind, QvVhdxStorage* storage);

}  // namespace qvtool
