// Library calls watched while they run. The call runs on a worker thread; this thread shows
// its progress, says so when the probe has kept it waiting for more than 2 s, and on Ctrl-C says
// what was cut short and what state the flash may be in. --timeout is kept by the library: the
// link of the command (limit_replies) is given a reply time limit of what is left of --timeout
// since the probe last answered, so that a call the probe does not answer returns with its
// reason in time and the command ends with exit 5 on its own, closing the port as it goes. Only
// a call on no such link (a first DTC_IO_Open, whose feature query runs inside it) is still
// ended from this thread after --timeout seconds without an answer or progress. A call that
// keeps reporting progress is never cut, however long it takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "corvidu_io.h"
#include "ui/tool_error.h"

namespace corvidctl {

// The last progress event seen.
struct ProgressState {
    bool any = false;
    int32_t phase = CVIO_PHASE_DONE;
    uint32_t done = 0;
    uint32_t total = 0;
};

struct WatchedCall {
    // What the call does, for "... while reading the firmware version": "reading the firmware
    // version".
    std::string activity;
    // The operation as a noun, for "firmware update interrupted after ...".
    std::string operation;
    // What the probe may hold when the call is cut short at `progress`: "0x00000000-0x00030000
    // partly programmed; run it again". Unset: "nothing was changed".
    std::function<std::string(const ProgressState& progress)> state_after;
    // Draw the progress events (bars on a terminal, lines otherwise).
    bool show_progress = false;
    // A call that the probe did not answer within the reply time limit returns its outcome
    // (`unanswered` set) instead of throwing the timeout error: for a caller that may try
    // again, and throws unanswered_error() when it does not.
    bool unanswered_returns = false;
};

struct CallOutcome {
    int32_t rc = 0;
    CVIO_Failure failure{};  // the library's reason, read on the calling thread when rc != 0
    ProgressState progress;
    bool unanswered = false;  // the probe did not answer within --timeout (unanswered_returns)
};

// The timeout error (exit 5) of a watched call that came back `unanswered`.
ToolError unanswered_error(const WatchedCall& what, const CallOutcome& out);

// The next watched call starts afresh: its reply time limit is the whole of --timeout, as if
// the probe had answered just now (an operation run again after a failure).
void restart_reply_limit();

// The link or connection whose replies the watched calls bound by --timeout, from the time
// the wait for the probe began (before its open: the open's own pause counts), until
// stop_limiting_replies. Every call is given at least half a second.
void limit_replies(ZQ_Link link, std::chrono::steady_clock::time_point waiting_since);
void limit_replies(DTC_Handle handle, std::chrono::steady_clock::time_point waiting_since);
void stop_limiting_replies();

// Runs `call`; returns when it returned. Throws ToolError (exit 5) when the probe did not answer
// the call within the reply time limit; ends the process (exit 5 or 130) on the timeout of a
// call without a limit, or on Ctrl-C.
CallOutcome watch_call(const WatchedCall& what, const std::function<int32_t()>& call);
// The same for the calls with a progress callback.
CallOutcome watch_progress_call(const WatchedCall& what,
                                const std::function<int32_t(CVIO_ProgressFn, void*)>& call);

// Runs `work` (which may throw ToolError) on the worker, watched like a call; its exception
// comes out here.
void watch_work(const WatchedCall& what, const std::function<void()>& work);

// "96 KiB of 192 KiB", "3 of 48 sectors": the amount a progress state stands for.
std::string progress_amount(const ProgressState& p);

}  // namespace corvidctl
