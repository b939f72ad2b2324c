/* The exported header compiled as strict C99: its layout checks run here too,
 * and the C view of each record's size is handed to the C++ tests. */
#include <string.h>

#include "qvvhdx.h"

size_t QvAbiCSize(int record);

/* The version query works in the preprocessor, where programs use it. */
#if !QVVHDX_VERSION_AT_LEAST(QVVHDX_VERSION_MAJOR, QVVHDX_VERSION_MINOR, QVVHDX_VERSION_PATCH)
#error "QVVHDX_VERSION_AT_LEAST refuses the header's own version"
#endif
#if QVVHDX_VERSION_AT_LEAST(QVVHDX_VERSION_MAJOR, QVVHDX_VERSION_MINOR, QVVHDX_VERSION_PATCH + 1) || \
    QVVHDX_VERSION_AT_LEAST(QVVHDX_VERSION_MAJOR + 1, 0, 0)
#error "QVVHDX_VERSION_AT_LEAST accepts a later version"
#endif

size_t QvAbiCSize(int record) {
    switch (record) {
    case 0: return sizeof(QvVhdxStatus);
    case 1: return sizeof(QvVhdxLogSink);
    case 2: return sizeof(QvVhdxOpenParams);
    case 3: return sizeof(QvVhdxCreateParams);
    case 4: return sizeof(QvVhdxSizes);
    case 5: return sizeof(QvVhdxInfo);
    case 6: return sizeof(QvVhdxExtent);
    case 7: return sizeof(QvVhdxExtentList);
    case 8: return sizeof(QvVhdxCompactParams);
    default: return 0;
    }
}

/* The description, extents and discard calls as a C caller uses them: the
 * path length of level `level`, the data runs of the whole disk (continued
 * through next_offset with room for two runs at a time), then a trim of the
 * first block. Returns -1 when a call fails. */
long QvAbiCWalk(QvVhdxDisk* disk, unsigned level, unsigned long* path_length, int trim);

long QvAbiCWalk(QvVhdxDisk* disk, unsigned level, unsigned long* path_length, int trim) {
    QvVhdxInfo info;
    QvVhdxExtent runs[2];
    QvVhdxExtentList list;
    QvVhdxStatus status;
    uint64_t at;
    uint64_t size;
    long data_runs = 0;
    uint32_t i;

    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.level = level;
    status = QvVhdxGetInfo(disk, &info);
    if (status.code != QVVHDX_OK) return -1;
    *path_length = (unsigned long)info.path_length;
    if (level != 0) return 0;

    size = info.virtual_disk_size;
    memset(&list, 0, sizeof list);
    list.size = sizeof list;
    list.extents = runs;
    list.capacity = 2;
    for (at = 0; at < size; at = list.next_offset) {
        status = QvVhdxGetExtents(disk, at, size - at, &list);
        if (status.code != QVVHDX_OK) return -1;
        for (i = 0; i < list.count; ++i)
            if (runs[i].source == QVVHDX_EXTENT_DATA) ++data_runs;
    }
    if (trim) {
        status = QvVhdxTrim(disk, 0, info.block_size);
        if (status.code != QVVHDX_OK) return -1;
    }
    return data_runs;
}
