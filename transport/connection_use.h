// The lifetime of a connection among threads: which connections are live, and the use that a
// DTC_* call makes of one.
//
// The host names a connection by an opaque handle (base/handle_table.h), never by the address of
// its IoClient: the handle names the connection from the end of its open until its close begins,
// and names nothing after, even once a later open has reused the record's memory. Each DTC_*
// export takes a ClientUse of its handle and works on use.client(), the record, never on the
// handle itself.
//
// A connection is live from the end of its open until its close begins. A call on it counts
// itself in under the connections lock (a SpinLock, never held across I/O or a sleep; it also
// guards the InstanceTable and the busy marks of its instances) and then takes its probe
// link's lock in turn, so calls on one probe run one at a time and calls on different probes side
// by side. A close marks the connection closing (later calls are refused as a null handle is),
// waits for the calls that came before it, and only then takes it out and frees it. The waiting
// mode of a readiness poll lets go of its use and of the link's lock for each pause
// (pause_call): a close may run meanwhile, and the poll then ends without touching the
// connection again.
#pragma once

#include <cstdint>

#include "base/cancel.h"
#include "base/fair_lock.h"
#include "base/records.h"

// The connections lock; and the waits for a change (the calls of a closing connection ended, an
// instance's link was opened or closed): note the generation under the lock, let the lock go,
// then wait until it moves. connections_changed moves it and wakes every waiter.
SpinLock& connections_lock();
uint32_t connections_generation();
void connections_wait(uint32_t seen);  // without the connections lock
void connections_changed();            // without the connections lock

// connection_register (under connections_lock) makes a newly opened connection live and
// returns its handle; null when every handle is in use (the open then fails).
// connection_retire (without it) takes the handle back, marks its connection closing and waits
// for the connection's calls to end: the connection, which the caller then frees, or null when
// the handle names no live connection (null, never handed out, closed, or already closing).
DTC_Handle connection_register(IoClient* client);
IoClient* connection_retire(DTC_Handle handle);

// The connection that `handle` names now, without counting a call in: for code that keeps the
// connection from being closed by other means (a test looking at its record). Null when it
// names none.
IoClient* connection_of_handle(DTC_Handle handle);

class ClientUse {
public:
    explicit ClientUse(DTC_Handle handle);
    ~ClientUse();
    ClientUse(const ClientUse&) = delete;
    ClientUse& operator=(const ClientUse&) = delete;

    // The connection when it is live (the call may work on it), null otherwise.
    IoClient* client() const { return client_; }

private:
    friend bool pause_call(const IoClient* client, uint32_t ms);
    void leave();

    DTC_Handle handle_;
    IoClient* client_;
    struct ProbeLink* link_;  // the link whose lock the use holds, or null
    ClientUse* outer_;        // the use this thread held before (a test driving several)
};

// Asks the message call running on the connection that `handle` names (a send, a receive, a
// wait for a message) to stop at its next request boundary; nothing when none runs. Lock-free:
// safe on any thread and in a signal handler (base/cancel.h).
void connection_cancel(DTC_Handle handle);

// The message call of a connection on this thread, for its length: a cancel of the connection
// asked meanwhile reaches it.
class CancellableMessageCall {
public:
    explicit CancellableMessageCall(DTC_Handle handle);
    ~CancellableMessageCall();
    CancellableMessageCall(const CancellableMessageCall&) = delete;
    CancellableMessageCall& operator=(const CancellableMessageCall&) = delete;

private:
    CancelMark mark_;
    const CancelMark* outer_;
};

// Whether a cancel was asked of the message call that this thread makes (false without one: a
// test driving the transport directly).
bool message_cancel_asked();

// Sleeps `ms` milliseconds holding nothing: the calling thread's use of `client` and the link's
// lock are let go and taken back after. False when the connection was closed meanwhile: the
// caller must not touch it again. Without a use of `client` on this thread (a test driving the
// transport directly) it only sleeps.
bool pause_call(const IoClient* client, uint32_t ms);
