// The DTC_* connection exports: DTC_IO_Open, DTC_IO_Close and DTC_IO_Get_State, each the
// connection lifecycle's steps (dtc/connection.h) in its frame.
#include "corvidu_io.h"
#include "dtc/connection.h"
#include "dtc/export_frame.h"

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Open(const char* port, const char* conn,
                                                   DTC_Handle* handle) {
    return on_call("DTC_IO_Open", [&] { return open_connection(port, conn, handle); });
}

CORVIDU_IO_API void CORVIDU_IO_CALL DTC_IO_Close(DTC_Handle handle) {
    on_call("DTC_IO_Close", [&] { close_connection(handle); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_State(DTC_Handle handle, uint32_t* state) {
    return on_connection("DTC_IO_Get_State::", handle, DTC_STATE_NULL_HANDLE, needs_connection,
                         [&](IoClient* client) { return connection_state(client, state); });
}

}  // extern "C"
