// The extension exports about links: the attached probes listed, through the same walk that turns
// an index-based port value into a COM port, so that entry i is what port value i opens; the reply
// time limit of a link, set directly on the link or through a connection of the driver interface
// (on the link of the connection's probe); the cancel of a connection's message call; and a
// link capture started and stopped on a running program.
#include "base/capture.h"
#include "base/export_lock.h"
#include "base/failure.h"
#include "corvidu_io.h"
#include "dtc/connection.h"
#include "link/link_use.h"
#include "link/probe_link.h"
#include "link/probe_list.h"
#include "transport/connection_use.h"

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ListProbes(CVIO_ProbeInfo* probes, uint32_t capacity,
                                                       uint32_t* count) {
    return outside_callback(-1, [&] { return list_probes(probes, capacity, count); });
}

// The same walk, each probe with its USB identity and device path.
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ListProbeDetails(CVIO_ProbeDetail* probes,
                                                             uint32_t capacity, uint32_t* count) {
    return outside_callback(-1, [&] { return list_probe_details(probes, capacity, count); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_SetLinkTimeout(ZQ_Link handle, uint32_t timeout_ms) {
    return on_link(handle, ZQ_ERR, [&](ProbeLink* link) {
        return link_set_reply_timeout(link, timeout_ms) == 0 ? ZQ_OK : ZQ_ERR;
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_SetConnectionTimeout(DTC_Handle handle,
                                                                 uint32_t timeout_ms) {
    return outside_callback(DTC_ERR_REFUSED, [&] {
        const ClientUse use(handle);
        IoClient* client = use.client();
        if (!connection_has_link(client)) return DTC_ERR_REFUSED;
        return link_set_reply_timeout(client->instance->link, timeout_ms) == 0 ? DTC_OK
                                                                               : DTC_ERR_FAILED;
    });
}

// Only a flag is set, without a lock or a wait: a signal handler may ask.
CORVIDU_IO_API void CORVIDU_IO_CALL CVIO_CancelConnectionOperation(DTC_Handle handle) {
    connection_cancel(handle);
}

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
