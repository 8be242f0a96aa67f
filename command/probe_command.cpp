// The request builder and the one exchange of a Probe command.
#include "command/probe_command.h"

#include "base/byte_order.h"
#include "corvidu_io.h"

namespace {

constexpr int32_t kStatusBytes = 2;
constexpr uint16_t kNoStatus = 0xFFFF;

}  // namespace

void put_request(uint8_t* request, uint16_t code, uint32_t first, uint32_t second) {
    put_be16(request, code);
    put_be32(request + 2, first);
    put_be32(request + 6, second);
}

uint16_t reply_status(const uint8_t* reply, int32_t reply_length) {
    return reply_length < kStatusBytes ? kNoStatus : get_be16(reply);
}

int32_t command_exchange(ProbeLink* link, const uint8_t* request, int32_t request_length,
                         uint8_t* reply, int32_t* reply_length, ReplyCheck check) {
    int32_t received = 0;
    if (reply_length != nullptr) *reply_length = 0;
    int32_t sent = 0;
    // A failed send leaves the reply buffer as it was.
    if (ZQ55xx_PktSend(link, request, request_length, &sent) != 0) return -1;
    if (check == ReplyCheck::StatusOk) {
        reply[0] = 0xFF;
        reply[1] = 0xFF;
    }
    const int32_t result = ZQ55xx_PktRecv(link, reply, &received);
    if (reply_length != nullptr) *reply_length = received;
    if (result != 0) return -1;
    if (check == ReplyCheck::StatusOk && reply_status(reply, received) != 0) return -1;
    return 0;
}
