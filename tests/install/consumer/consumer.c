/* A C consumer of corvidu_io: links every export and checks the state right after loading. */
#include <corvidu_io.h>
#include <stdio.h>
#include <string.h>

/* Checks that a C program links against the installed library and that the library answers before
   any connection exists. The table stores each export under one common function type, which C
   allows for keeping an address but not for calling through it; main only compares the entries
   with NULL. Failures are counted rather than ending the run, so one run prints each failed
   library check, and the exit status is 1 if there was one. */
typedef void (*any_function)(void);

/* Every export, so that linking proves each name resolves in the installed library. */
static const any_function exports[] = {
    (any_function)DTC_Get_Error,
    (any_function)DTC_Get_Status,
    (any_function)DTC_IO_Create,
    (any_function)DTC_IO_Open,
    (any_function)DTC_IO_Close,
    (any_function)DTC_IO_Get_State,
    (any_function)DTC_IO_Send,
    (any_function)DTC_IO_Receive_Ready,
    (any_function)DTC_IO_Receive,
    (any_function)DTC_IO_Local_Id,
    (any_function)DTC_IO_Get_Feature_Array,
    (any_function)DTC_IO_Get_Feature_Detail,
    (any_function)DTC_IO_Load_Application,
    (any_function)DTC_IO_Get_Firmware_Version,
    (any_function)ZQ55xx_Open,
    (any_function)ZQ55xx_Close,
    (any_function)ZQ55xx_PktSend,
    (any_function)ZQ55xx_PktRecv,
    (any_function)ZQ55xx_SendBreak,
    (any_function)ZQ55xx_FirmwareVersion,
    (any_function)ZQ55xx_LoadApplication,
    (any_function)ZQ55xx_GetFeatureArray,
    (any_function)ZQ55xx_FirmwareUpdate,
    (any_function)ZQ55xx_StoreApplication,
    (any_function)ZQ55xx_ConfigureUSBSerial,
    (any_function)ZQ55xx_ProgramNetworkAddress,
    (any_function)ZQ55xx_ConfigureIP,
    (any_function)ZQ55xx_ConfigureGatewayIP,
    (any_function)ZQ55xx_ConfigureNetmask,
};

int main(void) {
    size_t i;
    int failures = 0;
    /* Read before any other library call, because later ones rewrite the trail. */
    const char* trail = DTC_Get_Error();
    for (i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
        if (exports[i] == NULL) ++failures;
    }
    if (trail == NULL || strcmp(trail, "none") != 0) {
        printf("FAIL: trail at load \"%s\"\n", trail ? trail : "(null)");
        ++failures;
    }
    /* The call is refused, yet it leaves its own name as the trail; the || makes sure the trail is
       read after the call. */
    if (DTC_IO_Create() != DTC_ERR_REFUSED || strcmp(DTC_Get_Error(), "DTC_IO_Create") != 0) {
        printf("FAIL: DTC_IO_Create, trail \"%s\"\n", DTC_Get_Error());
        ++failures;
    }
    /* Neither call needs an open link: closing a null one must give ZQ_ERR. */
    if (DTC_Get_Status() != 0 || ZQ55xx_Close(NULL) != ZQ_ERR) {
        printf("FAIL: DTC_Get_Status or ZQ55xx_Close(NULL)\n");
        ++failures;
    }
    if (failures == 0)
        printf("C consumer: %u exports linked, library answers\n",
               (unsigned)(sizeof exports / sizeof exports[0]));
    return failures == 0 ? 0 : 1;
}
