// The plugin item handler on an item of exactly the input's bytes (after one
// flags byte: bit 0 dump, bit 1 make cbTotalMetaData agree with the length,
// so that the volume records are listed). The item table never hands over
// fewer than 248 bytes; shorter inputs are padded to that.
#include <cstdint>
#include <cstring>
#include <vector>

#include "format/open_context.h"
#include "frame/disk.h"
#include "metadata/plugin_item.h"
#include "support/fuzz_support.h"

using namespace qvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    params.dump = data[0] & 1;
    params.log_sink = CheckingSink();

    qv::DiskOwner disk(qv::AllocateDisk());
    if (!disk) FuzzFail("no handle record");
    disk->log_sink = params.log_sink;
    qv::OpenContext context;
    context.disk = disk.get();
    context.params = &params;

    std::vector<uint8_t> item(data + 1, data + size);
    if (item.size() < qv::kPluginItemMinLength) item.resize(qv::kPluginItemMinLength, 0);
    const uint32_t length = static_cast<uint32_t>(item.size());
    if (data[0] & 2) std::memcpy(item.data() + qv::kPluginTotalMetaDataOffset, &length, 4);
    qv::VHDX_METADATA_TABLE_ENTRY entry{};
    entry.length = length;
    entry.offset = qv::kMetadataTableSize;
    const QvVhdxStatus status = qv::ParsePluginItem(&context, &entry, item.data());
    CheckStatusRecord(status, "plugin item");
    uint32_t total;
    std::memcpy(&total, item.data() + qv::kPluginTotalMetaDataOffset, 4);
    if ((status.code == 0) != (total == length))
        FuzzFail("plugin item of %u bytes, cbTotalMetaData %u: status %d", length, total,
                 status.code);
    return 0;
}
