#include "ui/failure_reason.h"

#include <fmt/format.h>

#include <cstring>

namespace corvidctl {

CVIO_Failure last_failure() {
    CVIO_Failure f;
    std::memset(&f, 0, sizeof f);
    if (CVIO_GetLastFailure(&f) != 0) std::memset(&f, 0, sizeof f);
    f.text[sizeof f.text - 1] = '\0';
    return f;
}

bool has_reason(const CVIO_Failure& f) {
    return f.reason != CVIO_REASON_NONE;
}

const char* reason_name(int32_t reason) {
    switch (reason) {
        case CVIO_REASON_NONE:
            return "none";
        case CVIO_REASON_NO_SUCH_PORT:
            return "no_such_port";
        case CVIO_REASON_ACCESS_DENIED:
            return "access_denied";
        case CVIO_REASON_PORT_IN_USE:
            return "port_in_use";
        case CVIO_REASON_NO_REPLY:
            return "no_reply";
        case CVIO_REASON_REPLY_REFUSED:
            return "reply_refused";
        case CVIO_REASON_COMMAND_REFUSED:
            return "command_refused";
        case CVIO_REASON_FILE_NOT_FOUND:
            return "file_not_found";
        case CVIO_REASON_NOT_REGULAR_FILE:
            return "not_regular_file";
        case CVIO_REASON_NO_MEMORY:
            return "no_memory";
        case CVIO_REASON_OUT_OF_STEP:
            return "out_of_step";
        case CVIO_REASON_CANCELLED:
            return "cancelled";
    }
    return "other";
}

std::string reason_text(const CVIO_Failure& f) {
    return std::string(f.text, strnlen(f.text, sizeof f.text));
}

nlohmann::json reason_json(const CVIO_Failure& f) {
    if (!has_reason(f)) return nullptr;
    nlohmann::json j = {{"reason", reason_name(f.reason)}, {"text", reason_text(f)}};
    if (f.com_number != 0) j["com"] = f.com_number;
    if (f.command != 0) j["command"] = fmt::format("0x{:04X}", f.command);
    if (f.reason == CVIO_REASON_COMMAND_REFUSED) j["status"] = fmt::format("0x{:04X}", f.status);
    if (f.reason == CVIO_REASON_REPLY_REFUSED) j["check"] = f.check;
    if (f.reason == CVIO_REASON_NO_REPLY || f.reason == CVIO_REASON_OUT_OF_STEP) {
        j["waited_ms"] = f.waited_ms;
    }
    return j;
}

std::string call_failed(const char* call, int32_t rc, const CVIO_Failure& f) {
    std::string text = reason_text(f);
    if (!has_reason(f) || text.empty()) return fmt::format("{} returned {}", call, rc);
    return fmt::format("{} returned {}: {}", call, rc, text);
}

}  // namespace corvidctl
