/*
 * Turns a described log entry into bytes, puts those bytes into the log ring of a composed file,
 * and works out the image a replay should leave. ComposeLogEntry produces whole 4096-byte sectors,
 * and PlaceLogEntry relies on that when it cuts them into one patch per sector. ApplyLogEntry
 * starts from the same description rather than from the bytes, so the expected image does not
 * depend on the encoding.
 */
#include "support/log_builder.h"

#include <cstring>

#include "format/crc32c.h"

namespace qvtest {
namespace {

constexpr uint32_t kSector = 4096;

// memcpy allows any alignment but keeps the host's byte order, so the little-endian fields come
// out right only on a little-endian host.
void Store32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }
void Store64(uint8_t* at, uint64_t value) { std::memcpy(at, &value, sizeof value); }

}  // namespace

std::vector<uint8_t> ComposeLogEntry(const LogEntryBytes& entry) {
    // Rounds up to whole sectors: 126 updates fill one exactly (64 + 32 * 126 = 4096), and 127
    // need two.
    const uint64_t descriptor_sectors = (64 + 32 * entry.updates.size() + kSector - 1) / kSector;
    uint64_t data_sectors = 0;
    for (const LogUpdate& update : entry.updates)
        if (!update.zero) ++data_sectors;
    std::vector<uint8_t> bytes((descriptor_sectors + data_sectors) * kSector, 0);
    uint8_t* header = bytes.data();
    std::memcpy(header, "loge", 4);
    Store32(header + 8, static_cast<uint32_t>(bytes.size()));
    Store32(header + 12, entry.tail);
    Store64(header + 16, entry.sequence);
    Store32(header + 24, static_cast<uint32_t>(entry.updates.size()));
    std::memcpy(header + 32, entry.log_guid.bytes, 16);
    Store64(header + 48, entry.flushed_file_offset);
    Store64(header + 56, entry.last_file_offset);

    // Moves on only after a data update, since a zero update has a descriptor but no sector here.
    uint8_t* data_sector = bytes.data() + descriptor_sectors * kSector;
    for (size_t i = 0; i < entry.updates.size(); ++i) {
        const LogUpdate& update = entry.updates[i];
        uint8_t* descriptor = bytes.data() + 64 + 32 * i;
        Store64(descriptor + 16, update.file_offset);
        Store64(descriptor + 24, entry.sequence);
        if (update.zero) {
            std::memcpy(descriptor, "zero", 4);
            Store64(descriptor + 8, update.zero_length);
            continue;
        }
        // Bytes 0-7 and 4092-4095 of the update travel in the descriptor.
        std::memcpy(descriptor, "desc", 4);
        std::memcpy(descriptor + 4, update.data.data() + 4092, 4);
        std::memcpy(descriptor + 8, update.data.data(), 8);
        std::memcpy(data_sector, "data", 4);
        // The sequence is split around the payload, high half in front and low half at the end: 10
        // gives 0 here and 10 at byte 4092.
        Store32(data_sector + 4, static_cast<uint32_t>(entry.sequence >> 32));
        std::memcpy(data_sector + 8, update.data.data() + 8, 4084);
        Store32(data_sector + 4092, static_cast<uint32_t>(entry.sequence));
        data_sector += kSector;
    }
    // Comes last because it covers every byte, with its own field still zero from the vector's
    // fill.
    uint32_t checksum = qv::Crc32c(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The complement differs from the right value in every bit, so the entry cannot pass by
    // chance.
    if (entry.damage_checksum) checksum = ~checksum;
    Store32(header + 4, checksum);
    return bytes;
}

void PlaceLogEntry(VhdxBuilder* builder, uint32_t ring_offset, const std::vector<uint8_t>& entry) {
    const uint64_t log_offset = builder->layout().log_offset;
    const uint32_t log_length = builder->layout().log_length;
    for (size_t at = 0; at < entry.size(); at += kSector) {
        // With a 1 MiB log and ring offset 1044480, the first sector takes the last place and the
        // second wraps to 0.
        const uint64_t place = (uint64_t{ring_offset} + at) % log_length;
        builder->patches().push_back(
            {log_offset + place,
             std::vector<uint8_t>(entry.begin() + static_cast<std::ptrdiff_t>(at),
                                  entry.begin() + static_cast<std::ptrdiff_t>(at + kSector))});
    }
}

// Updates run in order, so a later one wins where two overlap.
void ApplyLogEntry(std::vector<uint8_t>* image, const LogEntryBytes& entry) {
    auto grow = [image](uint64_t size) {
        if (image->size() < size) image->resize(size, 0);
    };
    for (const LogUpdate& update : entry.updates) {
        const uint64_t length = update.zero ? update.zero_length : kSector;
        // Growing comes before data() is read, because a resize may move the buffer.
        grow(update.file_offset + length);
        if (update.zero)
            std::memset(image->data() + update.file_offset, 0, length);
        else
            std::memcpy(image->data() + update.file_offset, update.data.data(), kSector);
    }
    grow(entry.last_file_offset);
}

}  // namespace qvtest
