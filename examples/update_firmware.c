/* update_firmware: writes a firmware image into a Corvid probe's flash, showing the progress.
 *
 *   update_firmware.exe IMAGE [PROBE]    PROBE: the position of an attached probe (default 0)
 *                                        or ZQ_PORT_COM(n) as a number (49159 for COM7)
 *
 * Not undoable: a failure leaves the firmware area erased or partly written. IMAGE is a UTF-8
 * path (CVIO_FirmwareUpdate reads it so); this program passes its argument as it came.
 */
#include <stdio.h>
#include <stdlib.h>

#include "corvidu_io.h"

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

int main(int argc, char** argv) {
    ZQ_Link link = NULL;
    CVIO_Failure failure;
    uint32_t probe = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 0) : 0;
    int32_t rc;

    if (argc < 2) {
        fprintf(stderr, "usage: update_firmware IMAGE [PROBE]\n");
        return 2;
    }
    if (ZQ55xx_Open(probe, &link, NULL, 0) != ZQ_OK) {
        CVIO_GetLastFailure(&failure);
        fprintf(stderr, "cannot open the probe: %s\n", failure.text);
        if (link != NULL) ZQ55xx_Close(link);
        return 1;
    }
    rc = CVIO_FirmwareUpdate(link, argv[1], 0x00000000u, show_progress, NULL);
    if (rc != ZQ_OK) {
        CVIO_GetLastFailure(&failure);
        fprintf(stderr, "\nthe firmware update failed: %s\n", failure.text);
    } else {
        printf("firmware %s written and verified\n", argv[1]);
    }
    ZQ55xx_Close(link);
    return rc == ZQ_OK ? 0 : 1;
}
