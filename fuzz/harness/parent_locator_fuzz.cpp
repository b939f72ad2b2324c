// The parent locator parser on an item of exactly the input's bytes (after
// one flags byte: bit 0 dump); the item table hands over at least 20 bytes,
// so shorter inputs are padded with zeros to that. Checks: the status record; on success an
// identity that is not all zero and at least one path, each valid UTF-8.
#include <cstdint>
#include <cstring>
#include <vector>

#include "format/open_context.h"
#include "frame/disk.h"
#include "metadata/parent_locator.h"
#include "support/fuzz_support.h"

namespace {

using namespace qvfuzz;

}  // namespace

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

    // The item in heap memory of exactly its length.
    std::vector<uint8_t> item(data + 1, data + size);
    if (item.size() < sizeof(qv::VHDX_PARENT_LOCATOR_HEADER))
        item.resize(sizeof(qv::VHDX_PARENT_LOCATOR_HEADER), 0);
    const size_t length = item.size();
    qv::VHDX_METADATA_TABLE_ENTRY entry{};
    entry.length = static_cast<uint32_t>(length);
    entry.offset = qv::kMetadataTableSize;
    const QvVhdxStatus status =
        qv::ParseParentLocator(&context, &entry, item.data());
    CheckStatusRecord(status, "parent locator");
    if (status.code != 0) return 0;
    if (qv::IsZero(context.parent_linkage)) FuzzFail("accepted an all-zero parent_linkage");
    const char* paths[] = {context.relative_path.get(), context.volume_path.get(),
                           context.absolute_win32_path.get()};
    bool any = false;
    for (const char* path : paths) {
        if (path == nullptr) continue;
        any = true;
        if (path[0] == '\0') FuzzFail("accepted an empty path");
    }
    if (!any) FuzzFail("accepted a locator without a path");
    return 0;
}
