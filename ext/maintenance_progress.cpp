// The long maintenance operations with their caller's progress: the same operations, results
// and bytes on the wire as ZQ55xx_FirmwareUpdate, ZQ55xx_StoreApplication and
// ZQ55xx_LoadApplication, which pass no progress. Their paths are UTF-8, those of the ZQ55xx_
// calls in the ANSI code page.
#include "base/export_lock.h"
#include "corvidu_io.h"
#include "link/link_use.h"
#include "maint/maint.h"
#include "maint/progress.h"
#include "platform/path_code.h"

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_FirmwareUpdate(ZQ_Link link, const char* path,
                                                           uint32_t flash_address,
                                                           CVIO_ProgressFn progress,
                                                           void* context) {
    if (refused_inside_callback()) return -1;
    const LinkUse use(link);
    if (!use.held()) return -1;
    return firmware_update(link, path, flash_address, Progress{progress, context},
                           plat::PathCode::Utf8);
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_StoreApplication(ZQ_Link link, const char* path,
                                                             uint32_t load_address,
                                                             CVIO_ProgressFn progress,
                                                             void* context) {
    if (refused_inside_callback()) return -1;
    const LinkUse use(link);
    if (!use.held()) return -1;
    return store_application(link, path, load_address, Progress{progress, context},
                             plat::PathCode::Utf8);
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_LoadApplication(ZQ_Link link, const char* path,
                                                            uint32_t load_address,
                                                            CVIO_ProgressFn progress,
                                                            void* context) {
    if (refused_inside_callback()) return -1;
    const LinkUse use(link);
    if (!use.held()) return -1;
    return download_application(link, path, load_address, Progress{progress, context},
                                plat::PathCode::Utf8);
}

}  // extern "C"
