// Disks the tool reaches over NBD: an nbd://, nbds://, nbd+unix:// or
// nbds+unix:// URI names an export of an NBD server (qemu-nbd, nbdkit),
// reached through libnbd. An export whose bytes are a VHDX file opens as a
// disk through storage the tool supplies to the library; any other export
// is a raw virtual disk that convert copies (so every format the server
// decodes, qcow2 included, converts to VHDX). Built where libnbd is found
// (nbd/nbd.cmake); elsewhere a URI is refused with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qvvhdx.h"
#include "storage_chain.h"

namespace qvtool {

// Whether the text is an NBD URI rather than a path.
bool IsNbdUri(const std::string& text);

// One connection to an export; throws Failure naming the URI. With
// `patience_seconds` a server that has not answered by then is given up
// (one that serves one client at a time holds a second connection back).
class NbdExport {
public:
    static std::shared_ptr<NbdExport> Connect(const std::string& uri, bool writable,
                                              int patience_seconds = 0);
    virtual ~NbdExport() = default;

    virtual uint64_t Size() const = 0;
    virtual bool ReadOnly() const = 0;
    // Reads up to length bytes at the offset, fewer only at the end of the
    // export. 0 or a Windows error number (as the library's storage calls).
    virtual uint32_t ReadAt(void* buffer, size_t length, uint64_t offset, size_t* done) = 0;
    virtual uint32_t WriteAt(const void* buffer, size_t length, uint64_t offset) = 0;
    virtual uint32_t Flush() = 0;
    virtual const std::string& uri() const = 0;

    // Whether the server tells which ranges read as zeros (NBD block
    // status, the "base:allocation" context).
    virtual bool HasBlockStatus() const = 0;
    // The ranges (start, end) of the export that may hold data, in order:
    // everything but what the server reports as reading zeros. False when
    // the server could not say (no block status, or a failed request).
    virtual bool DataRanges(std::vector<std::pair<uint64_t, uint64_t>>* ranges) = 0;
};

// The export as storage for QvVhdxOpenStorage, named `name` by the library:
// it keeps the connection until the library closes it. An export cannot
// grow; a read-only one has no write call. Its parent is the export at the
// locator's relative path on the same server (the same socket or host, the
// same query, TLS settings included), or the local file at an absolute one.
QvVhdxStorage NbdStorage(std::shared_ptr<NbdExport> connection, std::shared_ptr<ParentSearch> search,
                         const std::string& name);

// The name the library knows the export of `uri` by: the URI without its
// query ("nbd+unix:///d/child.vhdx"), whose last "/" ends the folder that a
// parent's relative path is read from.
std::string NbdName(const std::string& uri);

// Connects to the export of `uri` as a parent's storage (read-only): 0, or 2
// when it cannot be had, the reason added to the search's failures.
uint32_t NbdParentStorage(const std::shared_ptr<ParentSearch>& search, const std::string& name,
                          const std::string& uri, QvVhdxStorage* storage);

// Whether the export's bytes start with a VHDX file identifier.
bool NbdHoldsVhdx(NbdExport& connection);

}  // namespace qvtool
