// The log's scan and its dump on a log region in memory.
//
// Input: byte 0 flags (bit 0 dump, bit 1 recompute the entry checksums, bit 2
// a zero LogGuid), u32 LogLength, u8 log offset in MiB (the file holds the
// log there), u8 the file's length past the log's start in 64 KiB units (0:
// a whole MiB), then the bytes of the log region from its start (at most
// 16 KiB: the two checked slots and what follows).
// Checks: the status record; no write to the file; an overlay only with a
// file size at least the stored one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "format/log_check.h"
#include "format/log_replay.h"
#include "frame/disk.h"
#include "frame/log_overlay.h"
#include "frame/status.h"
#include "support/fuzz_support.h"
#include "support/image.h"

using namespace qvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t flags = in.U8();
    const uint32_t log_length = in.U32();
    const uint64_t log_offset = static_cast<uint64_t>(in.U8() % 8) << 20;
    const uint8_t tail = in.U8();
    const uint64_t available = tail == 0 ? uint64_t{1} << 20 : uint64_t{tail} << 16;
    size_t n = 0;
    const uint8_t* bytes = in.Take(16384, &n);

    static std::vector<uint8_t> file;
    file.assign(log_offset + available, 0);
    std::memcpy(file.data() + log_offset, bytes, std::min<uint64_t>(n, available));
    if (flags & 2) FixLogChecksums(&file, log_offset);
    SetCurrentMemoryFile(&file);

    qv::DiskOwner disk(qv::AllocateDisk());
    if (!disk) FuzzFail("no handle record");
    disk->read_only = 1;
    disk->log_sink = CheckingSink();
    disk->read_fn = MemoryReadAt;
    disk->write_fn = MemoryWriteForbidden;
    disk->header.LogLength = log_length;
    disk->header.LogOffset = log_offset;
    if (!(flags & 4)) disk->header.LogGuid.bytes[0] = 0x5A;

    disk->file_size = file.size();

    qv::LogRegion log;
    QvVhdxStatus status = qv::LoadLog(disk.get(), &disk->log_sink, &log);
    CheckStatusRecord(status, "log scan");
    if (!qv::Failed(status) && disk->log_overlay && disk->file_size < file.size())
        FuzzFail("the replayed file is shorter than the stored one");
    if (!qv::Failed(status) && (flags & 1)) {
        status = qv::DumpLog(disk.get(), log, &disk->log_sink);
        CheckStatusRecord(status, "log dump");
    }
    SetCurrentMemoryFile(nullptr);
    return 0;
}
