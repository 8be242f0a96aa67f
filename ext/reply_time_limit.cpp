// The reply time limit of a link, set by a tool or a script directly on the link or through a
// connection of the driver interface (which sets it on the link of the connection's probe).
#include "base/export_lock.h"
#include "base/failure.h"
#include "corvidu_io.h"
#include "dtc/connection.h"
#include "link/probe_link.h"

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_SetLinkTimeout(ZQ_Link link, uint32_t timeout_ms) {
    const ExportGuard guard;
    if (link == nullptr) return ZQ_ERR;
    return link_set_reply_timeout(link, timeout_ms) == 0 ? ZQ_OK : ZQ_ERR;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_SetConnectionTimeout(DTC_Handle handle,
                                                                 uint32_t timeout_ms) {
    const ExportGuard guard;
    if (!connection_has_link(handle)) return DTC_ERR_REFUSED;
    return link_set_reply_timeout(handle->instance->link, timeout_ms) == 0 ? DTC_OK
                                                                           : DTC_ERR_FAILED;
}

}  // extern "C"
