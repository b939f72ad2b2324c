// QvVhdxOpen: the file, the back-ends, the header area, the log, the
// metadata stage and the block table, in this order. The open writes to the
// file only to replay a log that a read-write open finds pending, and a
// failed open leaves nothing behind.
#include "format/open.h"

#include <cstring>

#include "format/log_check.h"
#include "format/header_record.h"
#include "format/log_replay.h"
#include "format/open_context.h"
#include "format/structures.h"
#include "frame/disk.h"
#include "frame/log_overlay.h"
#include "frame/messages.h"
#include "frame/status.h"
#include "io/backends.h"
#include "io/bat_load.h"
#include "metadata/metadata.h"
#include "metadata/parent_chain.h"
#include "qvos_win/file_ops.h"
#include "qvos_win/storage.h"

namespace qv {
namespace {

constexpr uint64_t kScratchSize = kHeaderAreaSize;
constexpr uint32_t kProbeLargest = 65536;
constexpr uint32_t kDefaultAlignment = 4096;

#define QV_GUID_FORMAT \
    "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}"
#define QV_GUID_ARGS(g)                                                                      \
    (g).bytes[3], (g).bytes[2], (g).bytes[1], (g).bytes[0], (g).bytes[5], (g).bytes[4],       \
        (g).bytes[7], (g).bytes[6], (g).bytes[8], (g).bytes[9], (g).bytes[10], (g).bytes[11], \
        (g).bytes[12], (g).bytes[13], (g).bytes[14], (g).bytes[15]

const char* OpenFailureMessage(const QvVhdxOpenParams& params) {
    return params.read_only ? "Cannot open disk's file in read-only mode"
                            : "Cannot open disk's file in read-write mode";
}

OsOpenMode OpenModeOf(const QvVhdxOpenParams& params) {
    if (!params.read_only)
        return params.unbuffered ? OsOpenMode::kReadWriteUnbuffered : OsOpenMode::kReadWriteExclusive;
    if (params.force_share)
        return params.unbuffered ? OsOpenMode::kReadUnlockedUnbuffered : OsOpenMode::kReadUnlocked;
    return params.unbuffered ? OsOpenMode::kReadSharedUnbuffered : OsOpenMode::kReadShared;
}

void WarnWithoutLocks(const QvVhdxLogSink* sink, OsOpenMode mode) {
    if (mode == OsOpenMode::kReadUnlocked || mode == OsOpenMode::kReadUnlockedUnbuffered)
        LogMessage(sink, 1, "Opened without locks: another program may be writing to the disk, "
                            "so what is read may be inconsistent");
}

// The failing step's status, reported to the open's sink.
QvVhdxStatus OpenFile(QvVhdxDisk* disk, const char* path, const QvVhdxOpenParams& params) {
    const QvVhdxLogSink* sink = &params.log_sink;
    bool read_only = params.read_only != 0;
    const char* message = OpenFailureMessage(params);
    OsPath native;
    if (!native.Assign(path)) {
        // The read-only and the read-write open have always told a path that
        // cannot be converted differently; callers may look at either.
        QvVhdxStatus status = read_only
                                  ? QV_FAIL_OS_WITH_SYSTEM(-8, kErrorNotEnoughMemory)
                                  : QV_FAIL_OS_CODE(-8);
        return Reported(sink, status, message);
    }
    const OsOpenMode mode = OpenModeOf(params);
    disk->file = OsOpenFile(native, mode);
    if (disk->file == kInvalidHandle) {
        QvVhdxStatus status = QV_FAIL_OS(OsGetLastError());
        if (Failed(status)) return Reported(sink, status, message);
        return Reported(sink, QV_GENERAL(), "Received invalid file handle");
    }
    WarnWithoutLocks(sink, mode);
    return StatusOk();
}

void ChooseBackEnds(QvVhdxDisk* disk, const QvVhdxOpenParams& params) {
    if (!params.unbuffered) {
        disk->read_fn = ReadFileAt;
        disk->write_fn = WriteFileAt;
        return;
    }
    // A caller's storage tells its alignment; a file is probed for it.
    const uint32_t declared = OsStorageAlignment(disk->file);
    int64_t probed = declared > 1 ? int64_t{declared} : ProbeStorageAlignment(disk->file);
    uint32_t alignment = kDefaultAlignment;
    if (probed < 0) {
        LogMessage(&params.log_sink, 1, "Cannot identify storage alignment, will be using 4Kib");
    } else {
        alignment = static_cast<uint32_t>(probed);
        if (params.dump) LogMessage(&params.log_sink, 0, "Using %u bytes I/O alignment", alignment);
    }
    AlignerInit(&disk->aligner, alignment, WriteFileAt, ReadFileAt, disk);
    disk->read_fn = AlignedReadAt;
    disk->write_fn = AlignedWriteAt;
}

void DumpCreator(const QvVhdxLogSink* sink, const VHDX_FILE_IDENTIFIER& identifier) {
    // A Creator without a zero unit is printed to the end of its field.
    size_t units = 0;
    while (units < 256 && identifier.Creator[units] != 0) ++units;
    HeapText creator(Utf16ToUtf8Alloc(identifier.Creator, units));
    if (creator) LogMessage(sink, 0, "Creator:         %s", creator.get());
}

void DumpHeader(const QvVhdxLogSink* sink, const VHDX_HEADER& header) {
    LogMessage(sink, 0, "Sequence Number:  0x%016I64X", header.SequenceNumber);
    LogMessage(sink, 0, "FileWrite Guid:  " QV_GUID_FORMAT, QV_GUID_ARGS(header.FileWriteGuid));
    LogMessage(sink, 0, "DataWrite Guid:  " QV_GUID_FORMAT, QV_GUID_ARGS(header.DataWriteGuid));
    LogMessage(sink, 0, "Version:         0x%08X", static_cast<unsigned>(header.Version));
    LogMessage(sink, 0, "Log Guid:        " QV_GUID_FORMAT, QV_GUID_ARGS(header.LogGuid));
    LogMessage(sink, 0, "Log Version:      0x%08X", static_cast<unsigned>(header.LogVersion));
    LogMessage(sink, 0, "Log Length:       0x%08X", header.LogLength);
    LogMessage(sink, 0, "Log Offset:       0x%016I64X", header.LogOffset);
}

// A region table is valid when its signature and its checksum verify.
bool RegionTableValid(uint8_t* table) {
    uint32_t signature;
    std::memcpy(&signature, table, sizeof signature);
    return signature == kRegionTableSignature && VerifyRegionTableChecksum(table);
}

// The identifier and the current header (CurrentHeaderOffset), from the
// header area in `area`. With both copies damaged the file is refused for
// the damage of the copy that the sequence numbers alone would have chosen.
QvVhdxStatus ReadHeaders(QvVhdxDisk* disk, uint8_t* area, const QvVhdxOpenParams& params) {
    const QvVhdxLogSink* sink = &params.log_sink;
    bool dump = params.dump != 0;

    VHDX_FILE_IDENTIFIER identifier;
    std::memcpy(&identifier, area + kFileIdentifierOffset, sizeof identifier);
    if (std::memcmp(identifier.Signature, kFileSignature, 8) != 0 &&
        std::memcmp(identifier.Signature, kPluginFileSignature, 8) != 0)
        return Reported(sink, QV_CORRUPT(), "Invalid file signature");
    if (dump) {
        LogMessage(sink, 0, "====HEADER");
        DumpCreator(sink, identifier);
    }

    const uint32_t current_offset = CurrentHeaderOffset(area);
    VHDX_HEADER current;
    std::memcpy(&current, area + current_offset, sizeof current);
    if (current.Signature != kHeaderSignature) return Reported(sink, QV_CORRUPT(), "Invalid header signature");
    if (!VerifyHeaderChecksum(area + current_offset))
        return Reported(sink, QV_CORRUPT(), "Wrong header checksum");
    if (current.Version != kHeaderVersion)
        return ReportedFormat(sink, QV_NOT_SUPPORTED(),
                              "Header version %u is not supported (the VHDX format has version 1)",
                              static_cast<unsigned>(current.Version));
    if (dump) DumpHeader(sink, current);
    std::memcpy(&disk->header, &current, sizeof disk->header);
    disk->header_offset = current_offset;
    return StatusOk();
}

// The region table, from the header area in `area` (with a log that is
// applied in memory already laid over it). The second copy is used when it is
// valid, else the first; with both damaged the file is refused for the
// damage of the copy the checksums alone would have chosen.
QvVhdxStatus ReadRegionTable(QvVhdxDisk* disk, uint8_t* area, const QvVhdxOpenParams& params) {
    const QvVhdxLogSink* sink = &params.log_sink;
    bool dump = params.dump != 0;

    uint8_t* table = area + kRegionTable2Offset;
    if (!RegionTableValid(table)) {
        uint8_t* first = area + kRegionTable1Offset;
        if (RegionTableValid(first) || !VerifyRegionTableChecksum(table)) table = first;
        if (!VerifyRegionTableChecksum(table))
            return Reported(sink, QV_CORRUPT(), "Wrong region table checksum");
    }

    VHDX_REGION_TABLE_HEADER table_header;
    std::memcpy(&table_header, table, sizeof table_header);
    if (table_header.Signature != kRegionTableSignature)
        return Reported(sink, QV_CORRUPT(), "Invalid region table signature");
    if (table_header.EntryCount != kRegionTableEntryCount)
        return Reported(sink, QV_CORRUPT(), "Region table entries count is not 2");

    VHDX_REGION_TABLE_ENTRY bat, metadata;
    std::memcpy(&bat, table + kRegionTableEntriesOffset, sizeof bat);
    std::memcpy(&metadata, table + kRegionTableEntriesOffset + sizeof bat, sizeof metadata);
    if (!(metadata.Guid == kMetadataRegionGuid) && metadata.Guid == kBatRegionGuid) {
        std::swap(bat, metadata);
        if (dump) LogMessage(sink, 0, "Swapped VHDX_REGION_TABLE_HEADER pointers");
    }
    // Both regions are known to this reader, so their Required bits are not
    // looked at: other writers (qemu-img among them) leave them clear.
    if (!(metadata.Guid == kMetadataRegionGuid))
        return Reported(sink, QV_CORRUPT(), "Invalid metadata entry GUID");
    disk->metadata_offset = metadata.FileOffset;
    disk->metadata_length = metadata.Length;
    if (dump) {
        LogMessage(sink, 0, "Metadata Offset: 0x%016I64X (~%I64u MiB)", disk->metadata_offset,
                   disk->metadata_offset >> 20);
        LogMessage(sink, 0, "Metadata Length: 0x%08X (~%u MiB)", disk->metadata_length,
                   disk->metadata_length >> 20);
    }
    if (!(bat.Guid == kBatRegionGuid)) return Reported(sink, QV_CORRUPT(), "Invalid BAT entry GUID");
    disk->bat_offset = bat.FileOffset;
    disk->bat_length = bat.Length;
    if (dump) {
        LogMessage(sink, 0, "BAT Offset:      0x%016I64X (~%I64u MiB)", disk->bat_offset,
                   disk->bat_offset >> 20);
        LogMessage(sink, 0, "BAT Length:      0x%08X (~%u MiB)", disk->bat_length,
                   disk->bat_length >> 20);
    }
    return StatusOk();
}

// Steps from the file's open to the loaded block table, on a new handle.
QvVhdxStatus BuildDisk(OpenContext* context, const char* path, uint8_t* scratch) {
    QvVhdxDisk* disk = context->disk;
    const QvVhdxOpenParams& params = *context->params;
    const QvVhdxLogSink* sink = &params.log_sink;

    // A caller's storage arrives open.
    QvVhdxStatus status = disk->file != kInvalidHandle ? StatusOk() : OpenFile(disk, path, params);
    if (Failed(status)) return status;
    if (context->chain) {
        status = RefuseFileInChain(disk, context->chain);
        if (Failed(status)) return status;
    }
    ChooseBackEnds(disk, params);

    status = QueryFileSize(disk->file, &context->file_size);
    if (Failed(status)) return Reported(sink, status, "Cannot retrieve file size");
    // A file that ends off a 1 MiB boundary is what a cut inside the
    // extension for a new block leaves: the tail past the last boundary
    // holds nothing the table names (the table names a block only once its
    // data was durable), so it is ignored. Everything the file holds must
    // still lie inside it, and new blocks go behind the tail.
    if (context->file_size < kHeaderAreaSize)
        return Reported(sink, QV_CORRUPT(), "File size is unaligned or zero");
    disk->file_size = context->file_size;

    status = disk->read_fn(disk, scratch, 0, kHeaderAreaSize);
    if (Failed(status)) return Reported(sink, status, "Cannot read headers area");
    status = ReadHeaders(disk, scratch, params);
    if (Failed(status)) return status;

    // A log with updates pending is applied before anything else is read:
    // from here on every read of the file goes through it, and the header
    // area read before gets the same updates (the region tables may be
    // among them).
    LogRegion log;
    status = LoadLog(disk, sink, &log);
    if (Failed(status)) return status;
    context->file_size = disk->file_size;
    if (disk->log_overlay) ApplyLogOverlay(disk->log_overlay, scratch, 0, kHeaderAreaSize);

    status = ReadRegionTable(disk, scratch, params);
    if (Failed(status)) return status;
    if (params.dump) {
        status = DumpLog(disk, log, sink);
        if (Failed(status)) return status;
    }

    status = RunMetadataStage(context);
    if (Failed(status)) return status;

    // Sectors at least as large as the alignment keep every later transfer
    // aligned: the aligner is not needed. A caller's storage that asks for
    // alignment is promised aligned memory too, which the caller's buffers
    // need not be: the aligner stays.
    if (params.unbuffered && disk->logical_sector_size >= disk->aligner.alignment &&
        OsStorageAlignment(disk->file) == 0) {
        AlignerReleaseBuffer(&disk->aligner);
        disk->read_fn = ReadFileAt;
        disk->write_fn = WriteFileAt;
    }

    status = LoadBat(disk, sink);
    if (Failed(status)) return status;
    if (params.dump) {
        status = DumpBat(disk, sink);
        if (Failed(status)) return status;
    }
    // A read-write open leaves the log replayed into the file, or fails.
    status = ReplayLogIntoFile(disk);
    if (Failed(status)) return status;
    disk->file_size = (disk->file_size + kHeaderAreaSize - 1) / kHeaderAreaSize * kHeaderAreaSize;
    return StatusOk();
}

// Opens the disk at `path`, or, when `given` is a handle, the disk that the
// open handle holds (a caller's storage, owned from here on; `path` is its
// name). With `named`, the disk alone, without its parent, and what it names
// of its parent is told there.
QvVhdxStatus OpenDisk(const char* path, OsHandle given, const QvVhdxOpenParams* caller_params,
                      QvVhdxDisk** disk_out, const OpenChainLink* chain, NamedParent* named = nullptr) {
    FileHandle given_file(given);
    PageBuffer scratch(kScratchSize);
    OpenContext context;
    context.chain = chain;
    context.without_parent = named != nullptr;
    context.open_parent = OpenDiskInChain;
    context.open_parent_from = OpenDiskFrom;
    context.path = path;

    if (!caller_params || caller_params->size < 15)
        return Reported(nullptr, QV_INVALID(), "Invalid open disk parameters");
    // The open works on a 32-byte copy; a record shorter than 32 bytes has no
    // log sink.
    QvVhdxOpenParams params;
    std::memset(&params, 0, sizeof params);
    std::memcpy(&params, caller_params, caller_params->size >= sizeof params ? sizeof params : 15);
    // A storage that wants aligned transfers gets them through the aligner.
    if (OsStorageAlignment(given) > 1) params.unbuffered = 1;
    context.params = &params;
    const QvVhdxLogSink* sink = &params.log_sink;

    if (!path || !*path) return Reported(sink, QV_INVALID(), "Disk path is empty");
    if (!disk_out) return Reported(sink, QV_INVALID(), "Invalid context memory location");
    // The arguments are taken: from here on a failure leaves *disk_out null,
    // and only the finished handle is handed over.
    *disk_out = nullptr;
    if (!scratch.get()) return QV_NO_MEMORY();

    DiskOwner disk(AllocateDisk());
    if (!disk) return QV_NO_MEMORY();
    disk->read_only = params.read_only;
    disk->log_sink = params.log_sink;
    context.disk = disk.get();
    disk->file = given_file.release();
    if (!KeepDiskPath(disk.get(), path)) return QV_NO_MEMORY();

    // On failure the owner releases the half-built handle.
    QvVhdxStatus status = BuildDisk(&context, path, scratch.get());
    if (Failed(status)) return status;
    if (named) {
        named->has_parent = context.has_parent;
        named->linkage = context.parent_linkage;
        named->linkage2 = context.parent_linkage2;
    }
    *disk_out = disk.release();
    return StatusOk();
}

}  // namespace

QvVhdxStatus OpenDiskInChain(const char* path, const QvVhdxOpenParams* params,
                             QvVhdxDisk** disk, const OpenChainLink* chain) {
    return OpenDisk(path, kInvalidHandle, params, disk, chain);
}

QvVhdxStatus OpenDiskFrom(OsHandle file, const char* name, const QvVhdxOpenParams* params,
                          QvVhdxDisk** disk, const OpenChainLink* chain) {
    return OpenDisk(name, file, params, disk, chain);
}

QvVhdxStatus OpenDiskWithoutParent(const char* path, const QvVhdxOpenParams* params,
                                   QvVhdxDisk** disk, NamedParent* named) {
    return OpenDisk(path, kInvalidHandle, params, disk, nullptr, named);
}

int64_t ProbeStorageAlignment(OsHandle file) {
    PageBuffer memory(2 * kProbeLargest);
    if (!memory.get()) return -1;
    // A read at offset n, of n bytes, into memory at offset n is aligned to n
    // in all three respects: the first size that succeeds is the alignment.
    for (uint32_t n = 512; n <= kProbeLargest; n *= 2) {
        uint32_t done = 0;
        if (OsReadAt(file, memory.get() + n, n, n, &done)) return n;
    }
    return -1;
}

}  // namespace qv

QvVhdxStatus QvVhdxOpen(const char* path, const QvVhdxOpenParams* params, QvVhdxDisk** disk) {
    return qv::OpenDisk(path, qv::kInvalidHandle, params, disk, nullptr);
}

QvVhdxStatus QvVhdxOpenStorage(const QvVhdxStorage* storage, const char* name,
                               const QvVhdxOpenParams* params, QvVhdxDisk** disk) {
    using namespace qv;
    OsHandle file = kInvalidHandle;
    if (!params || params->size < 15) {
        // The storage is owned from the call on: it is closed here too.
        if (!Failed(OsAdoptStorage(storage, OsOpenMode::kReadUnlocked, &file))) OsCloseFile(file);
        return Reported(nullptr, QV_INVALID(), "Invalid open disk parameters");
    }
    QvVhdxOpenParams copy;
    std::memset(&copy, 0, sizeof copy);
    std::memcpy(&copy, params, params->size >= sizeof copy ? sizeof copy : 15);
    const OsOpenMode mode = OpenModeOf(copy);
    QvVhdxStatus status = OsAdoptStorage(storage, mode, &file);
    if (Failed(status)) return Reported(&copy.log_sink, status, OpenFailureMessage(copy));
    WarnWithoutLocks(&copy.log_sink, mode);
    return OpenDisk(name && *name ? name : "storage", file, params, disk, nullptr);
}
