// The reply time limit of a link, set by a tool or a script directly on the link or through a
// connection of the driver interface (which sets it on the link of the connection's probe).
#include "base/export_lock.h"
#include "base/failure.h"
#include "corvidu_io.h"
#include "dtc/connection.h"
#include "link/link_use.h"
#include "link/probe_link.h"
#include "transport/connection_use.h"

extern "C" {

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

}  // extern "C"
