/* update_firmware: writes a firmware image into a Corvid probe's flash, showing the progress.
 *
 *   update_firmware.exe IMAGE [PROBE]    PROBE: the position of an attached probe (default 0)
 *                                        or ZQ_PORT_COM(n) as a number (49159 for COM7)
 *
 * Not undoable: a failure leaves the firmware area erased or partly written. IMAGE is a UTF-8
 * path (CVIO_FirmwareUpdate reads it so): on Windows this program takes its arguments from the
 * wide command line (wmain) and hands the path on in UTF-8, so that a name outside the ANSI
 * code page arrives whole; elsewhere the argument already is UTF-8.
 */
#include <stdio.h>
#include <stdlib.h>

#include "corvidu_io.h"

#ifdef _WIN32
#include <windows.h>
#endif

/* Declared CORVIDU_IO_CALL, as every callback of the library must be. */
static void CORVIDU_IO_CALL show_progress(void* context, int32_t phase, uint32_t done,
                                          uint32_t total) {
    static const char* const names[] = {"erase", "program", "verify", "download", "done"};
    (void)context;
    if (phase < 0 || phase > CVIO_PHASE_DONE) return;
    printf("\r%-8s %10u / %u", names[phase], (unsigned)done, (unsigned)total);
    if (phase == CVIO_PHASE_DONE) printf("\n");
    fflush(stdout);
}

static int update_firmware(const char* image, uint32_t probe) {
    ZQ_Link link = NULL;
    CVIO_Failure failure;
    int32_t rc;

    if (ZQ55xx_Open(probe, &link, NULL, 0) != ZQ_OK) {
        CVIO_GetLastFailure(&failure);
        fprintf(stderr, "cannot open the probe: %s\n", failure.text);
        if (link != NULL) ZQ55xx_Close(link);
        return 1;
    }
    rc = CVIO_FirmwareUpdate(link, image, 0x00000000u, show_progress, NULL);
    if (rc != ZQ_OK) {
        CVIO_GetLastFailure(&failure);
        fprintf(stderr, "\nthe firmware update failed: %s\n", failure.text);
    } else {
        printf("firmware written and verified\n");
    }
    ZQ55xx_Close(link);
    return rc == ZQ_OK ? 0 : 1;
}

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    char* image;
    int size;
    int rc;

    if (argc < 2) {
        fprintf(stderr, "usage: update_firmware IMAGE [PROBE]\n");
        return 2;
    }
    size = WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, NULL, 0, NULL, NULL);
    image = size > 0 ? (char*)malloc((size_t)size) : NULL;
    if (image == NULL ||
        WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, image, size, NULL, NULL) <= 0) {
        fprintf(stderr, "cannot take the image's name\n");
        free(image);
        return 2;
    }
    rc = update_firmware(image, argc > 2 ? (uint32_t)wcstoul(argv[2], NULL, 0) : 0);
    free(image);
    return rc;
}
#else
int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: update_firmware IMAGE [PROBE]\n");
        return 2;
    }
    return update_firmware(argv[1], argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 0) : 0);
}
#endif
