// The long maintenance operations with their caller's progress: the same operations, results
// and bytes on the wire as ZQ55xx_FirmwareUpdate, ZQ55xx_StoreApplication and
// ZQ55xx_LoadApplication, which pass no progress. Their paths are UTF-8, those of the ZQ55xx_
// calls in the ANSI code page; the *Image forms take the image's bytes in place of a path. An
// operation that fails after its first report ends with one FAILED report, so that a progress
// display that began knows it ended. The flash window of a link (how many flash requests the
// update and the store keep in flight) is set here too, and the cancel of a long operation.
#include "base/export_lock.h"
#include "base/failure.h"
#include "corvidu_io.h"
#include "link/link_use.h"
#include "maint/maint.h"
#include "maint/progress.h"
#include "platform/path_code.h"

namespace {

// operation(link, reports) with the caller's progress, on the link that the handle names, held
// for the call; -1 for a handle that names no open link.
template <typename Operation>
int32_t on_named_link(ZQ_Link handle, CVIO_ProgressFn callback, void* context,
                      Operation operation) {
    return with_cancellable_link(handle, -1, [&](ProbeLink* link) {
        return with_failed_report(callback, context,
                                  [&](Progress reports) { return operation(link, reports); });
    });
}

// The frame of each of the three path exports: refused from inside a progress callback, then
// on_named_link.
template <typename Operation>
int32_t on_held_link(ZQ_Link handle, CVIO_ProgressFn callback, void* context, Operation operation) {
    return outside_callback(-1,
                            [&] { return on_named_link(handle, callback, context, operation); });
}

// The frame of the three image forms, made after the first extensions: refused from inside a
// progress callback; a null link, or no image for a nonzero length, is refused with
// CVIO_ERR_REFUSED before anything is done; then on_named_link.
template <typename Operation>
int32_t on_held_link_with_image(ZQ_Link handle, const void* image, uint32_t length,
                                CVIO_ProgressFn callback, void* context, Operation operation) {
    return outside_callback(-1, [&] {
        failure_clear();
        if (handle == nullptr) return CVIO_ERR_REFUSED;
        if (image == nullptr && length != 0) {
            failure_other("the image is a null pointer with a nonzero length");
            return CVIO_ERR_REFUSED;
        }
        return on_named_link(handle, callback, context, operation);
    });
}

}  // namespace

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_FirmwareUpdate(ZQ_Link handle, const char* path,
                                                           uint32_t flash_address,
                                                           CVIO_ProgressFn progress,
                                                           void* context) {
    return on_held_link(handle, progress, context, [&](ProbeLink* link, Progress reports) {
        return firmware_update(link, path, flash_address, reports, plat::PathCode::Utf8);
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_StoreApplication(ZQ_Link handle, const char* path,
                                                             uint32_t load_address,
                                                             CVIO_ProgressFn progress,
                                                             void* context) {
    return on_held_link(handle, progress, context, [&](ProbeLink* link, Progress reports) {
        return store_application(link, path, load_address, reports, plat::PathCode::Utf8);
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_LoadApplication(ZQ_Link handle, const char* path,
                                                            uint32_t load_address,
                                                            CVIO_ProgressFn progress,
                                                            void* context) {
    return on_held_link(handle, progress, context, [&](ProbeLink* link, Progress reports) {
        return download_application(link, path, load_address, reports, plat::PathCode::Utf8);
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_FirmwareUpdateImage(ZQ_Link handle, const void* image,
                                                                uint32_t length,
                                                                uint32_t flash_address,
                                                                CVIO_ProgressFn progress,
                                                                void* context) {
    return on_held_link_with_image(
        handle, image, length, progress, context, [&](ProbeLink* link, Progress reports) {
            return firmware_update_image(link, static_cast<const uint8_t*>(image), length,
                                         flash_address, reports);
        });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_StoreApplicationImage(ZQ_Link handle, const void* image,
                                                                  uint32_t length,
                                                                  uint32_t load_address,
                                                                  CVIO_ProgressFn progress,
                                                                  void* context) {
    return on_held_link_with_image(
        handle, image, length, progress, context, [&](ProbeLink* link, Progress reports) {
            return store_application_image(link, static_cast<const uint8_t*>(image), length,
                                           load_address, reports);
        });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_LoadApplicationImage(ZQ_Link handle, const void* image,
                                                                 uint32_t length,
                                                                 uint32_t load_address,
                                                                 CVIO_ProgressFn progress,
                                                                 void* context) {
    return on_held_link_with_image(
        handle, image, length, progress, context, [&](ProbeLink* link, Progress reports) {
            return download_application_image(link, static_cast<const uint8_t*>(image), length,
                                              load_address, reports);
        });
}

// The window is the link's own: it holds for every later update and store on it.
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_SetFlashWindow(ZQ_Link handle, uint32_t requests) {
    if (requests < 1 || requests > kMostFlashWindow) return CVIO_ERR_FAILED;
    return on_link(handle, CVIO_ERR_FAILED, [&](ProbeLink* link) {
        link->flash_window = requests;
        return CVIO_OK;
    });
}

// Only a flag is set, without a lock or a wait: a signal handler may ask.
CORVIDU_IO_API void CORVIDU_IO_CALL CVIO_CancelOperation(ZQ_Link handle) {
    link_cancel(handle);
}

}  // extern "C"
