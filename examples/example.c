/* A host program of the qvvhdx C interface: creates a dynamic disk, opens
 * it, writes a sector, reads it back, closes it, and shows the messages the
 * library sends to a QvVhdxLogSink.
 *
 *     qvvhdx_example [DISK]        (default: example.vhdx)
 */
#include <stdio.h>
#include <string.h>

#include "qvvhdx.h"

/* Level 0 is information, 1 a warning, 2 an error. */
static void PrintMessage(void* context, uint32_t level, const char* text) {
    static const char* const names[] = {"info", "warning", "error"};
    fprintf(stderr, "%s: [%s] %s\n", (const char*)context, level <= 2 ? names[level] : "?", text);
}

static int Failed(const char* what, QvVhdxStatus status) {
    fprintf(stderr, "%s failed with status %d\n", what, (int)status.code);
    return 1;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "example.vhdx";
    QvVhdxLogSink sink = {PrintMessage, "qvvhdx_example"};

    QvVhdxCreateParams create;
    memset(&create, 0, sizeof create);
    create.size = sizeof create;
    create.disk_type = QVVHDX_DISK_DYNAMIC;
    create.virtual_disk_size = 64u << 20; /* 64 MiB */
    create.block_size = 1u << 20;
    create.logical_sector_size = 512;
    create.physical_sector_size = 4096;
    create.log_sink = sink;
    QvVhdxStatus status = QvVhdxCreate(path, &create);
    if (status.code != QVVHDX_OK) return Failed("QvVhdxCreate", status);

    QvVhdxOpenParams open;
    memset(&open, 0, sizeof open);
    open.size = sizeof open;
    open.log_sink = sink; /* read_only 0: open for writing */
    QvVhdxDisk* disk = NULL;
    status = QvVhdxOpen(path, &open, &disk);
    if (status.code != QVVHDX_OK) return Failed("QvVhdxOpen", status);

    QvVhdxSizes sizes;
    status = QvVhdxGetSize(disk, &sizes);
    if (status.code != QVVHDX_OK) return QvVhdxClose(disk), Failed("QvVhdxGetSize", status);
    printf("%s: %llu sectors of %llu bytes\n", path, (unsigned long long)sizes.sector_count,
           (unsigned long long)sizes.sector_size);

    /* Transfers are whole sectors. */
    char sector[512] = "Hello from qvvhdx";
    char back[512];
    status = QvVhdxWrite(disk, sector, 1u << 20, sizeof sector);
    if (status.code == QVVHDX_OK) status = QvVhdxRead(disk, back, 1u << 20, sizeof back);
    if (status.code != QVVHDX_OK) return QvVhdxClose(disk), Failed("QvVhdxWrite/Read", status);
    if (memcmp(sector, back, sizeof back) != 0) return QvVhdxClose(disk), 1;
    printf("read back at 1 MiB: \"%s\"\n", back);

    status = QvVhdxFlush(disk);
    QvVhdxClose(disk);
    if (status.code != QVVHDX_OK) return Failed("QvVhdxFlush", status);

    /* A failure arrives twice: as the status, and as error lines in the sink. */
    status = QvVhdxOpen("no-such-disk.vhdx", &open, &disk);
    printf("opening a missing disk gives status %d (module %s, line %u)\n", (int)status.code,
           status.file, (unsigned)status.line);
    return status.code == QVVHDX_E_NOT_FOUND ? 0 : 1;
}
