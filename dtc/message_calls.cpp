// The message calls: DTC_IO_Send, DTC_IO_Receive_Ready, DTC_IO_Receive and DTC_IO_Local_Id.
// Each checks its arguments, writes the error trail and its log lines, and hands the work to
// the message transport, whose result it returns as it came.
#include "base/log.h"
#include "corvidu_io.h"
#include "dtc/export_frame.h"
#include "transport/message.h"

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Send(DTC_Handle handle, uint32_t dest_id,
                                                   int32_t msg_id, const void* data,
                                                   uint32_t length) {
    // An empty message is never sent from here.
    const auto check = [&](const IoClient* client) {
        return connection_has_link(client) && data != nullptr && length != 0;
    };
    return on_connection("DTC_IO_Send::", handle, DTC_ERR_REFUSED, check, [&](IoClient* client) {
        log_line(client->verbose, kLogEntry, "CMD: DTC_IO_Send()\n");
        if (log_wanted(client, kLogDetail)) {
            log_client(client, kLogDetail, "MSG: DTC_IO_Send : to_id 0x%x,msg_id %d,bytes %d\n",
                       static_cast<unsigned>(dest_id), static_cast<int>(msg_id),
                       static_cast<int>(length));
        }
        const int32_t result =
            send_ex(client, dest_id, msg_id, static_cast<const uint8_t*>(data), length);
        if (result != 0) {
            log_client(client, kLogError, "ERR: DTC_IO_Send : status %d\n",
                       static_cast<int>(result));
        }
        return result;
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Receive_Ready(DTC_Handle handle, uint32_t timeout) {
    return on_connection("DTC_IO_Receive_Ready::", handle, DTC_ERR_REFUSED, needs_link,
                         [&](IoClient* client) { return receive_ready_ex(client, timeout); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Receive(DTC_Handle handle, uint32_t* sender_id,
                                                      int32_t* msg_id, void* buffer, uint32_t size,
                                                      uint32_t* count, uint32_t timeout) {
    const auto check = [&](const IoClient* client) {
        return connection_has_link(client) && sender_id != nullptr && msg_id != nullptr &&
               buffer != nullptr && count != nullptr && size != 0;
    };
    return on_connection("DTC_IO_Receive::", handle, DTC_ERR_REFUSED, check, [&](IoClient* client) {
        const int32_t result = receive_ex(client, sender_id, msg_id, static_cast<uint8_t*>(buffer),
                                          size, count, timeout);
        // Written whatever the result: after a failure it shows what the places held before.
        if (log_wanted(client, kLogDetail)) {
            log_client(client, kLogDetail,
                       "MSG: DTC_IO_Receive : from_id 0x%x,msg_id %d,bytes %d\n",
                       static_cast<unsigned>(*sender_id), static_cast<int>(*msg_id),
                       static_cast<int>(*count));
        }
        return result;
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Local_Id(DTC_Handle handle, uint32_t* id) {
    const auto check = [&](const IoClient* client) { return client != nullptr && id != nullptr; };
    return on_connection(
        "DTC_IO_Local_Id::", handle, DTC_ERR_REFUSED, check, [&](IoClient* client) {
            log_line(client->verbose, kLogEntry, "CMD: DTC_IO_Local_Id()\n");
            *id = client->local_id;
            log_client(client, kLogDetail, "MSG: local_id 0x%08x\n", static_cast<unsigned>(*id));
            return DTC_OK;
        });
}

}  // extern "C"
