// Where the filter finds the parents of a differencing disk that a plugin
// serves: local files, and URLs read with range requests (libcurl, where
// the filter was built with it). Each parent is read-only storage for the
// library; its own parent is found from its locator, a relative path
// resolved beside it (a URL beside a URL: http://h/d/child.vhdx finds
// http://h/d/parent.vhdx).
//
// A URL may carry credentials (user:password@ or a presigned query): only
// its printable form, without them, appears in messages and as the name the
// library is given; a parent's URL on the same server gets the child's
// credentials back.
#pragma once

#include <cstdint>

#include "qvvhdx.h"

namespace qvnbd {

// Whether `text` is a URL (scheme://...).
bool IsUrl(const char* text);

// The URL without its userinfo, query and fragment, in memory to free();
// null when memory runs out.
char* PrintableUrl(const char* url);

// Opens the parent at `place` as read-only storage: a URL, or a local path.
// 2 when nothing is there, which lets the library try the locator's next
// path; 50 for a URL when the filter was built without libcurl.
uint32_t OpenParentPlace(const char* place, QvVhdxStorage* storage);

// As OpenParentPlace for the parent at `place` of a child at `child` (its
// full URL or path): a relative place is resolved beside the child, and a
// URL on the child's server gets the child's credentials.
uint32_t OpenParentBeside(const char* child, const char* place, QvVhdxStorage* storage);

// Whether URLs can be read (the filter was built with libcurl), and its
// set-up and tear-down, once per process.
bool UrlsSupported();
void StartUrls();
void StopUrls();

}  // namespace qvnbd
