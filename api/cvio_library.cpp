// The extension exports (CVIO_*) of the library itself: its version, and the reason of the last
// failure on the calling thread. The other CVIO_ exports stand beside this file by job: links
// (cvio_links.cpp), the long maintenance operations with progress (cvio_maintenance.cpp), the
// configuration-sector copy (cvio_config_sector.cpp) and the options explainer
// (cvio_options.cpp).
#include "base/failure.h"
#include "corvidu_io.h"

extern "C" {

CORVIDU_IO_API const char* CORVIDU_IO_CALL CVIO_GetVersion(uint32_t* major, uint32_t* minor,
                                                           uint32_t* patch) {
    if (major != nullptr) *major = CORVIDU_IO_VERSION_MAJOR;
    if (minor != nullptr) *minor = CORVIDU_IO_VERSION_MINOR;
    if (patch != nullptr) *patch = CORVIDU_IO_VERSION_PATCH;
    return CORVIDU_IO_VERSION_STRING;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_GetLastFailure(CVIO_Failure* failure) {
    // Reads the record only: asking twice gives the same reason.
    if (failure == nullptr) return -1;
    failure_copy(failure);
    return 0;
}

}  // extern "C"
