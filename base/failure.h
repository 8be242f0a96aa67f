// The reason of the last failure on the calling thread, as CVIO_GetLastFailure hands it out.
//
// Cleared when an export starts; recorded by the place that finds a failure, with the fields it
// knows, and its text composed then, bounded by the record's fixed text field. Nothing here runs
// on a path that succeeds: a good path neither formats a text nor makes a system call. A later
// record of the same call replaces an earlier one, except where a FailureKept holds it (a
// clean-up that runs after the failure keeps the reason of the failure).
#pragma once

#include <cstdint>

#include "corvidu_io.h"
#include "platform/platform.h"

// The calling thread's record; failure.cpp writes and reads it, failure_clear resets it.
struct FailureRecord {
    CVIO_Failure failure;
    const char* command_name;  // static text naming failure.command, or null
    char url[128];             // the network port's URL, empty for a local port
    char ending[96];           // how the network port's connection ended, empty when it stands
};
// __thread: constant-initialised, so that the clear every export makes needs no call to see
// whether it must be initialised first.
extern __thread FailureRecord t_failure_record;

// Back to CVIO_REASON_NONE. Inline: every export clears it first.
inline void failure_clear() {
    t_failure_record.failure.reason = CVIO_REASON_NONE;
}

// Copies the record out.
void failure_copy(CVIO_Failure* out);

// The reason recorded on this thread now (CVIO_REASON_NONE when none).
int32_t failure_reason();

// A COM port that did not open: CVIO_REASON_NO_SUCH_PORT, CVIO_REASON_ACCESS_DENIED or
// CVIO_REASON_PORT_IN_USE; any other reason says that the port did not open, without why.
// For a port that the port map sends over the network, `url` names it and `detail` says what
// the network answered; both empty (or null) for a local port, where `detail`
// may say more of an access denied (the device and the group to join).
void failure_port_open(uint32_t com_number, int32_t reason, const char* url = nullptr,
                       const char* detail = nullptr);
// A port that opened but refused its line settings or time-outs.
void failure_port_setup(uint32_t com_number);
// A write to the port that did not complete.
void failure_port_write(uint32_t com_number);

// No byte of a reply came: the link waited `waited_ms` milliseconds for it.
void failure_no_reply(uint32_t com_number, uint32_t waited_ms);
// The link stayed out of step: the exchange that was to bring it back in step did not end
// within `waited_ms` milliseconds.
void failure_out_of_step(uint32_t com_number, uint32_t waited_ms);
// A reply that failed a check (CVIO_CHECK_*).
void failure_reply_refused(uint32_t com_number, uint32_t check);
// Names the command that the no-reply or refused-reply record of this thread concerns, when the
// record names none yet; `name` is a static text ("CMD_READ_FLASH"), or null for a code
// without a name. Any other record stays as it is.
void failure_name_command(uint16_t code, const char* name);
// The probe answered `code` with a nonzero `status`.
void failure_command_refused(uint32_t com_number, uint16_t code, const char* name, uint16_t status);

// A file named by the caller that plat::file_open did not open (asked right after it):
// CVIO_REASON_NOT_REGULAR_FILE for a FIFO, device or directory, CVIO_REASON_FILE_NOT_FOUND
// otherwise, the text saying why when the file exists.
void failure_file_open(const char* path, plat::OpenFault fault);
// A file that opened but is unsuitable: `what` says how ("is empty").
void failure_file_unsuitable(const char* path, const char* what);

// The port of the failure just recorded (no reply, a refused reply, a write that did not
// complete) is a network port: its text names `url`, and `ending`, when not null, says how the
// connection ended ("the far end closed the connection"). Any other record stays as it is.
void failure_on_network(const char* url, const char* ending);

// Adds `note` to the text of the record as a second clause ("...; ports.map line 3 ignored:
// ..."), as far as the text field holds it. Nothing when no failure is recorded.
void failure_add_note(const char* note);

// A failure of another kind; `text` says what, in one sentence.
void failure_other(const char* text);
// The operation on COM `com_number` stopped at a request boundary because a cancel was asked;
// `holds` says what the probe holds now ("0x00100000 to 0x00103FFF erased, ...").
void failure_cancelled(uint32_t com_number, const char* holds);
// A file named by the caller that is not a regular file, with a text of its own, naming it:
// CVIO_REASON_NOT_REGULAR_FILE.
void failure_not_regular(const char* text);

// An allocation of `what` ("the link record") failed.
void failure_no_memory(const char* what);

// Keeps the record of this thread as it stands and puts it back when it goes, whatever was
// recorded meanwhile.
class FailureKept {
public:
    FailureKept();
    ~FailureKept();
    FailureKept(const FailureKept&) = delete;
    FailureKept& operator=(const FailureKept&) = delete;

private:
    CVIO_Failure kept_;
    const char* kept_name_;
};
