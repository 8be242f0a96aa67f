// The connection lifecycle: the steps of DTC_IO_Open, DTC_IO_Close and DTC_IO_Get_State within
// their frames (dtc/export_frame.h), and the pieces that other driver calls and the tests use on
// their own: the port value of a port string, the slot search and the derivation of the timing
// values.
#pragma once

#include <cstdint>

#include "base/records.h"
#include "corvidu_io.h"
#include "dtc/instance_table.h"

// DTC_IO_Open's steps: the port value and its slot, the trail's connection string, the instance
// joined or made (its options, its link, its feature block), the record made live and its handle
// written. Anything but DTC_OK leaves nothing behind.
int32_t open_connection(const char* port, const char* conn, DTC_Handle* handle);

// DTC_IO_Close's steps: the connection that `handle` names taken back once its earlier calls
// ended (the trail refuses a handle that names none), its log lines, its instance released (the
// last connection's close closes the link) and its record freed.
void close_connection(DTC_Handle handle);

// DTC_IO_Get_State's answer on a live connection: its log line, the state 0 (when `state` is a
// place) and DTC_OK.
int32_t connection_state(IoClient* client, uint32_t* state);

// A text that names a COM port, "COMn" or "\\.\COMn" (n from 1 to 255), gives 0xC000 | n.
// Any other text gives the number after its last ':' (the whole text when there is none), read
// as atoi reads it, taken as unsigned 32-bit. A null text gives 0.
uint32_t port_value_of(const char* port);

// The slot whose instance serves `port_value`, else the first empty slot; -1 when all 16 serve
// other values.
int find_slot(uint32_t port_value);

// The options that the timing values come from.
struct TimingInputs {
    uint32_t EmuUsbTimeoutSeconds;
    uint32_t EmuIOReadTimeoutms;
    uint32_t EmuIOWriteTimeoutms;
    uint32_t EmuIOCTLReadTimeoutms;
    uint32_t EmuIOCTLMaxReadRetry;
    uint32_t EmuIOCTLWriteTimeoutms;
    uint32_t EmuIOCTLMaxWriteRetry;
};

// What a connection derives from them at open. ReadWriteTimeoutms is only reported.
struct TimingValues {
    uint32_t EmuUsbTimeoutSeconds;
    uint32_t ReadWriteTimeoutms;
    uint32_t EmuIOReadTimeoutperloopms;
    uint32_t EmuIOWriteTimeoutperloopms;
    uint32_t IOReadPipeLoopCount;
    uint32_t IOWritePipeLoopCount;
    uint32_t IOLockTimeOutMs;
};

TimingValues derive_timing(const TimingInputs& in);

// True when the connection has a probe to talk to: a client with an instance with a link.
inline bool connection_has_link(const IoClient* client) {
    return client != nullptr && client->instance != nullptr && client->instance->link != nullptr;
}
