// The message channel and its application.
//
// CMD_WRITE_MSG (offset, length, flags, data): XFER_FIRST starts a new message (anything half
// assembled is dropped), every chunk must continue at the offset where the message stands,
// XFER_LAST completes it. A whole message goes to the application; the echo application
// queues it back whole as one message for the host. Reply: status and a 32-bit value 0.
//
// CMD_EMPTY_MSG: an empty message reaches the application. The echo sends nothing back: an
// empty message has no byte to read, and a read can only report data that waits.
//
// CMD_READ_MSG (offset, most bytes wanted, flags): the value is the number of bytes of the
// first waiting message still unread behind this reply, 0 when none waits. The poll (nothing
// wanted) gets the size of the waiting message and no data. A read gets up to the bytes
// wanted from `offset` on; the reply that delivers the message's last byte consumes it and
// carries value 0, so that a host reading at offsets 0, 556, 1112 ... stops at the message's
// end. The next message waiting is then served from offset 0 by the next read.
#include <algorithm>

#include "sim/model/model_internal.h"

namespace corvid_sim {
namespace detail {

namespace {

constexpr uint16_t kWriteMsg = 0x00C8;
constexpr uint16_t kReadMsg = 0x00C9;
constexpr uint16_t kEmptyMsg = 0x00CA;
constexpr size_t kTransferHeader = 12;
// Reply payload: status (2), value (4), data.
constexpr uint32_t kMaxReadData = kMaxPayload - 6;  // 562

Reply with_value(uint16_t status, uint32_t value) {
    Reply r;
    r.status = status;
    put_be32(r.data, value);
    return r;
}

void deliver(MessageChannel& channel, const Options& options, std::vector<uint8_t> message) {
    if (options.echo && !message.empty()) channel.outbound.push_back(message);
    channel.received.push_back(std::move(message));
}

Reply write_chunk(MessageChannel& channel, const Options& options, uint32_t offset, uint32_t length,
                  uint16_t flags, const uint8_t* data) {
    if (flags & kXferFirst) {
        channel.partial.clear();
        channel.assembling = true;
    }
    if (!channel.assembling || offset != channel.partial.size()) {
        return with_value(kStatusMessageOrder, 0);
    }
    channel.partial.insert(channel.partial.end(), data, data + length);
    if (flags & kXferLast) {
        channel.assembling = false;
        deliver(channel, options, std::move(channel.partial));
        channel.partial.clear();
    }
    return with_value(kStatusOk, 0);
}

Reply read_chunk(MessageChannel& channel, uint32_t offset, uint32_t wanted) {
    if (channel.outbound.empty()) return with_value(kStatusOk, 0);
    const std::vector<uint8_t>& message = channel.outbound.front();
    const uint32_t size = static_cast<uint32_t>(message.size());
    if (wanted == 0) return with_value(kStatusOk, size);
    if (offset >= size) return with_value(kStatusOutOfRange, size);
    const uint32_t n = std::min({wanted, size - offset, kMaxReadData});
    const uint32_t remaining = size - offset - n;
    Reply r = with_value(kStatusOk, remaining);
    r.data.insert(r.data.end(), message.begin() + offset, message.begin() + offset + n);
    if (remaining == 0) channel.outbound.pop_front();
    return r;
}

}  // namespace

bool is_message_command(uint16_t code) {
    return code == kWriteMsg || code == kReadMsg || code == kEmptyMsg;
}

Reply handle_message_command(MessageChannel& channel, const Options& options,
                             const std::vector<uint8_t>& request) {
    if (request.size() < kTransferHeader) return with_value(kStatusBadRequest, 0);
    const uint16_t code = get_be16(request.data());
    const uint32_t offset = get_be32(request.data() + 2);
    const uint32_t length = get_be32(request.data() + 6);
    const uint16_t flags = get_be16(request.data() + 10);
    switch (code) {
        case kWriteMsg:
            if (request.size() - kTransferHeader != length) {
                return with_value(kStatusBadRequest, 0);
            }
            return write_chunk(channel, options, offset, length, flags,
                               request.data() + kTransferHeader);
        case kReadMsg:
            return read_chunk(channel, offset, length);
        default:
            deliver(channel, options, {});
            return with_value(kStatusOk, 0);
    }
}

}  // namespace detail
}  // namespace corvid_sim
