// DTC_IO_Local_Id's steps on a connection that its frame holds: the answer from the connection's
// record. Those of DTC_IO_Send and DTC_IO_Receive are inline in dtc/message_calls.h.
#include "dtc/message_calls.h"

#include "base/log.h"
#include "corvidu_io.h"

int32_t local_id_of(IoClient* client, uint32_t* id) {
    log_line(client->verbose, kLogEntry, "CMD: DTC_IO_Local_Id()\n");
    *id = client->local_id;
    log_client(client, kLogDetail, "MSG: local_id 0x%08x\n", static_cast<unsigned>(*id));
    return DTC_OK;
}
