// The parents of a filtered differencing disk: local files, and URLs over
// libcurl (range requests, a few easy handles kept for requests that run
// side by side).
#include "filter_parents.h"

#include <fcntl.h>
#include <nbdkit-filter.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <utility>

#ifdef QV_FILTER_URLS
#include <curl/curl.h>
#endif

#include "nbdkit_status.h"

namespace qvnbd {
namespace {

constexpr uint32_t kNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kNoMemory = 8;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kIoError = 1117;

// Memory that free() releases, owned.
struct Text {
    char* text = nullptr;
    Text() = default;
    explicit Text(char* owned) : text(owned) {}
    ~Text() { free(text); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
};

// The pieces of a URL: scheme://userinfo@host:port/path?query#fragment.
struct UrlParts {
    size_t authority = 0;  // just after "://"
    size_t host = 0;       // after the userinfo's '@', or authority
    size_t path = 0;       // the end of host:port
    size_t query = 0;      // '?' or the end of the path
    size_t end = 0;        // '#' or the end of the text
};

UrlParts Split(const char* url) {
    UrlParts p;
    p.authority = static_cast<size_t>(strstr(url, "://") - url) + 3;
    p.path = p.authority + strcspn(url + p.authority, "/?#");
    p.host = p.authority;
    for (size_t i = p.authority; i < p.path; ++i)
        if (url[i] == '@') p.host = i + 1;
    p.query = p.path + strcspn(url + p.path, "?#");
    p.end = p.query + strcspn(url + p.query, "#");
    return p;
}

// Pieces of texts joined into new memory to free(); null without memory.
char* Join(std::initializer_list<std::pair<const char*, size_t>> pieces) {
    size_t total = 1;
    for (const auto& piece : pieces) total += piece.second;
    char* joined = static_cast<char*>(malloc(total));
    if (!joined) return nullptr;
    size_t at = 0;
    for (const auto& piece : pieces) {
        memcpy(joined + at, piece.first, piece.second);
        at += piece.second;
    }
    joined[at] = '\0';
    return joined;
}

// A path that is resolved beside the disk that names it: not "/...", "\\...",
// nor "X:...".
bool IsRelative(const char* path) {
    if (path[0] == '/' || path[0] == '\\') return false;
    const bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    return !(letter && path[1] == ':');
}

// A locator's relative path as a URL's path, in memory to free(): its
// backslashes as slashes, and every byte but letters, digits, "-._~" and
// '/' percent-encoded, so that a file name with spaces, '#', '?' or '%'
// names that file on the server (libcurl refuses a URL with a space).
char* UrlPathOf(const char* relative) {
    static const char kHex[] = "0123456789ABCDEF";
    char* path = static_cast<char*>(malloc(strlen(relative) * 3 + 1));
    if (!path) return nullptr;
    char* at = path;
    for (const char* c = relative; *c; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c == '\\' ? '/' : *c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || strchr("-._~/", byte) != nullptr;
        if (plain) {
            *at++ = static_cast<char>(byte);
        } else {
            *at++ = '%';
            *at++ = kHex[byte >> 4];
            *at++ = kHex[byte & 15];
        }
    }
    *at = '\0';
    return path;
}

// `relative` beside `child` (a URL keeps the child's query), with the
// locator's backslashes as slashes.
char* Beside(const char* child, const char* relative) {
    size_t cut = strlen(child), keep_from = cut, keep_to = cut, floor = 0;
    Text encoded;
    if (IsUrl(child)) {
        encoded.text = UrlPathOf(relative);
        if (!encoded.text) return nullptr;
        relative = encoded.text;
        const UrlParts p = Split(child);
        cut = p.query;
        floor = p.path;  // never into the server's name
        keep_from = p.query;
        keep_to = p.end;
        if (keep_from < keep_to && child[keep_from] != '?') keep_from = keep_to;
    }
    size_t folder = cut;
    while (folder > floor && child[folder - 1] != '/') --folder;
    // A URL without a path: its parent is at the server's root.
    const char* slash = folder == floor && floor != 0 ? "/" : "";
    const size_t rest = strlen(relative);
    char* joined =
        Join({{child, folder}, {slash, strlen(slash)}, {relative, rest}, {child + keep_from, keep_to - keep_from}});
    if (!joined) return nullptr;
    char* start = joined + folder + strlen(slash);
    for (char* c = start; c < start + rest; ++c)
        if (*c == '\\') *c = '/';
    return joined;
}

// `place` (a URL) with the userinfo and query of `child` when both are on
// the same server and `place` has none of its own.
char* WithCredentialsOf(const char* place, const char* child) {
    if (!IsUrl(child)) return strdup(place);
    const UrlParts p = Split(place);
    const UrlParts c = Split(child);
    const bool same_scheme = p.authority == c.authority && strncmp(place, child, p.authority) == 0;
    const bool same_server =
        p.path - p.host == c.path - c.host && strncmp(place + p.host, child + c.host, p.path - p.host) == 0;
    if (!same_scheme || !same_server) return strdup(place);
    const bool has_user = p.host != p.authority;
    const bool has_query = p.query < p.end && place[p.query] == '?';
    const bool child_query = c.query < c.end && child[c.query] == '?';
    const size_t user = has_user ? 0 : c.host - c.authority;
    const size_t query = has_query || !child_query ? 0 : c.end - c.query;
    return Join({{place, p.authority}, {child + c.authority, user}, {place + p.authority, p.query - p.authority},
                 {child + c.query, query}, {place + p.query, strlen(place + p.query)}});
}

// ---- Local files ----

struct FileParent {
    int fd = -1;
    char* path = nullptr;
};

uint32_t FileRead(void* context, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    const int fd = static_cast<FileParent*>(context)->fd;
    uint32_t moved = 0;
    while (moved < length) {
        const ssize_t n = pread(fd, static_cast<char*>(buffer) + moved, length - moved,
                                static_cast<off_t>(offset + moved));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WindowsErrorOf(errno);
        if (n == 0) break;
        moved += static_cast<uint32_t>(n);
    }
    *done = moved;
    return 0;
}

uint32_t FileSize(void* context, uint64_t* size) {
    struct stat st;
    if (fstat(static_cast<FileParent*>(context)->fd, &st) != 0) return WindowsErrorOf(errno);
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

void FileClose(void* context) {
    FileParent* f = static_cast<FileParent*>(context);
    close(f->fd);
    free(f->path);
    delete f;
}

uint32_t FileOpenParent(void* context, const char* path, QvVhdxStorage* parent) {
    return OpenParentBeside(static_cast<FileParent*>(context)->path, path, parent);
}

uint32_t OpenFile(const char* path, QvVhdxStorage* storage) {
    FileParent* f = new (std::nothrow) FileParent;
    if (!f || !(f->path = strdup(path))) {
        delete f;
        return kNoMemory;
    }
    f->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) {
        const uint32_t error = WindowsErrorOf(errno);
        free(f->path);
        delete f;
        return error;
    }
    storage->context = f;
    storage->read = FileRead;
    storage->get_size = FileSize;
    storage->close = FileClose;
    storage->open_parent = FileOpenParent;
    return 0;
}

// ---- URLs ----

#ifdef QV_FILTER_URLS

struct UrlParent {
    char* url = nullptr;        // with its credentials: never printed
    char* printable = nullptr;  // for messages
    uint64_t size = 0;
    std::mutex mutex;           // over the idle handles
    static constexpr unsigned kIdle = 16;
    CURL* idle[kIdle] = {};
    unsigned idle_count = 0;

    ~UrlParent() {
        for (unsigned i = 0; i < idle_count; ++i) curl_easy_cleanup(idle[i]);
        free(url);
        free(printable);
    }

    CURL* Take() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (idle_count != 0) return idle[--idle_count];
        }
        CURL* curl = curl_easy_init();
        if (!curl) return nullptr;
        curl_easy_setopt(curl, CURLOPT_URL, url);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        // This libcurl follows redirects without end by default: a server
        // that sends a name to itself is given up on.
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
        return curl;
    }

    void Give(CURL* curl) {
        std::lock_guard<std::mutex> lock(mutex);
        if (idle_count < kIdle)
            idle[idle_count++] = curl;
        else
            curl_easy_cleanup(curl);
    }
};

// Where a response's body goes: `room` bytes at `at`, the rest refused.
struct Body {
    char* at = nullptr;
    size_t room = 0;
    size_t got = 0;
    uint64_t first = 0;  // from Content-Range: bytes first-last/total
    uint64_t total = 0;
    bool ranged = false;
};

size_t TakeBody(char* data, size_t size, size_t count, void* user) {
    Body* body = static_cast<Body*>(user);
    const size_t bytes = size * count;
    const size_t keep = std::min(bytes, body->room - body->got);
    memcpy(body->at + body->got, data, keep);
    body->got += keep;
    // More than was asked for (a server that ignores the range): stop.
    return keep == bytes ? bytes : 0;
}

size_t TakeHeader(char* data, size_t size, size_t count, void* user) {
    Body* body = static_cast<Body*>(user);
    const size_t bytes = size * count;
    static const char kRange[] = "content-range:";
    if (bytes > sizeof kRange && strncasecmp(data, kRange, sizeof kRange - 1) == 0) {
        // The line ends with CRLF, which ends the numbers' digits.
        const char* slash = static_cast<const char*>(memchr(data, '/', bytes));
        const char* digit = data + sizeof kRange - 1;
        while (digit < data + bytes && (*digit < '0' || *digit > '9')) ++digit;
        if (slash && digit < slash) {
            body->first = strtoull(digit, nullptr, 10);
            body->total = strtoull(slash + 1, nullptr, 10);
            body->ranged = true;
        }
    }
    return bytes;
}

// One range request of [offset, offset + length) into `buffer`; *status is
// the HTTP status (0 when none came).
uint32_t Fetch(UrlParent* u, void* buffer, uint32_t length, uint64_t offset, Body* body, long* status) {
    CURL* curl = u->Take();
    if (!curl) return kNoMemory;
    char range[48];
    snprintf(range, sizeof range, "%llu-%llu", static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(offset + length - 1));
    body->at = static_cast<char*>(buffer);
    body->room = length;
    curl_easy_setopt(curl, CURLOPT_RANGE, range);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, TakeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, TakeHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, body);
    const CURLcode code = curl_easy_perform(curl);
    *status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_off_t whole = -1;
    if (!body->ranged && curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &whole) == CURLE_OK &&
        whole >= 0)
        body->total = static_cast<uint64_t>(whole);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    u->Give(curl);
    if (*status == 404 || *status == 410) return kNotFound;
    if (*status == 401 || *status == 403) {
        nbdkit_error("qvvhdx: %s: access denied (HTTP %ld)", u->printable, *status);
        return kAccessDenied;
    }
    // A whole body from the start is the range's bytes and then more.
    const bool whole_from_start = *status == 200 && offset == 0 && body->got == length;
    // A status that is not the range's says why, where the body was cut
    // off (a whole file where a range was asked): libcurl's reason for that
    // tells nothing.
    const bool answered = code == CURLE_OK || code == CURLE_WRITE_ERROR;
    if (answered && *status != 206 && !whole_from_start) {
        nbdkit_error("qvvhdx: %s: the server answered a range request with HTTP %ld", u->printable, *status);
        return kIoError;
    }
    if (code != CURLE_OK && !whole_from_start) {
        nbdkit_error("qvvhdx: cannot read %s: %s", u->printable, curl_easy_strerror(code));
        return kIoError;
    }
    // Bytes of another place are never taken for the range's.
    if (*status == 206 && (!body->ranged || body->first != offset)) {
        nbdkit_error("qvvhdx: %s: the server answered a range request at %llu with other bytes%s", u->printable,
                     static_cast<unsigned long long>(offset), body->ranged ? "" : " (no Content-Range)");
        return kIoError;
    }
    return 0;
}

uint32_t UrlRead(void* context, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    UrlParent* u = static_cast<UrlParent*>(context);
    *done = 0;
    if (offset >= u->size || length == 0) return 0;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, u->size - offset));
    Body body;
    long status = 0;
    if (const uint32_t error = Fetch(u, buffer, n, offset, &body, &status)) return error;
    if (body.got != n) {
        nbdkit_error("qvvhdx: %s: %zu bytes came of %u asked for at %llu", u->printable, body.got, n,
                     static_cast<unsigned long long>(offset));
        return kIoError;
    }
    *done = n;
    return 0;
}

uint32_t UrlSize(void* context, uint64_t* size) {
    *size = static_cast<UrlParent*>(context)->size;
    return 0;
}

void UrlClose(void* context) { delete static_cast<UrlParent*>(context); }

uint32_t UrlOpenParent(void* context, const char* path, QvVhdxStorage* parent) {
    return OpenParentBeside(static_cast<UrlParent*>(context)->url, path, parent);
}

uint32_t OpenUrl(const char* url, QvVhdxStorage* storage) {
    UrlParent* u = new (std::nothrow) UrlParent;
    if (!u || !(u->url = strdup(url)) || !(u->printable = PrintableUrl(url))) {
        delete u;
        return kNoMemory;
    }
    // Its size: a request of its first byte, whose Content-Range tells it
    // (a HEAD request may not be allowed where a presigned URL is for GET).
    char first = 0;
    Body body;
    long status = 0;
    u->size = 1;
    uint32_t error = Fetch(u, &first, 1, 0, &body, &status);
    if (error == 0 && body.total == 0) {
        nbdkit_error("qvvhdx: %s: the server does not tell the file's size", u->printable);
        error = kIoError;
    }
    if (error != 0) {
        delete u;
        return error;
    }
    u->size = body.total;
    nbdkit_debug("qvvhdx: the parent %s has %llu bytes", u->printable, static_cast<unsigned long long>(u->size));
    storage->context = u;
    storage->read = UrlRead;
    storage->get_size = UrlSize;
    storage->close = UrlClose;
    storage->open_parent = UrlOpenParent;
    return 0;
}

#else

uint32_t OpenUrl(const char* url, QvVhdxStorage*) {
    Text printable(PrintableUrl(url));
    nbdkit_error("qvvhdx: %s: the filter was built without libcurl and cannot read URLs",
                 printable.text ? printable.text : "the URL");
    return kNotSupported;
}

#endif

}  // namespace

bool IsUrl(const char* text) {
    const char* mark = strstr(text, "://");
    if (!mark || mark == text) return false;
    for (const char* c = text; c < mark; ++c) {
        const bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
        const bool other = (*c >= '0' && *c <= '9') || *c == '+' || *c == '-' || *c == '.';
        if (!letter && !(other && c != text)) return false;
    }
    return true;
}

char* PrintableUrl(const char* url) {
    if (!IsUrl(url)) return strdup(url);
    const UrlParts p = Split(url);
    return Join({{url, p.authority}, {url + p.host, p.query - p.host}});
}

uint32_t OpenParentPlace(const char* place, QvVhdxStorage* storage) {
    return IsUrl(place) ? OpenUrl(place, storage) : OpenFile(place, storage);
}

// The length of the folder of `child`'s printable URL that `place` starts
// with, or 0: the library resolves a relative locator beside the disk's
// name, that printable URL, and what follows is the locator's path as it
// stands (not encoded for a URL, nor with the credentials).
size_t BesidePrintable(const char* child, const char* place) {
    Text printable(PrintableUrl(child));
    if (!printable.text) return 0;
    const UrlParts p = Split(printable.text);
    size_t folder = p.query;
    while (folder > p.path && printable.text[folder - 1] != '/') --folder;
    if (folder == p.path) return 0;
    return strncmp(place, printable.text, folder) == 0 ? folder : 0;
}

uint32_t OpenParentBeside(const char* child, const char* place, QvVhdxStorage* storage) {
    if (IsUrl(place) && IsUrl(child)) {
        if (const size_t folder = BesidePrintable(child, place)) {
            Text resolved(Beside(child, place + folder));
            return resolved.text ? OpenUrl(resolved.text, storage) : kNoMemory;
        }
    }
    if (IsUrl(place)) {
        Text full(WithCredentialsOf(place, child));
        return full.text ? OpenUrl(full.text, storage) : kNoMemory;
    }
    if (IsRelative(place)) {
        Text resolved(Beside(child, place));
        return resolved.text ? OpenParentPlace(resolved.text, storage) : kNoMemory;
    }
    // A disk on a server has no parent among this machine's files.
    return IsUrl(child) ? kNotFound : OpenFile(place, storage);
}

bool UrlsSupported() {
#ifdef QV_FILTER_URLS
    return true;
#else
    return false;
#endif
}

void StartUrls() {
#ifdef QV_FILTER_URLS
    curl_global_init(CURL_GLOBAL_DEFAULT);
#endif
}

void StopUrls() {
#ifdef QV_FILTER_URLS
    curl_global_cleanup();
#endif
}

}  // namespace qvnbd
