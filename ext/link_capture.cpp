// The extension exports that start and stop a link capture on a running program.
#include "base/capture.h"
#include "base/export_lock.h"
#include "base/failure.h"
#include "corvidu_io.h"

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_StartCapture(const char* path) {
    return outside_callback(-1, [&] {
        failure_clear();
        if (path == nullptr || path[0] == '\0') return -2;
        return capture_start(path);
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_StopCapture(void) {
    return outside_callback(-1, [] { return capture_stop(); });
}

}  // extern "C"
