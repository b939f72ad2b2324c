/* The exported header compiled as strict C99: its layout checks run here too,
 * and the C view of each record's size is handed to the C++ tests. */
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
    default: return 0;
    }
}
