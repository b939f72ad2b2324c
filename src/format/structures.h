// The VHDX header area as it lies in the file: the file identifier, the two
// headers and the two region tables, their constants, and the checksum rule
// shared by headers, region tables and log entries.
//
// All integers in the file are little-endian, and so must the host be: the
// records are plain bytes, read and written by memcpy or by placing them over
// (page-aligned) buffers. Every size and field offset is pinned below, so a
// record never holds padding. GUIDs keep the Windows layout (qv::Guid) and
// are compared as 16 raw bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "frame/disk.h"
#include "qvos_win/text.h"

namespace qv {

static_assert(std::endian::native == std::endian::little,
              "the on-disk records are used in host byte order");

// ---- header area ------------------------------------------------------------
// Offsets from the start of the file, which are also offsets into the 1 MiB
// buffer that holds the whole area. Each header copy has a 64 KiB slot of
// which its first 4 KiB are the header.

inline constexpr uint32_t kHeaderAreaSize = 0x100000;
inline constexpr uint32_t kFileIdentifierOffset = 0;
inline constexpr uint32_t kHeader1Offset = 0x10000;
inline constexpr uint32_t kHeader2Offset = 0x20000;
inline constexpr uint32_t kRegionTable1Offset = 0x30000;
inline constexpr uint32_t kRegionTable2Offset = 0x40000;

inline constexpr uint32_t kFileIdentifierSize = 0x10000;
inline constexpr uint32_t kHeaderSize = 4096;
inline constexpr uint32_t kRegionTableSize = 0x10000;

// The leading fields of a header, which the disk handle keeps.
inline constexpr uint32_t kHeaderFieldsSize = 80;

// ---- signatures -------------------------------------------------------------

// File identifier signatures, eight ASCII bytes without a terminator:
// standard disks, and disks created with plugin metadata.
inline constexpr char kFileSignature[8] = {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'};
inline constexpr char kPluginFileSignature[8] = {'v', 'h', 'd', 'x', '.', 'k', 'e', 'l'};

// "head" and "regi" as the u32 fields hold them.
inline constexpr uint32_t kHeaderSignature = 0x64616568u;
inline constexpr uint32_t kRegionTableSignature = 0x69676572u;

// Name of the creating software in the identifier of new files.
inline constexpr char16_t kCreatorName[] = u"Marrowfield 1.0";

// ---- regions ----------------------------------------------------------------

// 8B7CA206-4790-4B9A-B8FE-575F050F886E
inline constexpr Guid kMetadataRegionGuid = {{0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                              0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E}};
// 2DC27766-F623-4200-9D64-115E9BFD4A08
inline constexpr Guid kBatRegionGuid = {{0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42, 0x9D,
                                         0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08}};

// A region table lists exactly this many entries, the first right after its
// header.
inline constexpr uint32_t kRegionTableEntryCount = 2;
inline constexpr uint32_t kRegionTableEntriesOffset = 16;

// Bit 0 of Required; the other bits mean nothing to the library.
inline constexpr uint32_t kRegionRequired = 1;

// ---- records ----------------------------------------------------------------

// At file offset 0. Creator ends at its first zero unit or at the end of the
// field.
struct VHDX_FILE_IDENTIFIER {
    char Signature[8];
    char16_t Creator[256];
    uint8_t reserved[kFileIdentifierSize - 520];
};

// Two copies; of those whose signature and checksum verify, the one with the
// larger SequenceNumber is current. Checksum covers all 4096 bytes, reserved
// ones included.
struct VHDX_HEADER {
    uint32_t Signature;
    uint32_t Checksum;
    uint64_t SequenceNumber;
    Guid FileWriteGuid;
    Guid DataWriteGuid;
    Guid LogGuid;  // all zero: nothing to replay
    uint16_t LogVersion;
    uint16_t Version;
    uint32_t LogLength;
    uint64_t LogOffset;
    uint8_t reserved[kHeaderSize - kHeaderFieldsSize];
};

// The handle keeps the leading fields of its current header as a DiskHeader
// and copies them to and from this record byte for byte: the two layouts
// must agree field by field.
#define QV_SAME_FIELD(field) \
    static_assert(offsetof(VHDX_HEADER, field) == offsetof(DiskHeader, field), #field)
QV_SAME_FIELD(Signature);
QV_SAME_FIELD(Checksum);
QV_SAME_FIELD(SequenceNumber);
QV_SAME_FIELD(FileWriteGuid);
QV_SAME_FIELD(DataWriteGuid);
QV_SAME_FIELD(LogGuid);
QV_SAME_FIELD(LogVersion);
QV_SAME_FIELD(Version);
QV_SAME_FIELD(LogLength);
QV_SAME_FIELD(LogOffset);
#undef QV_SAME_FIELD
static_assert(sizeof(DiskHeader) == kHeaderFieldsSize);

// Start of a 64 KiB region table; Checksum covers the whole 64 KiB.
struct VHDX_REGION_TABLE_HEADER {
    uint32_t Signature;
    uint32_t Checksum;
    uint32_t EntryCount;
    uint32_t reserved;
};

struct VHDX_REGION_TABLE_ENTRY {
    ::qv::Guid Guid;  // kind of region
    uint64_t FileOffset;
    uint32_t Length;
    uint32_t Required;  // kRegionRequired
};

#define QV_PIN(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " at " #offset)

static_assert(std::is_standard_layout_v<Guid> && sizeof(Guid) == 16 && alignof(Guid) == 1);

static_assert(std::is_standard_layout_v<VHDX_FILE_IDENTIFIER> &&
              std::is_trivially_copyable_v<VHDX_FILE_IDENTIFIER>);
static_assert(sizeof(VHDX_FILE_IDENTIFIER) == kFileIdentifierSize);
QV_PIN(VHDX_FILE_IDENTIFIER, Signature, 0);
QV_PIN(VHDX_FILE_IDENTIFIER, Creator, 8);
QV_PIN(VHDX_FILE_IDENTIFIER, reserved, 520);

static_assert(std::is_standard_layout_v<VHDX_HEADER> && std::is_trivially_copyable_v<VHDX_HEADER>);
static_assert(sizeof(VHDX_HEADER) == kHeaderSize);
QV_PIN(VHDX_HEADER, Signature, 0);
QV_PIN(VHDX_HEADER, Checksum, 4);
QV_PIN(VHDX_HEADER, SequenceNumber, 8);
QV_PIN(VHDX_HEADER, FileWriteGuid, 16);
QV_PIN(VHDX_HEADER, DataWriteGuid, 32);
QV_PIN(VHDX_HEADER, LogGuid, 48);
QV_PIN(VHDX_HEADER, LogVersion, 64);
QV_PIN(VHDX_HEADER, Version, 66);
QV_PIN(VHDX_HEADER, LogLength, 68);
QV_PIN(VHDX_HEADER, LogOffset, 72);
QV_PIN(VHDX_HEADER, reserved, kHeaderFieldsSize);

static_assert(std::is_standard_layout_v<VHDX_REGION_TABLE_HEADER> &&
              std::is_trivially_copyable_v<VHDX_REGION_TABLE_HEADER>);
static_assert(sizeof(VHDX_REGION_TABLE_HEADER) == kRegionTableEntriesOffset);
QV_PIN(VHDX_REGION_TABLE_HEADER, Signature, 0);
QV_PIN(VHDX_REGION_TABLE_HEADER, Checksum, 4);
QV_PIN(VHDX_REGION_TABLE_HEADER, EntryCount, 8);
QV_PIN(VHDX_REGION_TABLE_HEADER, reserved, 12);

static_assert(std::is_standard_layout_v<VHDX_REGION_TABLE_ENTRY> &&
              std::is_trivially_copyable_v<VHDX_REGION_TABLE_ENTRY>);
static_assert(sizeof(VHDX_REGION_TABLE_ENTRY) == 32);
QV_PIN(VHDX_REGION_TABLE_ENTRY, Guid, 0);
QV_PIN(VHDX_REGION_TABLE_ENTRY, FileOffset, 16);
QV_PIN(VHDX_REGION_TABLE_ENTRY, Length, 24);
QV_PIN(VHDX_REGION_TABLE_ENTRY, Required, 28);

#undef QV_PIN

// The slots of the header area hold their records whole, and every record's
// alignment divides its slot's offset, so records may be placed over a
// page-aligned copy of the area.
static_assert(kHeader1Offset - kFileIdentifierOffset >= kFileIdentifierSize);
static_assert(kRegionTable1Offset - kHeader2Offset >= kHeaderSize);
static_assert(kRegionTable2Offset - kRegionTable1Offset >= kRegionTableSize);
static_assert(kRegionTable2Offset + kRegionTableSize <= kHeaderAreaSize);
static_assert(kHeader1Offset % alignof(VHDX_HEADER) == 0 &&
              kRegionTable1Offset % alignof(VHDX_REGION_TABLE_ENTRY) == 0);

static_assert(kHeaderSignature == ('h' | 'e' << 8 | 'a' << 16 | 'd' << 24));
static_assert(kRegionTableSignature == ('r' | 'e' << 8 | 'g' << 16 | 'i' << 24));

// ---- checksums --------------------------------------------------------------
// Headers, region tables and log entries keep their u32 Checksum at offset 4:
// the CRC-32C of the structure's bytes with that field zero. The structure is
// changed only in its Checksum field.

inline constexpr uint32_t kChecksumOffset = 4;

// Stores the checksum of the length bytes in the field at checksum_offset.
// Does nothing when the field does not lie within the length bytes.
void WriteChecksum(uint8_t* structure, uint32_t length,
                   uint32_t checksum_offset = kChecksumOffset);

// True when the field at checksum_offset holds the checksum of the length
// bytes. The field is zero while the checksum is computed and holds its
// stored value again when the call returns, whatever the outcome; the buffer
// must not be read concurrently meanwhile. False when the field does not lie
// within the length bytes.
bool VerifyChecksum(uint8_t* structure, uint32_t length,
                    uint32_t checksum_offset = kChecksumOffset);

// A header: kHeaderSize bytes.
inline void WriteHeaderChecksum(uint8_t* header) { WriteChecksum(header, kHeaderSize); }
inline bool VerifyHeaderChecksum(uint8_t* header) { return VerifyChecksum(header, kHeaderSize); }

// A region table: kRegionTableSize bytes.
inline void WriteRegionTableChecksum(uint8_t* table) { WriteChecksum(table, kRegionTableSize); }
inline bool VerifyRegionTableChecksum(uint8_t* table) {
    return VerifyChecksum(table, kRegionTableSize);
}

}  // namespace qv
