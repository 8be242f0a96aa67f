// The DTC_* message exports: DTC_IO_Send, DTC_IO_Receive_Ready, DTC_IO_Receive and
// DTC_IO_Local_Id. Each checks its arguments in the frame of a call on a connection and hands
// the work to the driver interface's steps (dtc/message_calls.h) or the message transport.
//
// A cancel of the connection (CVIO_CancelConnectionOperation) stops a message call between its
// requests. A call of one request has no such boundary and takes no mark: a message of one
// chunk, a receive into one chunk's room, a readiness poll that does not wait (timeout 0).
#include "corvidu_io.h"
#include "dtc/export_frame.h"
#include "dtc/message_calls.h"
#include "transport/connection_use.h"
#include "transport/message.h"

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Send(DTC_Handle handle, uint32_t dest_id,
                                                   int32_t msg_id, const void* data,
                                                   uint32_t length) {
    // An empty message is never sent from here.
    const auto check = [&](const IoClient* client) {
        return connection_has_link(client) && data != nullptr && length != 0;
    };
    CancelMark mark;
    const CancelMark* cancel = nullptr;
    if (length > CVIO_MESSAGE_CHUNK) cancel = &(mark = connection_cancel_mark(handle));
    return on_connection("DTC_IO_Send::", handle, DTC_ERR_REFUSED, check, [&](IoClient* client) {
        return send_message(client, dest_id, msg_id, data, length, cancel);
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Receive_Ready(DTC_Handle handle, uint32_t timeout) {
    CancelMark mark;
    const CancelMark* cancel = nullptr;
    if (timeout != 0) cancel = &(mark = connection_cancel_mark(handle));
    return on_connection(
        "DTC_IO_Receive_Ready::", handle, DTC_ERR_REFUSED, needs_link,
        [&](IoClient* client) { return receive_ready_ex(client, timeout, cancel); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Receive(DTC_Handle handle, uint32_t* sender_id,
                                                      int32_t* msg_id, void* buffer, uint32_t size,
                                                      uint32_t* count, uint32_t timeout) {
    const auto check = [&](const IoClient* client) {
        return connection_has_link(client) && sender_id != nullptr && msg_id != nullptr &&
               buffer != nullptr && count != nullptr && size != 0;
    };
    CancelMark mark;
    const CancelMark* cancel = nullptr;
    if (size > CVIO_MESSAGE_CHUNK) cancel = &(mark = connection_cancel_mark(handle));
    return on_connection("DTC_IO_Receive::", handle, DTC_ERR_REFUSED, check, [&](IoClient* client) {
        return receive_message(client, sender_id, msg_id, buffer, size, count, timeout, cancel);
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Local_Id(DTC_Handle handle, uint32_t* id) {
    const auto check = [&](const IoClient* client) { return client != nullptr && id != nullptr; };
    return on_connection("DTC_IO_Local_Id::", handle, DTC_ERR_REFUSED, check,
                         [&](IoClient* client) { return local_id_of(client, id); });
}

}  // extern "C"
