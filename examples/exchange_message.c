/* exchange_message: opens a connection to a Corvid probe, sends one message and prints the
 * probe's answer.
 *
 *   exchange_message.exe [PORT]     PORT: "COM7", "\\.\COM7", or "USB:0" for the first
 *                                   attached probe (the default)
 */
#include <stdio.h>
#include <string.h>

#include "corvidu_io.h"

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "USB:0";
    static const char message[] = "hello, probe";
    char answer[256];
    uint32_t sender = 0;
    int32_t id = 0;
    uint32_t count = 0;
    DTC_Handle handle = NULL;
    CVIO_Failure failure;

    if (DTC_IO_Open(port, "example", &handle) != DTC_OK) {
        CVIO_GetLastFailure(&failure);
        fprintf(stderr, "cannot open %s: %s\n", port,
                failure.text[0] != '\0' ? failure.text : DTC_Get_Error());
        return 1;
    }
    if (DTC_IO_Send(handle, 0, 1, message, (uint32_t)strlen(message)) != DTC_OK ||
        DTC_IO_Receive_Ready(handle, DTC_WAIT_FOREVER) != DTC_OK ||
        DTC_IO_Receive(handle, &sender, &id, answer, sizeof answer - 1, &count, 0) != DTC_OK) {
        CVIO_GetLastFailure(&failure);
        fprintf(stderr, "the exchange on %s failed: %s\n", port,
                failure.text[0] != '\0' ? failure.text : DTC_Get_Error());
        DTC_IO_Close(handle);
        return 1;
    }
    answer[count < sizeof answer ? count : sizeof answer - 1] = '\0';
    printf("sent \"%s\", the probe answered %u bytes (message %d): \"%s\"\n", message,
           (unsigned)count, (int)id, answer);
    DTC_IO_Close(handle);
    return 0;
}
