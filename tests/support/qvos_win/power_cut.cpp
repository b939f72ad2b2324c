// The power-cut journal of the memory files: every write, size change and
// barrier in order, and the files rebuilt as a cut at any point could leave
// them. What a flush covered is durable; everything after it may or may not
// have reached the medium, in any order, and the write in flight may be torn
// at a sector boundary. The landings tried at each cut are a fixed list (see
// os_fault.h), the same in every run.
#include <cstdlib>
#include <cstring>

#include "qvos_win/os_fault.h"
#include "qvos_win/seam_files.h"

namespace qv {
namespace seam {
namespace {

// kEntry is a new file's directory entry, durable only after a barrier of
// its directory (kEntryBarrier), whatever became of the file's bytes.
enum class EventKind : uint8_t { kWrite, kSetSize, kBarrier, kEntry, kEntryBarrier };

constexpr uint64_t kNotDurable = UINT64_MAX;
constexpr uint64_t kTearUnit = 512;
// Up to this many pending events every subset is a landing.
constexpr uint64_t kAllSubsetsUpTo = 5;
constexpr uint64_t kRandomLandings = 8;

struct Event {
    EventKind kind;
    int file;
    uint64_t offset;  // a write's offset; a size change's new size
    uint64_t length;  // a write's length
    uint8_t* data;    // a copy of the written bytes
    // The event (a barrier, or the write itself when written through) after
    // which this one is durable.
    uint64_t durable_at;
};

struct Journal {
    bool recording = false;
    bool lost = false;
    Event* events = nullptr;
    uint64_t count = 0;
    uint64_t capacity = 0;
    Bytes initial[kMaxMemoryFiles];
    bool known[kMaxMemoryFiles] = {};
    bool initially_absent[kMaxMemoryFiles] = {};
};

thread_local Journal g_journal;

Event* NewEvent(EventKind kind, int file) {
    Journal& journal = g_journal;
    if (journal.count == journal.capacity) {
        uint64_t capacity = journal.capacity == 0 ? 256 : journal.capacity * 2;
        void* grown = realloc(journal.events, static_cast<size_t>(capacity) * sizeof(Event));
        if (!grown) {
            journal.lost = true;
            return nullptr;
        }
        journal.events = static_cast<Event*>(grown);
        journal.capacity = capacity;
    }
    Event* event = &journal.events[journal.count++];
    *event = Event{kind, file, 0, 0, nullptr, kNotDurable};
    return event;
}

bool Journalled(int file) { return g_journal.recording && g_journal.known[file]; }

bool Durable(const Event& event, uint64_t cut) { return event.durable_at < cut; }

bool Changes(const Event& event) {
    return event.kind != EventKind::kBarrier && event.kind != EventKind::kEntryBarrier;
}

uint64_t Mix(uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// The sector boundaries strictly inside a write, where it may tear.
uint64_t TearPoints(const Event& write) {
    if (write.length == 0) return 0;
    uint64_t first = write.offset / kTearUnit + 1;
    uint64_t last = (write.offset + write.length - 1) / kTearUnit;
    return last >= first ? last - first + 1 : 0;
}

// What a cut leaves open: the pending changes and the last pending write.
struct CutState {
    uint64_t pending = 0;
    const Event* torn_write = nullptr;
    uint64_t tears[3] = {};
    uint32_t tear_count = 0;
};

CutState StateAt(uint64_t cut) {
    CutState state;
    for (uint64_t j = 0; j < cut; ++j) {
        const Event& event = g_journal.events[j];
        if (!Changes(event) || Durable(event, cut)) continue;
        ++state.pending;
        if (event.kind == EventKind::kWrite) state.torn_write = &event;
    }
    if (state.torn_write) {
        uint64_t points = TearPoints(*state.torn_write);
        const uint64_t choices[3] = {1, (points + 1) / 2, points};
        for (uint64_t choice : choices) {
            if (choice == 0 || choice > points) continue;
            bool seen = false;
            for (uint32_t i = 0; i < state.tear_count; ++i) seen = seen || state.tears[i] == choice;
            if (!seen) state.tears[state.tear_count++] = choice;
        }
    }
    return state;
}

uint64_t SubsetLandings(uint64_t pending) {
    if (pending <= kAllSubsetsUpTo) return uint64_t{1} << pending;
    // none, all, prefixes, all but one (but the last: a prefix), only one, random
    return 2 + (pending - 1) + (pending - 1) + pending + kRandomLandings;
}

// Whether pending change p (0-based, in journal order) lands in the landing.
bool Lands(uint64_t cut, uint64_t pending, uint64_t landing, uint64_t p) {
    if (pending <= kAllSubsetsUpTo) return (landing >> p & 1) != 0;
    if (landing == 0) return false;
    if (landing == 1) return true;
    uint64_t at = landing - 2;
    if (at < pending - 1) return p <= at;  // prefix of at + 1 changes
    at -= pending - 1;
    if (at < pending - 1) return p != at;  // all but one
    at -= pending - 1;
    if (at < pending) return p == at;  // only one
    at -= pending;
    return (Mix(cut * 0x100000001B3ull ^ Mix(at * 0x10001 + p)) & 1) != 0;
}

bool Apply(Bytes* bytes, const Event& event, uint64_t length) {
    if (event.kind == EventKind::kEntry) return true;
    if (event.kind == EventKind::kSetSize) return BytesResize(bytes, event.offset);
    return BytesWrite(bytes, event.offset, event.data, length);
}

}  // namespace

void JournalCreated(int file) {
    if (!g_journal.recording) return;
    if (!g_journal.known[file] || g_journal.initially_absent[file]) {
        // A file new to the journal starts empty, and is there after a cut
        // only once its directory entry landed.
        BytesResize(&g_journal.initial[file], 0);
        g_journal.known[file] = true;
        g_journal.initially_absent[file] = true;
        NewEvent(EventKind::kEntry, file);
        return;
    }
    // An existing file emptied by a create: the cut may come before that lands.
    JournalSetSize(file, 0);
}

void JournalWrite(int file, uint64_t offset, const void* data, uint32_t length, bool durable) {
    if (!Journalled(file) || length == 0) return;
    uint8_t* copy = static_cast<uint8_t*>(malloc(length));
    if (!copy) {
        g_journal.lost = true;
        return;
    }
    memcpy(copy, data, length);
    Event* event = NewEvent(EventKind::kWrite, file);
    if (!event) {
        free(copy);
        return;
    }
    event->offset = offset;
    event->length = length;
    event->data = copy;
    if (durable) event->durable_at = g_journal.count - 1;
}

void JournalSetSize(int file, uint64_t size) {
    if (!Journalled(file)) return;
    Event* event = NewEvent(EventKind::kSetSize, file);
    if (event) event->offset = size;
}

void JournalBarrier(int file) {
    if (!Journalled(file)) return;
    if (!NewEvent(EventKind::kBarrier, file)) return;
    const uint64_t barrier = g_journal.count - 1;
    for (uint64_t j = 0; j < barrier; ++j) {
        Event& event = g_journal.events[j];
        if (event.file == file && event.kind != EventKind::kEntry && event.durable_at == kNotDurable)
            event.durable_at = barrier;
    }
}

void JournalEntryBarrier(int file) {
    if (!Journalled(file)) return;
    if (!NewEvent(EventKind::kEntryBarrier, file)) return;
    const uint64_t barrier = g_journal.count - 1;
    for (uint64_t j = 0; j < barrier; ++j) {
        Event& event = g_journal.events[j];
        if (event.file == file && event.kind == EventKind::kEntry && event.durable_at == kNotDurable)
            event.durable_at = barrier;
    }
}

void JournalReset() {
    Journal& journal = g_journal;
    for (uint64_t j = 0; j < journal.count; ++j) free(journal.events[j].data);
    free(journal.events);
    for (Bytes& bytes : journal.initial) BytesFree(&bytes);
    journal = Journal{};
}

}  // namespace seam

bool OsPowerCutStart() {
    InstallTestCalls();
    seam::JournalReset();
    seam::Journal& journal = seam::g_journal;
    const seam::MemoryFile* files = seam::MemoryFiles();
    for (int i = 0; i < seam::kMaxMemoryFiles; ++i) {
        if (!files[i].used) continue;
        if (!seam::BytesCopy(&journal.initial[i], files[i].bytes)) {
            seam::JournalReset();
            return false;
        }
        journal.known[i] = true;
        journal.initially_absent[i] = files[i].absent;
    }
    journal.recording = true;
    return true;
}

bool OsPowerCutStop() {
    seam::g_journal.recording = false;
    return !seam::g_journal.lost;
}

uint64_t OsPowerCutEvents() { return seam::g_journal.count; }

uint64_t OsPowerCutBarriers(uint64_t cut) {
    uint64_t barriers = 0;
    for (uint64_t j = 0; j < cut && j < seam::g_journal.count; ++j)
        if (seam::g_journal.events[j].kind == seam::EventKind::kBarrier) ++barriers;
    return barriers;
}

uint64_t OsPowerCutPending(uint64_t cut) {
    if (cut > seam::g_journal.count) return 0;
    return seam::StateAt(cut).pending;
}

uint32_t OsPowerCutLandings(uint64_t cut) {
    if (cut > seam::g_journal.count) return 0;
    const seam::CutState state = seam::StateAt(cut);
    return static_cast<uint32_t>(seam::SubsetLandings(state.pending) + state.tear_count);
}

bool OsPowerCutApply(uint64_t cut, uint32_t landing) {
    seam::Journal& journal = seam::g_journal;
    if (cut > journal.count) return false;
    const seam::CutState state = seam::StateAt(cut);
    const uint64_t subsets = seam::SubsetLandings(state.pending);
    if (landing >= subsets + state.tear_count) return false;
    // A tear lands every pending change, the last write only up to a sector
    // boundary inside it.
    const bool tear = landing >= subsets;
    uint64_t torn_length = 0;
    if (tear) {
        const seam::Event& write = *state.torn_write;
        torn_length = (write.offset / seam::kTearUnit + state.tears[landing - subsets]) *
                          seam::kTearUnit - write.offset;
    }
    seam::MemoryFile* files = seam::MemoryFiles();
    for (int i = 0; i < seam::kMaxMemoryFiles; ++i) {
        if (!journal.known[i] || !files[i].used) continue;
        if (!seam::BytesCopy(&files[i].bytes, journal.initial[i]))
            return false;
        files[i].absent = journal.initially_absent[i];
    }
    uint64_t p = 0;
    for (uint64_t j = 0; j < cut; ++j) {
        const seam::Event& event = journal.events[j];
        if (!seam::Changes(event)) continue;
        bool lands = true;
        uint64_t length = event.length;
        if (!seam::Durable(event, cut)) {
            lands = tear || seam::Lands(cut, state.pending, landing, p);
            if (tear && &event == state.torn_write) length = torn_length;
            ++p;
        }
        if (!lands || !files[event.file].used) continue;
        if (event.kind == seam::EventKind::kEntry) files[event.file].absent = false;
        if (!seam::Apply(&files[event.file].bytes, event, length)) return false;
    }
    return true;
}

}  // namespace qv
