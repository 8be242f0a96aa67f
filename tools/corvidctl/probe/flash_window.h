// The flash window of a firmware update or an application store: how many flash requests the
// library may keep in flight on the link (--window), by default more on a network port, where
// each round trip is long, than on a local one; and the one more run at a window of 1 when a
// windowed run failed on a request of the link.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "corvidu_io.h"
#include "probe/call_watch.h"
#include "probe/probe_command.h"
#include "probe/probe_listing.h"

namespace corvidctl {

constexpr uint32_t kNetworkFlashWindow = 8;  // a port that the port map sends over the network
constexpr uint32_t kLocalFlashWindow = 1;    // a serial device of this machine

// The window for `probe`: `given` (--window, 0 when not given), else the default of its port.
uint32_t flash_window_for(uint32_t given, const ListedProbe& probe);

// How an operation ran with its window.
struct WindowedOutcome {
    CallOutcome out;        // of the last run
    uint32_t window = 1;    // of the first run
    bool retried = false;   // run once more at a window of 1
    std::string why;        // then: the first run's failure, "CVIO_... returned -1: ..."
    nlohmann::json reason;  // and its reason as JSON
};

// Sets `window` on `link` and runs `call` (named `call_name`) as `what` says. When the window
// is above 1, the run failed on a request of the link (a refused command, a reply that did not
// come or failed its checks, the link out of step) and `may_retry` allows it, tells which
// request failed and that it tries again, and runs the whole operation once more at a window
// of 1. Throws ToolError when the library refuses the window, and the timeout error (exit 5) of
// a last run that the probe did not answer within --timeout.
WindowedOutcome run_windowed_call(ZQ_Link link, uint32_t window, const char* call_name,
                                  const WatchedCall& what,
                                  const std::function<int32_t(CVIO_ProgressFn, void*)>& call,
                                  const std::function<bool(const CallOutcome&)>& may_retry);

// The keys of the command's JSON result, or of its error object: "window" and "retry" (null,
// or {window, failure, reason} after a retry).
nlohmann::json window_keys(const WindowedOutcome& w);

// For a failure's message: "" when there was no retry, else "; that was the second run, at
// window 1, after the first at window 8 failed: ...".
std::string retry_words(const WindowedOutcome& w);

// A retry that went through, as a warning of the result `r`, where it was not told as it
// happened (on a probe's thread of several).
void add_retry_warning(const WindowedOutcome& w, ProbeResult* r);

}  // namespace corvidctl
