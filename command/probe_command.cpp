// The request builder and the one exchange of a Probe command.
#include "command/probe_command.h"

#include "base/byte_order.h"
#include "base/failure.h"
#include "corvidu_io.h"

namespace {

// Turns a failed or refused Probe exchange into a recorded reason that names the command.
// command_exchange calls in here only after a receive fails or a reply is short or has a nonzero
// status; nothing is returned, so the exchange still decides its own result.
constexpr int32_t kStatusBytes = 2;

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
            // Callers here pass this null on unchecked, next to the numeric code.
            return nullptr;
    }
}

void reply_too_short(const ProbeLink* link, const uint8_t* request) {
    // The request must still be intact: one built in the link's frame is overwritten by the reply,
    // so such callers keep the code and use reply_too_short_for.
    reply_too_short_for(link, get_be16(request));
}

void reply_too_short_for(const ProbeLink* link, uint16_t code) {
    failure_reply_refused(link_com_number(link), CVIO_CHECK_TOO_SHORT);
    failure_name_command(code, command_name(code));
}

void command_receive_failed(uint16_t code) {
    failure_name_command(code, command_name(code));
}

void command_reply_noted(const ProbeLink* link, const uint8_t* reply, int32_t received,
                         uint16_t first_word, uint16_t code) {
    // Length is tested first because reply_status gives 0xFFFF for a short reply, which would
    // otherwise be recorded as a refusal. One byte received is too short; bytes 00 05 are a
    // refusal with status 5.
    if (received < kStatusBytes) {
        reply_too_short_for(link, first_word);
    } else if (reply_status(reply, received) != 0) {
        failure_command_refused(link_com_number(link), code, command_name(code),
                                reply_status(reply, received));
    }
}
