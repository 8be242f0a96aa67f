// Transfer requests: each one Probe command in one link packet, answered by one link packet,
// built in and taken apart from the payload part of the link's frame (link_payload): the
// request goes out and the reply comes in without a copy, and the reply is read before the
// call ends.
//
// A reply opens with a big-endian status word and a big-endian 32-bit value; whatever follows
// is message data. A reply too short to hold status and value fails its request: nothing is
// read from the part of the reply buffer that the reply did not fill.
#include "transport/transfer.h"

#include <cstring>

#include "base/byte_order.h"
#include "command/probe_command.h"

namespace {

constexpr int32_t kReplyHeader = 6;  // status and value

ProbeLink* client_link(const IoClient* client) {
    if (client == nullptr || client->instance == nullptr) return nullptr;
    return client->instance->link;
}

void put_transfer_header(ProbeLink* link, uint16_t code, uint32_t offset, uint32_t length,
                         uint16_t flags) {
    uint8_t* request = link_payload(link);
    put_request(request, code, offset, length);
    put_be16(request + kRequestHeader, flags);
}

// Sends the first `request_length` bytes of the request in the frame and receives the answer in
// its place. 0 with the reply's length in *reply_length (at least the 6 header bytes).
// Inlined into each request: the exchange under every transfer call pays no further call.
__attribute__((always_inline)) inline int32_t exchange(ProbeLink* link, int32_t request_length,
                                                       int32_t* reply_length) {
    int32_t received = 0;
    *reply_length = 0;
    uint8_t* payload = link_payload(link);
    const uint16_t code = get_be16(payload);  // the reply takes the request's place
    if (command_exchange(link, payload, request_length, payload, &received, ReplyCheck::Arrived) !=
        0) {
        return -1;
    }
    if (received < kReplyHeader) {
        // A refusal too short to carry its value was recorded as a refusal by the exchange.
        if (reply_status(payload, received) == 0) reply_too_short_for(link, code);
        return -1;
    }
    *reply_length = received;
    return 0;
}

// Status and value of the reply in the frame; 0 when the status is 0.
int32_t take_status(ProbeLink* link, uint32_t* value) {
    const uint8_t* reply = link_payload(link);
    if (value != nullptr) *value = get_be32(reply + 2);
    return reply_status(reply, kReplyHeader) == 0 ? 0 : -1;
}

// Hands out up to `want` data bytes of the reply (reply_length bytes in the frame).
void deliver_data(ProbeLink* link, int32_t reply_length, uint8_t* dest, uint32_t want,
                  uint32_t* count) {
    if (reply_length <= kReplyHeader) return;
    uint32_t n = static_cast<uint32_t>(reply_length - kReplyHeader);
    if (n > want) n = want;
    if (dest != nullptr && n > 0) std::memcpy(dest, link_payload(link) + kReplyHeader, n);
    if (count != nullptr) *count = n;
}

// The request of xfer_read and xfer_empty: a header only, with up to `want` data bytes taken
// back from the reply.
// Inlined into each of them.
__attribute__((always_inline)) inline int32_t request_data(IoClient* client, uint16_t code,
                                                           uint32_t offset, uint32_t length_field,
                                                           uint16_t flags, uint8_t* dest,
                                                           uint32_t want, uint32_t* count,
                                                           uint32_t* value) {
    if (count != nullptr) *count = 0;
    ProbeLink* link = client_link(client);
    if (link == nullptr) return -1;
    put_transfer_header(link, code, offset, length_field, flags);
    int32_t reply_length = 0;
    if (exchange(link, static_cast<int32_t>(kTransferHeader), &reply_length) != 0) return -1;
    const int32_t result = take_status(link, value);
    deliver_data(link, reply_length, dest, want, count);
    return result;
}

}  // namespace

int32_t xfer_write(IoClient* client, const uint8_t* data, uint32_t length, uint32_t offset,
                   uint16_t flags, uint32_t* value) {
    // A chunk longer than one link packet holds is never copied into the frame.
    if (length > kChunk || (data == nullptr && length > 0)) return -1;
    ProbeLink* link = client_link(client);
    if (link == nullptr) return -1;
    put_transfer_header(link, CMD_WRITE_MSG, offset, length, flags);
    if (length > 0) std::memcpy(link_payload(link) + kTransferHeader, data, length);
    int32_t reply_length = 0;
    const int32_t request_length = static_cast<int32_t>(kTransferHeader + length);
    if (exchange(link, request_length, &reply_length) != 0) return -1;
    return take_status(link, value);
}

int32_t xfer_read(IoClient* client, uint8_t* dest, uint32_t want, uint32_t offset, uint16_t flags,
                  uint32_t* count, uint32_t* value) {
    return request_data(client, CMD_READ_MSG, offset, want, flags, dest, want, count, value);
}

int32_t xfer_read_chunk(IoClient* client, uint8_t* dest, uint32_t room, uint32_t offset,
                        uint32_t* count, uint32_t* value) {
    return request_data(client, CMD_READ_MSG, offset, kChunk, 0, dest, room, count, value);
}

int32_t xfer_empty(IoClient* client, uint8_t* dest, uint32_t want, uint16_t flags, uint32_t* count,
                   uint32_t* value) {
    // CMD_EMPTY_MSG carries offset and length 0 whatever the caller may take back.
    return request_data(client, CMD_EMPTY_MSG, 0, 0, flags, dest, want, count, value);
}
