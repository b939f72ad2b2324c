/* A host program of the qvvhdx C interface.
 *
 * The library's foundation is in place: status records and messages, text
 * and GUID conversion, CRC-32C and the header structures, file operations,
 * the aligner and the OS layer on Linux and Windows. The exported disk
 * functions arrive next; until then this program shows the interface it
 * will call. */
#include <stdio.h>

#include "qvvhdx.h"

int main(void) {
    printf("qvvhdx: the C interface is declared in qvvhdx.h\n");
    printf("  QvVhdxStatus       %u bytes\n", (unsigned)sizeof(QvVhdxStatus));
    printf("  QvVhdxOpenParams   %u bytes\n", (unsigned)sizeof(QvVhdxOpenParams));
    printf("  QvVhdxCreateParams %u bytes\n", (unsigned)sizeof(QvVhdxCreateParams));
    printf("  QvVhdxSizes        %u bytes\n", (unsigned)sizeof(QvVhdxSizes));
    printf("Built so far: status records and messages, UTF-8/UTF-16 and GUID text,\n"
           "CRC-32C and the VHDX header structures, file operations, the aligner for\n"
           "unbuffered I/O, and the OS layer for Linux and Windows.\n"
           "Opening, reading, writing and creating disks come with the next releases.\n");
    return 0;
}
