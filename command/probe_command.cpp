// The request builder and the one exchange of a Probe command.
#include "command/probe_command.h"

#include "base/byte_order.h"
#include "base/failure.h"
#include "corvidu_io.h"

namespace {

constexpr int32_t kStatusBytes = 2;

uint16_t request_code(const uint8_t* request, int32_t request_length) {
    return request_length >= 2 ? get_be16(request) : 0;
}

}  // namespace

const char* command_name(uint16_t code) {
    switch (code) {
        case CMD_WRITE_MEMORY:
            return "CMD_WRITE_MEMORY";
        case CMD_ERASE_FLASH:
            return "CMD_ERASE_FLASH";
        case CMD_WRITE_FLASH:
            return "CMD_WRITE_FLASH";
        case CMD_VERIFY_FLASH:
            return "CMD_VERIFY_FLASH";
        case CMD_READ_FLASH:
            return "CMD_READ_FLASH";
        case CMD_QUERY_FLASH:
            return "CMD_QUERY_FLASH";
        case CMD_START_APPLICATION:
            return "CMD_START_APPLICATION";
        case CMD_GET_FIRMWARE_VERSION:
            return "CMD_GET_FIRMWARE_VERSION";
        case CMD_GET_ENTRY_POINT:
            return "CMD_GET_ENTRY_POINT";
        case CMD_GET_FEATURE_ARRAY:
            return "CMD_GET_FEATURE_ARRAY";
        case CMD_WRITE_MSG:
            return "CMD_WRITE_MSG";
        case CMD_READ_MSG:
            return "CMD_READ_MSG";
        case CMD_EMPTY_MSG:
            return "CMD_EMPTY_MSG";
        default:
            return nullptr;
    }
}

void reply_too_short(const ProbeLink* link, const uint8_t* request) {
    reply_too_short_for(link, get_be16(request));
}

void reply_too_short_for(const ProbeLink* link, uint16_t code) {
    failure_reply_refused(link_com_number(link), CVIO_CHECK_TOO_SHORT);
    failure_name_command(code, command_name(code));
}

int32_t command_exchange(ProbeLink* link, const uint8_t* request, int32_t request_length,
                         uint8_t* reply, int32_t* reply_length, ReplyCheck check) {
    int32_t received = 0;
    if (reply_length != nullptr) *reply_length = 0;
    // Taken before the send: a request built in the link's frame is gone once the reply is in.
    const uint16_t first_word = request != nullptr ? get_be16(request) : 0;
    const uint16_t code = request_code(request, request_length);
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
        failure_name_command(code, command_name(code));
        return -1;
    }
    // The reasons of a reply that the caller may still turn down; a caller that takes a
    // refusal in succeeds all the same.
    if (received < kStatusBytes) {
        reply_too_short_for(link, first_word);
    } else if (reply_status(reply, received) != 0) {
        failure_command_refused(link_com_number(link), code, command_name(code),
                                reply_status(reply, received));
    }
    if (check == ReplyCheck::StatusOk && reply_status(reply, received) != 0) return -1;
    return 0;
}
