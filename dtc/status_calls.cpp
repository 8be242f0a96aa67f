// The three exports that only answer: DTC_Get_Error hands out the error trail, DTC_Get_Status
// reports 0 and DTC_IO_Create refuses, since the library needs no initialisation call.
#include "base/export_lock.h"
#include "corvidu_io.h"
#include "dtc/error_trail.h"

extern "C" {

CORVIDU_IO_API const char* CORVIDU_IO_CALL DTC_Get_Error(void) {
    // Reads the trail only: fetching it twice gives the same text, in this thread's own copy.
    return trail_copy_for_thread();
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_Get_Status(void) {
    if (refused_inside_callback()) return DTC_ERR_REFUSED;
    const TrailFrame frame;
    trail_begin("DTC_Get_Status");
    return DTC_OK;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Create(void) {
    if (refused_inside_callback()) return DTC_ERR_REFUSED;
    const TrailFrame frame;
    trail_begin("DTC_IO_Create");
    return DTC_ERR_REFUSED;
}

}  // extern "C"
