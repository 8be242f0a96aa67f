// The maintenance command buffers and the two exchange operations that every maintenance
// command goes through.
#include "command/probe_command.h"
#include "maint/maint.h"

uint8_t maint_request[kMaxFrame];
uint8_t maint_reply[kMaxFrame];

int32_t cmd_exchange(ProbeLink* link, const uint8_t* request, int32_t request_length,
                     uint8_t* reply, int32_t* reply_length) {
    return command_exchange(link, request, request_length, reply, reply_length,
                            ReplyCheck::Arrived);
}

int32_t cmd_require_ok(ProbeLink* link, const uint8_t* request, int32_t request_length) {
    return command_exchange(link, request, request_length, maint_reply, nullptr,
                            ReplyCheck::StatusOk);
}
