// The handle's block table: every read and change of a BAT entry goes
// through GetBatEntry and SetBatEntry, so that how the table is held in
// memory (QvVhdxDisk::bat: pages read when first needed, a bounded number of
// clean ones kept, changed ones kept until they are durable) is this file's
// business alone.
#pragma once

#include <cstdint>

#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// Sets up an empty table for the disk's geometry and region: nothing is read
// yet. `in_use_known` gives the table a record of which pages may hold a
// non-zero entry (all none at first; the loader marks them), so that a page
// known to be all zero is never read. -8 when memory runs out.
QvVhdxStatus InitBatPages(QvVhdxDisk* disk, bool in_use_known);

// Marks page `page` as one that may hold a non-zero entry.
void MarkBatPageInUse(QvVhdxDisk* disk, uint64_t page);

// Offers the entries of page `page`, as the loader read them from the
// region, to be held while the table has room for clean pages.
void OfferBatPage(QvVhdxDisk* disk, uint64_t page, const uint64_t* entries, uint64_t count);

// Entry `index` of the table into *entry, reading its page when it is not
// held. The read runs without the table's lock: lookups in held pages, and
// loads of other pages, go on meanwhile; two threads that load the same page
// at once read it twice and hold it once. Fails with -1392 for an index the
// table does not reach, and with the read's status ("Cannot read BAT") when
// the page cannot be read.
QvVhdxStatus GetBatEntry(QvVhdxDisk* disk, uint64_t index, uint64_t* entry);

// For scans over the whole table (counts, maps), which would otherwise read
// the region page by page through the bounded set of held pages.
//
// The next pages from `page` on that may hold a non-zero entry: [*first,
// *end), *first = *end = the table's page count when none does. Pages before
// *first hold only zero entries: pages the handle knows to be zero, or, for
// a handle that does not know, pages whose bytes the file system holds no
// data for (a table reserved and never written costs no read).
void NextBatPagesInUse(QvVhdxDisk* disk, uint64_t page, uint64_t* first, uint64_t* end);

// The entries of `page_count` pages from `first_page` into `entries`
// (page_count * kBatPageEntries of them; entries past the region's end read
// as zero): held pages from memory, pages known to be zero as zeros, the
// others read from the region in as few transfers as they allow (at most
// 256 pages at a time), without being held. -1392 for pages past the table;
// a failed read is reported as "Cannot read BAT".
QvVhdxStatus ReadBatPages(QvVhdxDisk* disk, uint64_t first_page, uint64_t page_count,
                          uint64_t* entries);

// Sets entry `index` in memory and marks its page for the next flush (its
// page, when not held, is read as GetBatEntry reads it).
QvVhdxStatus SetBatEntry(QvVhdxDisk* disk, uint64_t index, uint64_t entry);

// Writes every changed page to the region through the disk's write_fn
// (adjacent pages in one transfer). The pages stay marked until
// MarkBatPagesDurable: a failed write or barrier leaves them to the next
// flush.
QvVhdxStatus WriteChangedBatPages(QvVhdxDisk* disk);

// After the barrier behind WriteChangedBatPages: the pages are the file's
// again, and may be dropped like any clean page.
void MarkBatPagesDurable(QvVhdxDisk* disk);

// Bytes WriteChangedBatPages would write now.
uint64_t ChangedBatBytes(const QvVhdxDisk* disk);

}  // namespace qv
