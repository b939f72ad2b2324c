#include "nbd_input.h"

#include <libnbd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "image_kind.h"
#include "options.h"

namespace qvtool {
namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorDiskFull = 112;
// How long a parent's server may take to answer: one that serves a single
// client at a time never does while the child's connection stands.
constexpr int kParentPatienceSeconds = 10;

// The Windows number of the errno that libnbd reports for a failed call.
uint32_t ErrorOfLastCall() { return WindowsErrorOf(nbd_get_errno()); }

class LibnbdExport : public NbdExport {
public:
    explicit LibnbdExport(std::string uri) : uri_(std::move(uri)) {}
    ~LibnbdExport() override {
        if (handle_) {
            nbd_shutdown(handle_, 0);
            nbd_close(handle_);
        }
    }

    void Open(bool writable, int patience_seconds) {
        handle_ = nbd_create();
        if (!handle_) Fail("cannot make an NBD connection");
        // The URI is the user's (or made from the user's, its query kept):
        // its tls-psk-file and tls-certificates name the user's own files.
        // No URI comes from a disk's bytes.
        if (nbd_set_uri_allow_local_file(handle_, true) == -1) Fail("cannot take the URI's TLS files");
        // Block status tells a raw export's holes and zero ranges, which
        // convert then passes over without reading them.
        if (nbd_add_meta_context(handle_, LIBNBD_CONTEXT_BASE_ALLOCATION) == -1)
            Fail("cannot ask for block status");
        if (patience_seconds == 0) {
            if (nbd_connect_uri(handle_, uri_.c_str()) == -1) Fail("cannot connect");
        } else {
            ConnectWithin(patience_seconds);
        }
        const int64_t size = nbd_get_size(handle_);
        if (size < 0) Fail("cannot learn the export's size");
        size_ = static_cast<uint64_t>(size);
        read_only_ = nbd_is_read_only(handle_) == 1;
        if (writable && read_only_)
            throw Failure("'" + uri_ + "': the export is read-only");
        can_flush_ = nbd_can_flush(handle_) == 1;
        block_status_ = nbd_can_meta_context(handle_, LIBNBD_CONTEXT_BASE_ALLOCATION) == 1;
    }

    uint64_t Size() const override { return size_; }
    bool ReadOnly() const override { return read_only_; }
    const std::string& uri() const override { return uri_; }

    uint32_t ReadAt(void* buffer, size_t length, uint64_t offset, size_t* done) override {
        *done = 0;
        if (offset >= size_) return 0;
        if (length > size_ - offset) length = static_cast<size_t>(size_ - offset);
        if (length != 0 && nbd_pread(handle_, buffer, length, offset, 0) == -1) return ErrorOfLastCall();
        *done = length;
        return 0;
    }

    uint32_t WriteAt(const void* buffer, size_t length, uint64_t offset) override {
        if (read_only_) return kErrorAccessDenied;
        if (offset > size_ || length > size_ - offset) return kErrorDiskFull;
        if (length != 0 && nbd_pwrite(handle_, buffer, length, offset, 0) == -1) return ErrorOfLastCall();
        return 0;
    }

    uint32_t Flush() override {
        if (read_only_ || !can_flush_) return 0;
        return nbd_flush(handle_, 0) == -1 ? ErrorOfLastCall() : 0;
    }

    bool HasBlockStatus() const override { return block_status_; }

    bool DataRanges(std::vector<std::pair<uint64_t, uint64_t>>* ranges) override {
        ranges->clear();
        if (!block_status_) return false;
        // One request asks about a piece of the export; the server may
        // answer for less, and the next request starts where it stopped.
        constexpr uint64_t kAsked = uint64_t{1} << 30;
        for (uint64_t at = 0; at < size_;) {
            Answer answer{at, std::min(size_, at + kAsked), ranges};
            nbd_extent_callback callback{&Answer::Take, &answer, nullptr};
            if (nbd_block_status(handle_, answer.end - at, at, callback, 0) == -1 || answer.at == at) {
                ranges->clear();
                return false;
            }
            at = answer.at;
        }
        return true;
    }

private:
    void ConnectWithin(int seconds) {
        if (nbd_aio_connect_uri(handle_, uri_.c_str()) == -1) Fail("cannot connect");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (nbd_aio_is_connecting(handle_) == 1) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw Failure("'" + uri_ + "': the server did not answer within " + std::to_string(seconds) +
                              " seconds (a server that serves one client at a time, as qemu-nbd does "
                              "without -e, cannot serve this export while another one is open)");
            if (nbd_poll(handle_, static_cast<int>(left.count())) == -1) Fail("cannot connect");
        }
        if (nbd_aio_is_ready(handle_) != 1) Fail("cannot connect");
    }

    // The extents of one block status reply, appended to the ranges.
    struct Answer {
        uint64_t at;   // where the next extent starts
        uint64_t end;  // the end of the range asked about
        std::vector<std::pair<uint64_t, uint64_t>>* ranges;

        static int Take(void* context, const char* name, uint64_t offset, uint32_t* entries,
                        size_t count, int* error) {
            auto* self = static_cast<Answer*>(context);
            if (std::strcmp(name, LIBNBD_CONTEXT_BASE_ALLOCATION) != 0 || offset != self->at) return 0;
            // Pairs of a length and flags; only a range that the server
            // says reads as zeros is passed over (a hole alone need not).
            for (size_t k = 0; k + 1 < count && self->at < self->end; k += 2) {
                const uint64_t end = std::min(self->end, self->at + entries[k]);
                if ((entries[k + 1] & LIBNBD_STATE_ZERO) == 0) {
                    if (!self->ranges->empty() && self->ranges->back().second == self->at)
                        self->ranges->back().second = end;
                    else
                        self->ranges->emplace_back(self->at, end);
                }
                self->at = end;
            }
            (void)error;
            return 0;
        }
    };

    [[noreturn]] void Fail(const std::string& what) {
        const char* reason = nbd_get_error();
        throw Failure("'" + uri_ + "': " + what + (reason ? std::string(": ") + reason : std::string()));
    }

    std::string uri_;
    nbd_handle* handle_ = nullptr;
    uint64_t size_ = 0;
    bool read_only_ = true;
    bool can_flush_ = false;
    bool block_status_ = false;
};

// What a storage over an export holds.
struct ExportStorage {
    std::shared_ptr<NbdExport> connection;
    std::shared_ptr<ParentSearch> search;
    std::string name;  // the library's name for it
};

NbdExport& Of(void* context) { return *static_cast<ExportStorage*>(context)->connection; }

// The parts of a URI: "SCHEME://AUTHORITY" + path + the query and fragment.
struct UriParts {
    std::string server;  // scheme and authority
    std::string path;    // "/" and the export name, as written
    std::string rest;    // "?..." and "#...", or empty
};

UriParts Split(const std::string& uri) {
    UriParts parts;
    const size_t scheme = uri.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t path = std::min(uri.find_first_of("/?#", start), uri.size());
    const size_t rest = std::min(uri.find_first_of("?#", path), uri.size());
    parts.server = uri.substr(0, path);
    parts.path = uri.substr(path, rest - path);
    if (parts.path.empty()) parts.path.push_back('/');
    parts.rest = uri.substr(rest);
    return parts;
}

// A path segment for a URI: bytes other than the unreserved and the
// sub-delimiters percent-encoded.
std::string Encoded(const std::string& segment) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : segment) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::strchr("-._~!$&'()*+,;=:@", c)) {
            text += c;
        } else {
            text += '%';
            text += kHex[byte >> 4];
            text += kHex[byte & 15];
        }
    }
    return text;
}

// The URI of the export at `relative` (a locator's relative path, "/"
// between its parts) beside the export of `uri`, on the same server with
// the same query; empty when the path climbs above the export names' root.
std::string UriBeside(const std::string& uri, const std::string& relative) {
    const UriParts parts = Split(uri);
    std::vector<std::string> segments;
    auto add = [&](const std::string& segment, bool encode) {
        if (segment.empty() || segment == ".") return true;
        if (segment == "..") {
            if (segments.empty()) return false;
            segments.pop_back();
            return true;
        }
        segments.push_back(encode ? Encoded(segment) : segment);
        return true;
    };
    auto walk = [&](const std::string& path, bool encode) {
        for (size_t at = 0; at <= path.size();) {
            const size_t end = std::min(path.find('/', at), path.size());
            if (!add(path.substr(at, end - at), encode)) return false;
            at = end + 1;
        }
        return true;
    };
    const std::string folder = parts.path.substr(0, parts.path.rfind('/') + 1);
    if (!walk(folder, false) || !walk(relative, true)) return "";
    std::string path;
    for (const std::string& segment : segments) {
        path += '/';
        path += segment;
    }
    return parts.server + (path.empty() ? "/" : path) + parts.rest;
}

// The parent of an export: beside it on its server, or a local file at the
// locator's absolute path.
uint32_t StorageOpenParent(void* context, const char* place, QvVhdxStorage* parent) try {
    const ExportStorage& self = *static_cast<ExportStorage*>(context);
    const std::string relative = RelativePartOf(self.name, place);
    if (relative.empty()) return OpenParentStorage(self.search, place, place, ParentPlace::kLocalFile, parent);
    const std::string uri = UriBeside(self.connection->uri(), relative);
    if (uri.empty()) {
        std::string failure = place;
        failure.insert(0, 1, '\'');
        failure += "': the path leads above the server's export names";
        self.search->failures.push_back(std::move(failure));
        return 2;
    }
    return OpenParentStorage(self.search, place, uri, ParentPlace::kExport, parent);
} catch (...) {
    return kErrorNotEnoughMemory;  // nothing but an allocation throws here
}

uint32_t StorageRead(void* context, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    size_t moved = 0;
    const uint32_t error = Of(context).ReadAt(buffer, length, offset, &moved);
    *done = static_cast<uint32_t>(moved);
    return error;
}

uint32_t StorageWrite(void* context, const void* buffer, uint32_t length, uint64_t offset,
                      uint32_t* done) {
    const uint32_t error = Of(context).WriteAt(buffer, length, offset);
    *done = error == 0 ? length : 0;
    return error;
}

uint32_t StorageFlush(void* context) { return Of(context).Flush(); }

uint32_t StorageSize(void* context, uint64_t* size) {
    *size = Of(context).Size();
    return 0;
}

void StorageClose(void* context) { delete static_cast<ExportStorage*>(context); }

}  // namespace

bool IsNbdUri(const std::string& text) {
    for (const char* scheme : {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://"})
        if (text.rfind(scheme, 0) == 0) return true;
    return false;
}

std::shared_ptr<NbdExport> NbdExport::Connect(const std::string& uri, bool writable, int patience_seconds) {
    auto connection = std::make_shared<LibnbdExport>(uri);
    connection->Open(writable, patience_seconds);
    return connection;
}

QvVhdxStorage NbdStorage(std::shared_ptr<NbdExport> connection, std::shared_ptr<ParentSearch> search,
                         const std::string& name) {
    QvVhdxStorage storage;
    std::memset(&storage, 0, sizeof storage);
    storage.size = sizeof storage;
    storage.version = QVVHDX_STORAGE_VERSION;
    const bool read_only = connection->ReadOnly();
    storage.context = new ExportStorage{std::move(connection), std::move(search), name};
    storage.read = StorageRead;
    storage.write = read_only ? nullptr : StorageWrite;
    storage.flush = StorageFlush;
    storage.get_size = StorageSize;
    storage.open_parent = StorageOpenParent;
    storage.close = StorageClose;
    return storage;
}

std::string NbdName(const std::string& uri) {
    const UriParts parts = Split(uri);
    return parts.server + parts.path;
}

uint32_t NbdParentStorage(const std::shared_ptr<ParentSearch>& search, const std::string& name,
                          const std::string& uri, QvVhdxStorage* storage) {
    std::shared_ptr<NbdExport> connection;
    try {
        connection = NbdExport::Connect(uri, false, kParentPatienceSeconds);
    } catch (const Failure& failure) {
        search->failures.push_back(failure.what());
        return 2;
    }
    if (!NbdHoldsVhdx(*connection)) {
        search->failures.push_back("'" + uri + "' is not a VHDX file (the export has no VHDX file identifier)");
        return 2;
    }
    *storage = NbdStorage(std::move(connection), search, name);
    return 0;
}

bool NbdHoldsVhdx(NbdExport& connection) {
    char signature[8] = {};
    size_t done = 0;
    return connection.ReadAt(signature, sizeof signature, 0, &done) == 0 && HasVhdxIdentifier(signature, done);
}

}  // namespace qvtool
