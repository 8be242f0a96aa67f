// The extension exports (CVIO_*): placeholders until each is built. Every one answers as a
// failure without touching the probe.
#include <cstring>

#include "corvidu_io.h"
#include "maint/maint.h"
#include "maint/progress.h"

extern "C" {

CORVIDU_IO_API const char* CORVIDU_IO_CALL CVIO_GetVersion(uint32_t* major, uint32_t* minor,
                                                           uint32_t* patch) {
    if (major != nullptr) *major = CORVIDU_IO_VERSION_MAJOR;
    if (minor != nullptr) *minor = CORVIDU_IO_VERSION_MINOR;
    if (patch != nullptr) *patch = CORVIDU_IO_VERSION_PATCH;
    return CORVIDU_IO_VERSION_STRING;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ListProbes(CVIO_ProbeInfo*, uint32_t, uint32_t* count) {
    if (count == nullptr) return -1;
    *count = 0;
    return -1;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_FirmwareUpdate(ZQ_Link link, const char* path,
                                                           uint32_t flash_address,
                                                           CVIO_ProgressFn progress,
                                                           void* context) {
    return firmware_update(link, path, flash_address, Progress{progress, context});
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_StoreApplication(ZQ_Link link, const char* path,
                                                             uint32_t load_address,
                                                             CVIO_ProgressFn progress,
                                                             void* context) {
    return store_application(link, path, load_address, Progress{progress, context});
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_LoadApplication(ZQ_Link link, const char* path,
                                                            uint32_t load_address,
                                                            CVIO_ProgressFn progress,
                                                            void* context) {
    return download_application(link, path, load_address, Progress{progress, context});
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ReadConfigSector(ZQ_Link, void*, uint32_t) {
    return -1;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_WriteConfigSector(ZQ_Link, const void*, uint32_t) {
    return -1;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_GetLastFailure(CVIO_Failure* failure) {
    if (failure == nullptr) return -1;
    std::memset(failure, 0, sizeof(*failure));
    return 0;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ExplainOptions(const char*, uint32_t, CVIO_OptionFn,
                                                           void*, char* values,
                                                           uint32_t values_size) {
    if (values == nullptr || values_size == 0) return -2;
    values[0] = '\0';
    return -1;
}

}  // extern "C"
