// The steps of DTC_IO_Send, DTC_IO_Receive and DTC_IO_Local_Id on a live connection that the
// export's frame holds, its arguments checked already (DTC_IO_Receive_Ready's is the message
// transport's receive_ready_ex alone). Those of DTC_IO_Send and DTC_IO_Receive write their log
// lines around the message transport's work and return its result as it came; they are inline,
// as they were in the exports: every message passes through them, and a call of their own would
// add to each chunk's cost.
#pragma once

#include <cstdint>

#include "base/log.h"
#include "base/records.h"
#include "transport/message.h"

// The message sent by the transport, with its log lines; the transport's result.
inline int32_t send_message(IoClient* client, uint32_t dest_id, int32_t msg_id, const void* data,
                            uint32_t length, const CancelMark* cancel) {
    log_line(client->verbose, kLogEntry, "CMD: DTC_IO_Send()\n");
    if (log_wanted(client, kLogDetail)) {
        log_client(client, kLogDetail, "MSG: DTC_IO_Send : to_id 0x%x,msg_id %d,bytes %d\n",
                   static_cast<unsigned>(dest_id), static_cast<int>(msg_id),
                   static_cast<int>(length));
    }
    const int32_t result =
        send_ex(client, dest_id, msg_id, static_cast<const uint8_t*>(data), length, cancel);
    if (result != 0) {
        log_client(client, kLogError, "ERR: DTC_IO_Send : status %d\n", static_cast<int>(result));
    }
    return result;
}

// A message received by the transport, with its log line; the transport's result.
inline int32_t receive_message(IoClient* client, uint32_t* sender_id, int32_t* msg_id, void* buffer,
                               uint32_t size, uint32_t* count, uint32_t timeout,
                               const CancelMark* cancel) {
    const int32_t result = receive_ex(client, sender_id, msg_id, static_cast<uint8_t*>(buffer),
                                      size, count, timeout, cancel);
    // Written whatever the result: after a failure it shows what the places held before.
    if (log_wanted(client, kLogDetail)) {
        log_client(client, kLogDetail, "MSG: DTC_IO_Receive : from_id 0x%x,msg_id %d,bytes %d\n",
                   static_cast<unsigned>(*sender_id), static_cast<int>(*msg_id),
                   static_cast<int>(*count));
    }
    return result;
}

// The connection's local id written to `id`, with its log lines; DTC_OK.
int32_t local_id_of(IoClient* client, uint32_t* id);
