// The probe link: one probe's serial port, its saved settings, the one frame buffer used in
// both directions (the transfer requests are built and their replies read in its payload part),
// the sequence numbers, the buffers of the maintenance commands made on it, and the lock that
// lets one call at a time work on it.
#pragma once

#include <cstdint>

#include "base/cancel.h"
#include "base/capture.h"
#include "base/fair_lock.h"
#include "base/live_registry.h"
#include "corvidu_io.h"
#include "platform/platform.h"
#include "wire/probe_wire.h"

// Flash requests that may be in flight on a link, at most (maint/flash_window.h).
constexpr uint32_t kMostFlashWindow = CVIO_FLASH_WINDOW_MOST;

// Replies of ordinary requests that a link counts as owed, at most: a caller that sends more
// requests without reading their replies is taken to owe this many. A full window of flash
// requests may be owed when the operation gives up on its replies.
constexpr uint32_t kMostOwedReplies = kMostFlashWindow;

// What a link knows of the replies that may still come (link/link_packets.cpp). `owed` is kept
// in step too; the rest only while the link is out of step, and all of it is cleared once the
// link has proved itself back in step.
struct StepState {
    uint32_t owed;     // replies of requests other than the resynchronising reads that may still
                       // come, at most kMostOwedReplies
    uint32_t newest;   // byte count of the last resynchronising read sent; 0 none
    uint32_t matches;  // replies taken for the read then newest since the link went out of step
    uint32_t rounds;   // resynchronising rounds since the link went out of step
    uint32_t next_send_round;  // the round that sends a new read although one is on its way
    uint32_t sent[(kMaxPayload + 31) / 32];  // bit n: a read of n bytes went out since then
};

struct ProbeLink {
    plat::HANDLE handle;       // INVALID_HANDLE_VALUE while the port is closed
    uint32_t baud;             // 115200
    char port_name[32];        // "\\.\COMn"
    int32_t configured;        // nonzero once the port settings were changed
    plat::DCB saved_state;     // settings found at open, put back at close
    plat::DCB work_state;      // settings applied at open
    uint32_t read_timeout_s;   // read time-out constant, seconds (1)
    int32_t read_retries;      // further reads per receive phase (60)
    uint8_t frame[kMaxFrame];  // outgoing and incoming frame
    int32_t rx_seq;            // last accepted incoming sequence number, -1 none
    int32_t tx_seq;            // last sent sequence number, -1 none

    // Step with the probe and the wait for replies (link/link_packets.cpp).
    int32_t out_of_step;        // a receive failed: prove the link back in step before sending
    StepState step;             // what may still come, and what the link sent to prove its step
    uint32_t reply_timeout_ms;  // the longest wait for one reply; 0 the default read counts
    uint32_t flash_window;      // flash requests that may be in flight, 1 to kMostFlashWindow
    // Whether the operation running on the link was asked to stop (link/link_use.h); its board
    // is null while no call that can be cancelled runs.
    CancelMark cancel;

    // The command buffers of the maintenance exchanges, whose callers read the request after its
    // reply came; a reply stays in its buffer until the next maintenance exchange. The transfer
    // requests (message transfers and the feature query) use the frame's payload part instead.
    uint8_t maint_request[kMaxFrame];
    uint8_t maint_reply[kMaxFrame];

    // One call at a time (link/link_use.h): the calls on the link take this lock, in turn.
    FairLock lock;
    // The calls that hold or wait for the lock, and whether the close began: the close waits
    // for those calls to end. Callers name the link by a handle (link/link_use.h).
    LiveMark live;
};

// Whether the operation running on `link` was asked to stop: the operations look at their
// request boundaries.
inline bool cancel_asked(const ProbeLink* link) {
    return link->cancel.asked();
}

// The payload part of the link's frame (kMaxPayload bytes). A payload built here is sent without
// a copy, and a payload received into it stays in place; it holds until the next send or
// receive on the link.
inline uint8_t* link_payload(ProbeLink* link) {
    return link->frame + kFrameHeader;
}

// Serial port (link/serial_port.cpp). com_open opens the port named by link->port_name and sets
// it up; *opened (not null) is what the port's open found (left as it was when the open did not
// get as far as the port).
int32_t com_open(ProbeLink* link, plat::PortOpen* opened);
int32_t com_close(ProbeLink* link);
int32_t com_purge(ProbeLink* link);
// Drops what waits in the port's input (one purge of the receive side only).
int32_t com_drop_input(ProbeLink* link);
// A write and a read: the bytes moved (fewer when the time ran out), 0 when the port's call
// failed, -1 on a closed port or no buffer. Inline: each exchange makes several.
inline int32_t com_write(ProbeLink* link, const void* data, uint32_t count) {
    if (link == nullptr || link->handle == INVALID_HANDLE_VALUE || data == nullptr) return -1;
    plat::DWORD written = 0;
    if (!plat::WriteFile(link->handle, data, count, &written, nullptr)) return 0;
    if (capture_on()) capture_written(link, link->port_name, data, written);
    return static_cast<int32_t>(written);
}
inline int32_t com_read(ProbeLink* link, void* buffer, uint32_t count) {
    if (link == nullptr || link->handle == INVALID_HANDLE_VALUE || buffer == nullptr) return -1;
    plat::DWORD got = 0;
    if (!plat::ReadFile(link->handle, buffer, count, &got, nullptr)) return 0;
    if (capture_on()) capture_read(link, link->port_name, buffer, got);
    return static_cast<int32_t>(got);
}
// Sets the port's read time-out: `per_byte_ms` for each byte asked and `constant_ms`.
int32_t com_set_read_timeout(ProbeLink* link, uint32_t per_byte_ms, uint32_t constant_ms);
// Why a port did not open, as a failure reason (CVIO_REASON_*).
int32_t port_open_reason(plat::OpenFault fault);

// Port discovery (link/port_discovery.cpp): stores the COM number of the attached probe at
// `index` (counted from 0) when there is one; leaves *com_number untouched otherwise.
void com_find_port(uint32_t index, uint32_t* com_number);

// The link's own open (link/link_packets.cpp), the part of ZQ55xx_Open below the optional
// download: allocates the link, opens the port named by `port_value` (see ZQ_PORT_COM) and
// writes the 56 zero bytes. 0 with the link in *link_out; -1 with null there, except when a
// zero write failed: then -1 comes with the open link, which the caller closes. Unless null,
// *opened is what the port's open found (as com_open leaves it).
int32_t link_open(uint32_t port_value, ProbeLink** link_out, plat::PortOpen* opened);

// The link's own close and exchange operations, below the exports (which check the link's
// lifetime and take its lock; see link/link_use.h): the caller holds the link's lock.
// link_close retires the link (-1 when it is not live or already closing) and frees it.
int32_t link_close(ProbeLink* link);
int32_t link_send(ProbeLink* link, const void* payload, int32_t length, int32_t* sent);
int32_t link_receive(ProbeLink* link, void* buffer, int32_t* length);
// Writes `count` zero bytes (1 to kMaxPayload) in one write: no header, no sequence number.
int32_t link_send_break(ProbeLink* link, int32_t count);

// n of the link's port name "\\.\COMn", for the failure reasons; 0 when it names none.
uint32_t link_com_number(const ProbeLink* link);

// The link's wait for replies (link/link_packets.cpp): the read time-out that the link's port
// is given (per byte asked and constant, in milliseconds), and the longest time one reply is
// waited for, for the time limit `reply_timeout_ms` (0: the default).
struct ReadTimeout {
    uint32_t per_byte_ms;
    uint32_t constant_ms;
};
ReadTimeout link_read_timeout(const ProbeLink* link, uint32_t reply_timeout_ms);
uint32_t link_reply_wait_ms(const ProbeLink* link);
// Sets the link's reply time limit (0: the default) and its port's read time-out to match.
int32_t link_set_reply_timeout(ProbeLink* link, uint32_t timeout_ms);
