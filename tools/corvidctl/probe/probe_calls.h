// The library calls of a command that works on a probe. On the command's own thread they are
// watched (call_watch.h: progress shown, Ctrl-C and --timeout handled); on a thread that works
// on one of several probes at once they run directly and report to that probe's progress line,
// which the command's thread watches instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "corvidu_io.h"
#include "probe/call_watch.h"

namespace corvidctl {

// What a thread working on one of several probes reports to. Called on that thread.
class ProbeProgress {
public:
    virtual ~ProbeProgress() = default;
    // A call begins: "updating the firmware".
    virtual void begin_call(const std::string& activity) = 0;
    virtual void on_event(int32_t phase, uint32_t done, uint32_t total) = 0;
};

// Makes the calling thread's calls report to `progress` (null: watched as usual).
void set_thread_probe_progress(ProbeProgress* progress);
// Whether the calling thread works on one of several probes (its calls report to a progress
// line): what it has to say then waits for the end, where each probe's report is printed.
bool on_probe_thread();

CallOutcome run_call(const WatchedCall& what, const std::function<int32_t()>& call);
CallOutcome run_progress_call(const WatchedCall& what,
                              const std::function<int32_t(CVIO_ProgressFn, void*)>& call);
// `work` may throw ToolError; it comes out here.
void run_work(const WatchedCall& what, const std::function<void()>& work);

}  // namespace corvidctl
