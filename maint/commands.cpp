// The maintenance command buffers and the two exchange operations that every maintenance
// command goes through.
#include <cstring>

#include "corvidu_io.h"
#include "link/byte_order.h"
#include "maint/maint.h"

// One pair for every maintenance command on every link; a reply stays in maint_reply until
// the next command.
uint8_t maint_request[576];
uint8_t maint_reply[576];

int32_t cmd_exchange(ProbeLink* link, const uint8_t* request, int32_t request_length,
                     uint8_t* reply, int32_t* reply_length) {
    if (reply_length != nullptr) *reply_length = 0;
    int32_t sent = 0;
    if (ZQ55xx_PktSend(link, request, request_length, &sent) != 0) return -1;
    return ZQ55xx_PktRecv(link, reply, reply_length);
}

int32_t cmd_require_ok(ProbeLink* link, const uint8_t* request, int32_t request_length) {
    int32_t sent = 0;
    if (ZQ55xx_PktSend(link, request, request_length, &sent) != 0) return -1;
    // A status that no reply overwrites reads 0xFFFF.
    maint_reply[0] = 0xFF;
    maint_reply[1] = 0xFF;
    int32_t reply_length = 0;
    if (ZQ55xx_PktRecv(link, maint_reply, &reply_length) != 0) return -1;
    if (reply_length < 2) return -1;
    return get_be16(maint_reply) == 0 ? 0 : -1;
}

void put_request(uint8_t* request, uint16_t code, uint32_t first, uint32_t second) {
    put_be16(request, code);
    put_be32(request + 2, first);
    put_be32(request + 6, second);
}
