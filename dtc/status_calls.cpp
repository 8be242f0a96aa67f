// The three exports that only answer: DTC_Get_Error hands out the error trail, DTC_Get_Status
// reports 0 and DTC_IO_Create refuses, since the library needs no initialisation call.
#include "corvidu_io.h"
#include "dtc/error_trail.h"

extern "C" {

CORVIDU_IO_API const char* CORVIDU_IO_CALL DTC_Get_Error(void) {
    // Reads the trail only: fetching it twice gives the same text.
    return error_trail().c_str();
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_Get_Status(void) {
    trail_begin("DTC_Get_Status");
    return DTC_OK;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Create(void) {
    trail_begin("DTC_IO_Create");
    return DTC_ERR_REFUSED;
}

}  // extern "C"
