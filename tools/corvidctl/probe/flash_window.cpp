#include "probe/flash_window.h"

#include <fmt/format.h>

#include <cstdio>

#include "probe/probe_calls.h"
#include "ui/failure_reason.h"
#include "ui/session.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

void set_window(ZQ_Link link, uint32_t window) {
    const int32_t rc = CVIO_SetFlashWindow(link, window);
    if (rc != ZQ_OK) {
        throw ToolError(kExitFailed,
                        fmt::format("the library refused a flash window of {}: CVIO_SetFlashWindow "
                                    "returned {}",
                                    window, rc));
    }
}

// A request on the link failed: the probe refused it, its reply did not come or failed its
// checks, or the link lost step. A refused file or image, and a cut short run, are not such.
bool failed_on_a_request(const CallOutcome& out) {
    if (out.rc == ZQ_OK) return false;
    switch (out.failure.reason) {
        case CVIO_REASON_COMMAND_REFUSED:
        case CVIO_REASON_NO_REPLY:
        case CVIO_REASON_REPLY_REFUSED:
        case CVIO_REASON_OUT_OF_STEP:
            return true;
        default:
            return false;
    }
}

// Said at once on the command's own thread; on a probe's thread of several the report at the
// end says it (retry_note, retry_words).
void tell_retry(const WatchedCall& what, const WindowedOutcome& w) {
    if (on_probe_thread()) return;
    std::fflush(stdout);
    fmt::print(stderr, "corvidctl {}: the {} at window {} failed on a request of the link: {}\n",
               session().command, what.operation, w.window, w.why);
    fmt::print(stderr,
               "corvidctl {}: trying the whole {} once more at window 1, one request at a "
               "time\n",
               session().command, what.operation);
    std::fflush(stderr);
}

}  // namespace

uint32_t flash_window_for(uint32_t given, const ListedProbe& probe) {
    if (given != 0) return given;
    return probe.network ? kNetworkFlashWindow : kLocalFlashWindow;
}

WindowedOutcome run_windowed_call(ZQ_Link link, uint32_t window, const char* call_name,
                                  const WatchedCall& what,
                                  const std::function<int32_t(CVIO_ProgressFn, void*)>& call,
                                  const std::function<bool(const CallOutcome&)>& may_retry) {
    WindowedOutcome w;
    w.window = window;
    WatchedCall run = what;
    run.unanswered_returns = true;
    set_window(link, window);
    w.out = run_progress_call(run, call);
    if (window > 1 && failed_on_a_request(w.out) && may_retry(w.out)) {
        w.retried = true;
        w.why = call_failed(call_name, w.out.rc, w.out.failure);
        w.reason = reason_json(w.out.failure);
        tell_retry(what, w);
        set_window(link, 1);
        restart_reply_limit();
        run.activity = what.activity + " again at window 1";
        w.out = run_progress_call(run, call);
    }
    if (w.out.unanswered) {
        ToolError e = unanswered_error(what, w.out);
        throw ToolError(e.exit_code(), e.what() + retry_words(w), e.reason(), window_keys(w));
    }
    return w;
}

nlohmann::json window_keys(const WindowedOutcome& w) {
    nlohmann::json retry = nullptr;
    if (w.retried) retry = {{"window", 1}, {"failure", w.why}, {"reason", w.reason}};
    return {{"window", w.window}, {"retry", retry}};
}

std::string retry_words(const WindowedOutcome& w) {
    if (!w.retried) return std::string();
    return fmt::format(
        "; that was the second run, at window 1, after the first at window {} "
        "failed: {}",
        w.window, w.why);
}

void add_retry_warning(const WindowedOutcome& w, ProbeResult* r) {
    if (!w.retried || !on_probe_thread()) return;
    r->warnings.push_back(
        fmt::format("the first run at window {} failed on a request of the link "
                    "({}); the second, at window 1, went through",
                    w.window, w.why));
}

}  // namespace corvidctl
