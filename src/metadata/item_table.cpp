/*
 * Maps the GUID of a metadata table entry to the row that says how to check and parse it.
 * LoadMetadata looks the entry up with FindMetadataItem, holds its length against the row's
 * minimum and then runs the row's handler. The GUID constants keep the file's byte order, the
 * first three fields little-endian (caa16737 is stored as 37 67 A1 CA), so they compare directly
 * with bytes read from the file.
 */
#include "metadata/item_table.h"

#include "metadata/parent_locator.h"
#include "metadata/plugin_item.h"
#include "metadata/standard_items.h"

namespace qv {

// caa16737-fa36-4d43-b3b6-33f0aa44e76b
const Guid kFileParametersGuid = {{0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D, 0xB3, 0xB6,
                                   0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B}};
// 2fa54224-cd1b-4876-b211-5dbed83bf4b8
const Guid kVirtualDiskSizeGuid = {{0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48, 0xB2, 0x11,
                                    0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8}};
// beca12ab-b2e6-4523-93ef-c309e000c746
const Guid kVirtualDiskIdGuid = {{0xAB, 0x12, 0xCA, 0xBE, 0xE6, 0xB2, 0x23, 0x45, 0x93, 0xEF,
                                  0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46}};
// 8141bf1d-a96f-4709-ba47-f233a8faab5f
const Guid kLogicalSectorSizeGuid = {{0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47, 0xBA, 0x47,
                                      0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F}};
// cda348c7-445d-4471-9cc9-e9885251c556
const Guid kPhysicalSectorSizeGuid = {{0xC7, 0x48, 0xA3, 0xCD, 0x5D, 0x44, 0x71, 0x44, 0x9C, 0xC9,
                                       0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56}};
// a8d35f2d-b30b-454d-abf7-d3d84834ab0c
const Guid kParentLocatorGuid = {{0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45, 0xAB, 0xF7,
                                  0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C}};
// e5f25862-2333-4bfd-99e7-4be0541eaf16
const Guid kPluginItemGuid = {{0x62, 0x58, 0xF2, 0xE5, 0x33, 0x23, 0xFD, 0x4B, 0x99, 0xE7, 0x4B,
                               0xE0, 0x54, 0x1E, 0xAF, 0x16}};

// Rows must stand in the order of MetadataItemRow: LoadMetadata tests its seen flags by those
// names, and two swapped rows would still compile. The lengths are lower bounds, so longer items
// reach their handler too.
const MetadataItemDescriptor kMetadataItems[kMetadataItemRowCount] = {
    {&kFileParametersGuid, 8, ParseFileParameters, "file_parameters"},
    {&kVirtualDiskSizeGuid, 8, ParseVirtualDiskSize, "virtual_disk_size"},
    {&kVirtualDiskIdGuid, 16, ParseVirtualDiskId, "virtual_disk_id"},
    {&kLogicalSectorSizeGuid, 4, ParseLogicalSectorSize, "logical_sector_size"},
    {&kPhysicalSectorSizeGuid, 4, ParsePhysicalSectorSize, "physical_sector_size"},
    {&kParentLocatorGuid, 20, ParseParentLocator, "parent_locator"},
    {&kPluginItemGuid, kPluginItemMinLength, ParsePluginItem, "kel_plugin"},
};

size_t FindMetadataItem(const Guid& item_id) {
    for (size_t row = 0; row < kMetadataItemRowCount; ++row)
        if (*kMetadataItems[row].item_id == item_id) return row;
    // One past the last row, so a caller must test for it before indexing kMetadataItems.
    // LoadMetadata then skips the entry, or fails if it is marked required.
    return kMetadataItemRowCount;
}

}  // namespace qv
