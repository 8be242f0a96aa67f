// The pieces of the connection lifecycle that other driver calls and the tests use on their
// own: the port value of a port string, the slot search and the derivation of the timing values.
#pragma once

#include <cstdint>

#include "base/records.h"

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
