/*
 * Builds a header copy in memory and judges copies read back. The checksum goes in last, over the
 * finished bytes, and the choice between two copies looks at validity before sequence numbers.
 */
#include "format/header_record.h"

#include <cstring>

#include "format/structures.h"

namespace qv {

void EncodeHeader(uint8_t* copy, const DiskHeader& fields, uint64_t sequence_number) {
    std::memset(copy, 0, kHeaderSize);
    DiskHeader header = fields;
    header.Signature = kHeaderSignature;
    header.Checksum = 0;
    header.SequenceNumber = sequence_number;
    std::memcpy(copy, &header, sizeof header);
    WriteHeaderChecksum(copy);
}

bool HeaderCopyValid(uint8_t* copy) {
    uint32_t signature;
    std::memcpy(&signature, copy, sizeof signature);
    return signature == kHeaderSignature && VerifyHeaderChecksum(copy);
}

uint32_t CurrentHeaderOffset(uint8_t* area) {
    DiskHeader first, second;
    std::memcpy(&first, area + kHeader1Offset, sizeof first);
    std::memcpy(&second, area + kHeader2Offset, sizeof second);
    const bool first_valid = HeaderCopyValid(area + kHeader1Offset);
    const bool second_valid = HeaderCopyValid(area + kHeader2Offset);
    // A lone valid copy wins whatever its number: if the first is sound at 7 and the second
    // damaged at 9, the first is current.
    if (first_valid != second_valid) return first_valid ? kHeader1Offset : kHeader2Offset;
    return first.SequenceNumber > second.SequenceNumber ? kHeader1Offset : kHeader2Offset;
}

}  // namespace qv
