// Progress of the long maintenance operations (firmware update, application store, download):
// a callback and its context, passed down by value to every step that reports. The exports of
// the probe link pass none; the extension exports pass their caller's.
#pragma once

#include <cstdint>

#include "base/export_lock.h"
#include "base/failure.h"
#include "corvidu_io.h"

enum class ProgressPhase : int32_t {
    Erase = CVIO_PHASE_ERASE,        // done/total: sectors
    Program = CVIO_PHASE_PROGRAM,    // bytes
    Verify = CVIO_PHASE_VERIFY,      // bytes
    Download = CVIO_PHASE_DOWNLOAD,  // bytes
    Done = CVIO_PHASE_DONE,
    Failed = CVIO_PHASE_FAILED,
};

struct Progress {
    CVIO_ProgressFn callback = nullptr;  // null: nothing is reported
    void* context = nullptr;

    // The callback runs marked as inside a callback: a call it makes into the library is
    // refused, and the operation's failure record is as it was when the callback returns.
    void report(ProgressPhase phase, uint32_t done, uint32_t total) const {
        if (callback == nullptr) return;
        const FailureKept kept;
        const CallbackScope inside;
        callback(context, static_cast<int32_t>(phase), done, total);
    }
};

// Forwards each report to the caller's callback and keeps the last one's counts.
struct ReportsSeen {
    Progress caller;
    bool any = false;
    uint32_t done = 0;
    uint32_t total = 0;

    static void CORVIDU_IO_CALL forward(void* context, int32_t phase, uint32_t done,
                                        uint32_t total) {
        ReportsSeen* seen = static_cast<ReportsSeen*>(context);
        seen->any = true;
        seen->done = done;
        seen->total = total;
        seen->caller.callback(seen->caller.context, phase, done, total);
    }
};

// Runs `operation` with the caller's progress; a failure after the first report adds FAILED
// with that report's counts. Without a callback the operation runs as the ZQ55xx_ call does.
template <typename Operation>
int32_t with_failed_report(CVIO_ProgressFn callback, void* context, Operation operation) {
    if (callback == nullptr) return operation(Progress{});
    ReportsSeen seen{Progress{callback, context}};
    const int32_t result = operation(Progress{&ReportsSeen::forward, &seen});
    if (result != 0 && seen.any) seen.caller.report(ProgressPhase::Failed, seen.done, seen.total);
    return result;
}
