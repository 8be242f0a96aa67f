// The per-thread failure record and the texts of its reasons.
#include "base/failure.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

// Zero-initialised per thread: no constructor runs, nothing is allocated.
__thread FailureRecord t_failure_record;

namespace {

// Each text continues "the reply from the probe on ... was refused: ", so it has to read as a
// clause about the reply. An unknown code still gets a usable one.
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
    // Code 0 without a name means that no command is recorded. A name wins over the code when both
    // are there.
    const FailureRecord& r = t_failure_record;
    if (r.failure.command == 0 && r.command_name == nullptr) {
        out[0] = '\0';
    } else if (r.command_name != nullptr) {
        std::snprintf(out, size, " to %s", r.command_name);
    } else {
        std::snprintf(out, size, " to command 0x%04x", static_cast<unsigned>(r.failure.command));
    }
}

// Appends `piece` to the text in `out` (of `size` bytes), as far as it holds.
void append(char* out, size_t size, const char* piece) {
    size_t used = std::strlen(out);
    while (*piece != '\0' && used + 1 < size) out[used++] = *piece++;
    out[used] = '\0';
}

// "COM7", or "COM7 (rfc2217://lab-host:3007)" for a network port.
void port_part(char* out, size_t size, uint32_t com_number, const char* url) {
    std::snprintf(out, size, "COM%u", static_cast<unsigned>(com_number));
    if (url != nullptr && url[0] != '\0') {
        append(out, size, " (");
        append(out, size, url);
        append(out, size, ")");
    }
}

// The text of a reply that did not come or was refused, from the fields recorded.
void compose_reply_text() {
    const FailureRecord& r = t_failure_record;
    CVIO_Failure& f = t_failure_record.failure;
    char command[48];
    command_part(command, sizeof(command));
    char port[160];
    port_part(port, sizeof(port), f.com_number, r.url);
    char* text = f.text;
    const size_t size = sizeof(f.text);
    text[0] = '\0';
    if (f.reason == CVIO_REASON_NO_REPLY) {
        append(text, size, "no reply from the probe on ");
        append(text, size, port);
        append(text, size, command);
        // How the connection ended takes the place of the waiting time, as it says more about why
        // nothing came.
        if (r.ending[0] != '\0') {
            append(text, size, ": ");
            append(text, size, r.ending);
        } else {
            char waited[32];
            std::snprintf(waited, sizeof(waited), " after %u ms",
                          static_cast<unsigned>(f.waited_ms));
            append(text, size, waited);
        }
    } else {
        append(text, size, "the reply from the probe on ");
        append(text, size, port);
        append(text, size, command);
        append(text, size, " was refused: ");
        append(text, size, check_text(f.check));
        if (r.ending[0] != '\0') {
            append(text, size, " (");
            append(text, size, r.ending);
            append(text, size, ")");
        }
    }
}

// Starts a new record of `reason`: every field 0, the text empty.
CVIO_Failure& begin(int32_t reason) {
    std::memset(&t_failure_record, 0, sizeof(t_failure_record));
    t_failure_record.failure.reason = reason;
    return t_failure_record.failure;
}

}  // namespace

void failure_copy(CVIO_Failure* out) {
    // failure_clear resets the reason alone and leaves the other fields stale. The zeroed copy
    // keeps those leftovers from the caller.
    if (t_failure_record.failure.reason == CVIO_REASON_NONE) {
        std::memset(out, 0, sizeof(*out));
        return;
    }
    *out = t_failure_record.failure;
}

int32_t failure_reason() {
    return t_failure_record.failure.reason;
}

// The format is never handed to snprintf as a format. It is split at its "%s", and the port goes
// in between through append, which cuts a long URL at the end of the field. For "there is no port
// %s" the front part is 17 characters and the rest is empty; for "%s is in use by another program"
// the front part is empty. Each format set here must therefore contain one "%s".
void failure_port_open(uint32_t com_number, int32_t reason, const char* url, const char* detail) {
    const char* format = "%s did not open";
    switch (reason) {
        case CVIO_REASON_NO_SUCH_PORT:
            format = "there is no port %s";
            break;
        case CVIO_REASON_ACCESS_DENIED:
            format = "access to %s was denied";
            break;
        case CVIO_REASON_PORT_IN_USE:
            format = "%s is in use by another program";
            break;
        default:
            // The reason is overwritten as well as the text, so an unexpected code does not reach
            // the caller of CVIO_GetLastFailure.
            reason = CVIO_REASON_OTHER;
            break;
    }
    CVIO_Failure& f = begin(reason);
    f.com_number = com_number;
    char port[160];
    port_part(port, sizeof(port), com_number, url);
    const char* mark = std::strstr(format, "%s");
    f.text[0] = '\0';
    std::snprintf(f.text, sizeof(f.text), "%.*s", static_cast<int>(mark - format), format);
    append(f.text, sizeof(f.text), port);
    append(f.text, sizeof(f.text), mark + 2);
    if (detail != nullptr && detail[0] != '\0') {
        append(f.text, sizeof(f.text), ": ");
        append(f.text, sizeof(f.text), detail);
    }
}

// Works on the record that stands instead of beginning a new one, so the COM number, command and
// waiting time stay. A null url marks a local port and changes nothing.
void failure_on_network(const char* url, const char* ending) {
    FailureRecord& r = t_failure_record;
    if (url == nullptr) return;
    r.url[0] = '\0';
    append(r.url, sizeof(r.url), url);
    r.ending[0] = '\0';
    append(r.ending, sizeof(r.ending), ending != nullptr ? ending : "");
    CVIO_Failure& f = r.failure;
    if (f.reason == CVIO_REASON_NO_REPLY || f.reason == CVIO_REASON_REPLY_REFUSED) {
        compose_reply_text();
    } else if (f.reason == CVIO_REASON_OTHER) {
        // CVIO_REASON_OTHER is taken here to mean a write that did not complete, so this call
        // belongs directly after failure_port_write.
        char port[160];
        port_part(port, sizeof(port), f.com_number, r.url);
        f.text[0] = '\0';
        append(f.text, sizeof(f.text), "the write to ");
        append(f.text, sizeof(f.text), port);
        append(f.text, sizeof(f.text), " did not complete");
        if (r.ending[0] != '\0') {
            append(f.text, sizeof(f.text), ": ");
            append(f.text, sizeof(f.text), r.ending);
        }
    }
}

// Only the text changes; the note is not stored as a field, so recomposing the text does not bring
// it back.
void failure_add_note(const char* note) {
    CVIO_Failure& f = t_failure_record.failure;
    if (f.reason == CVIO_REASON_NONE || note == nullptr || note[0] == '\0') return;
    append(f.text, sizeof(f.text), "; ");
    append(f.text, sizeof(f.text), note);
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

// The command is not known at this point. The text is complete without it, and
// failure_name_command may add it later.
void failure_no_reply(uint32_t com_number, uint32_t waited_ms) {
    CVIO_Failure& f = begin(CVIO_REASON_NO_REPLY);
    f.com_number = com_number;
    f.waited_ms = waited_ms;
    compose_reply_text();
}

// The text is written once and not composed from the fields, so failure_name_command and
// failure_on_network leave it as it is.
void failure_out_of_step(uint32_t com_number, uint32_t waited_ms) {
    CVIO_Failure& f = begin(CVIO_REASON_OUT_OF_STEP);
    f.com_number = com_number;
    f.waited_ms = waited_ms;
    std::snprintf(f.text, sizeof(f.text),
                  "the link to the probe on COM%u is out of step: the probe did not answer the "
                  "resynchronising read within %u ms",
                  static_cast<unsigned>(com_number), static_cast<unsigned>(waited_ms));
}

void failure_reply_refused(uint32_t com_number, uint32_t check) {
    CVIO_Failure& f = begin(CVIO_REASON_REPLY_REFUSED);
    f.com_number = com_number;
    f.check = check;
    compose_reply_text();
}

// The first name given stays: when nested callers each name their command, the innermost call
// comes first and the later ones return here without effect. The pointer is stored, not the
// characters, which is why the name must be static.
void failure_name_command(uint16_t code, const char* name) {
    FailureRecord& r = t_failure_record;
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
    // Has to follow begin(), which sets the name to null.
    t_failure_record.command_name = name;
    if (name != nullptr) {
        std::snprintf(f.text, sizeof(f.text), "the probe refused %s with status 0x%04x", name,
                      static_cast<unsigned>(status));
    } else {
        std::snprintf(f.text, sizeof(f.text), "the probe refused command 0x%04x with status 0x%04x",
                      static_cast<unsigned>(code), static_cast<unsigned>(status));
    }
}

namespace {

// `why` separates a file that exists but does not open from one that is absent; null stands for
// absent. It is ignored for a file that is not regular, whose text already gives the cause.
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

void failure_file_open(const char* path, plat::OpenFault fault) {
    switch (fault) {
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

// The text passes through "%s", so a percent sign in it, perhaps from a path, is copied and not
// taken as a format.
void failure_other(const char* text) {
    CVIO_Failure& f = begin(CVIO_REASON_OTHER);
    std::snprintf(f.text, sizeof(f.text), "%s", text != nullptr ? text : "the call failed");
}

void failure_cancelled(uint32_t com_number, const char* holds) {
    CVIO_Failure& f = begin(CVIO_REASON_CANCELLED);
    f.com_number = com_number;
    std::snprintf(f.text, sizeof(f.text), "cancelled on COM%u: %s",
                  static_cast<unsigned>(com_number), holds != nullptr ? holds : "stopped");
}

void failure_not_regular(const char* text) {
    CVIO_Failure& f = begin(CVIO_REASON_NOT_REGULAR_FILE);
    std::snprintf(f.text, sizeof(f.text), "%s", text != nullptr ? text : "not a regular file");
}

// The record lies in thread storage and the text in its fixed field, so reporting the shortage
// needs no allocation here.
void failure_no_memory(const char* what) {
    CVIO_Failure& f = begin(CVIO_REASON_NO_MEMORY);
    std::snprintf(f.text, sizeof(f.text), "out of memory for %s",
                  what != nullptr ? what : "a record");
}

// Takes the failure with its finished text, so the port and ending already worded there come back
// with it. Nested objects undo themselves in reverse order, which leaves the outermost one's
// record standing.
FailureKept::FailureKept()
    : kept_(t_failure_record.failure), kept_name_(t_failure_record.command_name) {}

FailureKept::~FailureKept() {
    t_failure_record.failure = kept_;
    t_failure_record.command_name = kept_name_;
}
