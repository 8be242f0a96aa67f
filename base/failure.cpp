// The per-thread failure record and the texts of its reasons.
#include "base/failure.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

struct FailureRecord {
    CVIO_Failure failure;
    const char* command_name;  // static text naming failure.command, or null
};

// Zero-initialised per thread: no constructor runs, nothing is allocated.
thread_local FailureRecord t_record;

const char* check_text(uint32_t check) {
    switch (check) {
        case CVIO_CHECK_SYNC:
            return "its start or sync bytes were wrong";
        case CVIO_CHECK_SEQUENCE:
            return "its sequence number repeated the last one";
        case CVIO_CHECK_LENGTH:
            return "its announced length was out of range";
        case CVIO_CHECK_LINK_STATUS:
            return "its link status was not zero";
        case CVIO_CHECK_CUT_SHORT:
            return "it was cut short";
        case CVIO_CHECK_TOO_SHORT:
            return "it was too short for the command";
        default:
            return "it failed a check";
    }
}

// " to CMD_READ_FLASH", " to command 0x0042", or nothing when no command is named.
void command_part(char* out, size_t size) {
    const FailureRecord& r = t_record;
    if (r.failure.command == 0 && r.command_name == nullptr) {
        out[0] = '\0';
    } else if (r.command_name != nullptr) {
        std::snprintf(out, size, " to %s", r.command_name);
    } else {
        std::snprintf(out, size, " to command 0x%04x", static_cast<unsigned>(r.failure.command));
    }
}

// The text of a reply that did not come or was refused, from the fields recorded.
void compose_reply_text() {
    CVIO_Failure& f = t_record.failure;
    char command[48];
    command_part(command, sizeof(command));
    if (f.reason == CVIO_REASON_NO_REPLY) {
        std::snprintf(f.text, sizeof(f.text), "no reply from the probe on COM%u%s after %u ms",
                      static_cast<unsigned>(f.com_number), command,
                      static_cast<unsigned>(f.waited_ms));
    } else {
        std::snprintf(f.text, sizeof(f.text), "the reply from the probe on COM%u%s was refused: %s",
                      static_cast<unsigned>(f.com_number), command, check_text(f.check));
    }
}

// Starts a new record of `reason`: every field 0, the text empty.
CVIO_Failure& begin(int32_t reason) {
    std::memset(&t_record, 0, sizeof(t_record));
    t_record.failure.reason = reason;
    return t_record.failure;
}

}  // namespace

void failure_clear() {
    t_record.failure.reason = CVIO_REASON_NONE;
}

void failure_copy(CVIO_Failure* out) {
    if (t_record.failure.reason == CVIO_REASON_NONE) {
        std::memset(out, 0, sizeof(*out));
        return;
    }
    *out = t_record.failure;
}

int32_t failure_reason() {
    return t_record.failure.reason;
}

void failure_port_open(uint32_t com_number, int32_t reason, const char* denial) {
    const char* format = "COM%u did not open";
    switch (reason) {
        case CVIO_REASON_NO_SUCH_PORT:
            format = "there is no port COM%u";
            break;
        case CVIO_REASON_ACCESS_DENIED:
            format = "access to COM%u was denied";
            break;
        case CVIO_REASON_PORT_IN_USE:
            format = "COM%u is in use by another program";
            break;
        default:
            reason = CVIO_REASON_OTHER;
            break;
    }
    CVIO_Failure& f = begin(reason);
    f.com_number = com_number;
    const int used =
        std::snprintf(f.text, sizeof(f.text), format, static_cast<unsigned>(com_number));
    if (reason == CVIO_REASON_ACCESS_DENIED && denial != nullptr && *denial != '\0' && used > 0 &&
        static_cast<size_t>(used) < sizeof(f.text)) {
        std::snprintf(f.text + used, sizeof(f.text) - static_cast<size_t>(used), ": %s", denial);
    }
}

void failure_port_setup(uint32_t com_number) {
    CVIO_Failure& f = begin(CVIO_REASON_OTHER);
    f.com_number = com_number;
    std::snprintf(f.text, sizeof(f.text), "COM%u opened but did not take its line settings",
                  static_cast<unsigned>(com_number));
}

void failure_port_write(uint32_t com_number) {
    CVIO_Failure& f = begin(CVIO_REASON_OTHER);
    f.com_number = com_number;
    std::snprintf(f.text, sizeof(f.text), "the write to COM%u did not complete",
                  static_cast<unsigned>(com_number));
}

void failure_no_reply(uint32_t com_number, uint32_t waited_ms) {
    CVIO_Failure& f = begin(CVIO_REASON_NO_REPLY);
    f.com_number = com_number;
    f.waited_ms = waited_ms;
    compose_reply_text();
}

void failure_reply_refused(uint32_t com_number, uint32_t check) {
    CVIO_Failure& f = begin(CVIO_REASON_REPLY_REFUSED);
    f.com_number = com_number;
    f.check = check;
    compose_reply_text();
}

void failure_name_command(uint16_t code, const char* name) {
    FailureRecord& r = t_record;
    const int32_t reason = r.failure.reason;
    if (reason != CVIO_REASON_NO_REPLY && reason != CVIO_REASON_REPLY_REFUSED) return;
    if (r.failure.command != 0 || r.command_name != nullptr) return;
    r.failure.command = code;
    r.command_name = name;
    compose_reply_text();
}

void failure_command_refused(uint32_t com_number, uint16_t code, const char* name,
                             uint16_t status) {
    CVIO_Failure& f = begin(CVIO_REASON_COMMAND_REFUSED);
    f.com_number = com_number;
    f.command = code;
    f.status = status;
    t_record.command_name = name;
    if (name != nullptr) {
        std::snprintf(f.text, sizeof(f.text), "the probe refused %s with status 0x%04x", name,
                      static_cast<unsigned>(status));
    } else {
        std::snprintf(f.text, sizeof(f.text), "the probe refused command 0x%04x with status 0x%04x",
                      static_cast<unsigned>(code), static_cast<unsigned>(status));
    }
}

namespace {

void record_file(int32_t reason, const char* path, const char* why) {
    CVIO_Failure& f = begin(reason);
    if (path == nullptr) path = "";
    if (reason == CVIO_REASON_NOT_REGULAR_FILE) {
        std::snprintf(f.text, sizeof(f.text), "\"%s\" is not a regular file", path);
    } else if (why != nullptr) {
        std::snprintf(f.text, sizeof(f.text), "the file \"%s\" does not open: %s", path, why);
    } else {
        std::snprintf(f.text, sizeof(f.text), "the file \"%s\" does not exist", path);
    }
}

}  // namespace

void failure_file_open(const char* path) {
    switch (plat::file_open_fault()) {
        case plat::OpenFault::NotRegular:
            record_file(CVIO_REASON_NOT_REGULAR_FILE, path, nullptr);
            break;
        case plat::OpenFault::AccessDenied:
            record_file(CVIO_REASON_FILE_NOT_FOUND, path, "access denied");
            break;
        case plat::OpenFault::NotFound:
            record_file(CVIO_REASON_FILE_NOT_FOUND, path, nullptr);
            break;
        default:
            record_file(CVIO_REASON_FILE_NOT_FOUND, path, "the system refused it");
            break;
    }
}

void failure_file_unsuitable(const char* path, const char* what) {
    CVIO_Failure& f = begin(CVIO_REASON_OTHER);
    std::snprintf(f.text, sizeof(f.text), "the file \"%s\" %s", path != nullptr ? path : "",
                  what != nullptr ? what : "is unsuitable");
}

void failure_other(const char* text) {
    CVIO_Failure& f = begin(CVIO_REASON_OTHER);
    std::snprintf(f.text, sizeof(f.text), "%s", text != nullptr ? text : "the call failed");
}

void failure_no_memory(const char* what) {
    CVIO_Failure& f = begin(CVIO_REASON_NO_MEMORY);
    std::snprintf(f.text, sizeof(f.text), "out of memory for %s",
                  what != nullptr ? what : "a record");
}

FailureKept::FailureKept() : kept_(t_record.failure), kept_name_(t_record.command_name) {}

FailureKept::~FailureKept() {
    t_record.failure = kept_;
    t_record.command_name = kept_name_;
}
