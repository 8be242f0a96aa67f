// The two exchange operations that every maintenance command goes through, on the link's
// maintenance pair of command buffers.
#include "command/probe_command.h"
#include "maint/maint.h"

int32_t cmd_exchange(ProbeLink* link, const uint8_t* request, int32_t request_length,
                     uint8_t* reply, int32_t* reply_length) {
    return command_exchange(link, request, request_length, reply, reply_length,
                            ReplyCheck::Arrived);
}

int32_t cmd_require_ok(ProbeLink* link, const uint8_t* request, int32_t request_length) {
    return command_exchange(link, request, request_length, link->maint_reply, nullptr,
                            ReplyCheck::StatusOk);
}
