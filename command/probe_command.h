// The Probe command: one link packet whose payload opens with a big-endian command code and
// big-endian fields, answered by one link packet whose payload opens with a big-endian status
// (0 meaning done). The request builder and the one exchange that the transfer requests and the
// maintenance commands make, each with its own pair of buffers; the command codes and the flash
// layout they address are in wire/probe_wire.h.
#pragma once

#include <cstdint>

#include "base/byte_order.h"
#include "link/probe_link.h"
#include "wire/probe_wire.h"

// Builds a request's header: its code and two 32-bit fields (kRequestHeader bytes).
inline void put_request(uint8_t* request, uint16_t code, uint32_t first, uint32_t second) {
    put_be16(request, code);
    put_be32(request + 2, first);
    put_be32(request + 6, second);
}

// What an exchange asks of the reply beyond its arrival.
enum class ReplyCheck {
    Arrived,   // any reply: its caller looks at the status
    StatusOk,  // at least the status word, and the status 0
};

// Sends the first `request_length` bytes of `request` (1 to kMaxPayload) as one link packet and
// receives the next packet on the link into `reply` (room for kMaxPayload bytes; request and
// reply may both be the link's frame payload, link_payload), its payload
// length in *reply_length (0 when none came; reply_length may be null). -1 when the send or
// the receive fails, or the reply fails `check`; 0 otherwise. With ReplyCheck::StatusOk the
// status in `reply` reads 0xFFFF until a reply overwrites it.
// Inline (below): every transfer call makes one.
inline int32_t command_exchange(ProbeLink* link, const uint8_t* request, int32_t request_length,
                                uint8_t* reply, int32_t* reply_length, ReplyCheck check);

// What command_exchange records, out of line: a receive that failed, and a reply shorter than
// its status word or with a status other than 0 (the request's first word and command code).
void command_receive_failed(uint16_t code);
void command_reply_noted(const ProbeLink* link, const uint8_t* reply, int32_t received,
                         uint16_t first_word, uint16_t code);

// The name of a command code ("CMD_READ_FLASH"); null for a code without one.
const char* command_name(uint16_t code);

// Records that the reply to `request` (a request at least 2 bytes long) was too short for what
// its caller reads from it.
void reply_too_short(const ProbeLink* link, const uint8_t* request);
// The same for a request whose command code is `code`.
void reply_too_short_for(const ProbeLink* link, uint16_t code);

// The status word that opens a reply of `reply_length` bytes; 0xFFFF when it is shorter.
inline uint16_t reply_status(const uint8_t* reply, int32_t reply_length) {
    return reply_length < 2 ? 0xFFFF : get_be16(reply);
}

inline int32_t command_exchange(ProbeLink* link, const uint8_t* request, int32_t request_length,
                                uint8_t* reply, int32_t* reply_length, ReplyCheck check) {
    int32_t received = 0;
    if (reply_length != nullptr) *reply_length = 0;
    // Taken before the send: a request built in the link's frame is gone once the reply is in.
    const uint16_t first_word = request != nullptr ? get_be16(request) : 0;
    const uint16_t code = request_length >= 2 ? get_be16(request) : 0;
    int32_t sent = 0;
    // A failed send leaves a reply buffer apart from the frame as it was.
    if (link_send(link, request, request_length, &sent) != 0) return -1;
    if (check == ReplyCheck::StatusOk) {
        reply[0] = 0xFF;
        reply[1] = 0xFF;
    }
    const int32_t result = link_receive(link, reply, &received);
    if (reply_length != nullptr) *reply_length = received;
    if (result != 0) {
        command_receive_failed(code);
        return -1;
    }
    // The reasons of a reply that the caller may still turn down; a caller that takes a
    // refusal in succeeds all the same.
    if (received < 2 || reply_status(reply, received) != 0) {
        command_reply_noted(link, reply, received, first_word, code);
    }
    if (check == ReplyCheck::StatusOk && reply_status(reply, received) != 0) return -1;
    return 0;
}
