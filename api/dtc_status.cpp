// The three exports that only answer: DTC_Get_Error hands out the error trail, DTC_Get_Status
// reports 0 and DTC_IO_Create refuses, since the library needs no initialisation call.
#include "corvidu_io.h"
#include "dtc/error_trail.h"
#include "dtc/export_frame.h"

extern "C" {

CORVIDU_IO_API const char* CORVIDU_IO_CALL DTC_Get_Error(void) {
    // Reads the trail only: fetching it twice gives the same text, in this thread's own copy.
    return trail_copy_for_thread();
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_Get_Status(void) {
    return on_call("DTC_Get_Status", [] { return DTC_OK; });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Create(void) {
    return on_call("DTC_IO_Create", [] { return DTC_ERR_REFUSED; });
}

}  // extern "C"
