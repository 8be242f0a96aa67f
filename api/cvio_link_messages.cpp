// The message channel on a link that a caller holds (CVIO_LinkSendMessage and
// CVIO_LinkReceiveMessage): the same transfer requests that a connection of the driver interface
// makes, on a link opened with ZQ55xx_Open or CVIO_OpenPort, so that a port that no connection
// reaches (a URL, a device path) carries messages too. A cancel of the link (CVIO_CancelOperation)
// stops them between their chunks.
#include <cstring>

#include "base/export_lock.h"
#include "base/failure.h"
#include "base/records.h"
#include "corvidu_io.h"
#include "link/link_use.h"
#include "link/probe_link.h"
#include "transport/message.h"

namespace {

// A connection record around `link` for one call: no options file and no log lines; the
// waits are the link's own.
struct LinkClient {
    IoInstance instance;
    IoClient client;

    explicit LinkClient(ProbeLink* link) {
        std::memset(static_cast<void*>(&instance), 0, sizeof(instance));
        std::memset(static_cast<void*>(&client), 0, sizeof(client));
        instance.link = link;
        client.instance = &instance;
        client.local_id = kLocalId;
    }
};

}  // namespace

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_LinkSendMessage(ZQ_Link handle, const void* data,
                                                            uint32_t length) {
    return outside_callback(CVIO_ERR_REFUSED, [&] {
        failure_clear();
        if (data == nullptr || length == 0) return CVIO_ERR_REFUSED;
        return with_cancellable_link(handle, CVIO_ERR_REFUSED, [&](ProbeLink* link) {
            LinkClient c(link);
            return send_ex(&c.client, 0, 0, static_cast<const uint8_t*>(data), length,
                           &link->cancel) == 0
                       ? CVIO_OK
                       : CVIO_ERR_FAILED;
        });
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_LinkReceiveMessage(ZQ_Link handle, void* buffer,
                                                               uint32_t size, uint32_t* count) {
    return outside_callback(CVIO_ERR_REFUSED, [&] {
        failure_clear();
        if (count != nullptr) *count = 0;
        if (buffer == nullptr || size == 0 || count == nullptr) return CVIO_ERR_REFUSED;
        return with_cancellable_link(handle, CVIO_ERR_REFUSED, [&](ProbeLink* link) {
            LinkClient c(link);
            return receive_ex(&c.client, nullptr, nullptr, static_cast<uint8_t*>(buffer), size,
                              count, 0, &link->cancel) == 0
                       ? CVIO_OK
                       : CVIO_ERR_FAILED;
        });
    });
}

}  // extern "C"
