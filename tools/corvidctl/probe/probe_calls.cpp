#include "probe/probe_calls.h"

#include "ui/failure_reason.h"

namespace corvidctl {

namespace {

thread_local ProbeProgress* t_progress = nullptr;

struct Relay {
    ProbeProgress* to;
    ProgressState last;
};

void CORVIDU_IO_CALL relay_event(void* context, int32_t phase, uint32_t done, uint32_t total) {
    auto* relay = static_cast<Relay*>(context);
    relay->last = {true, phase, done, total};
    relay->to->on_event(phase, done, total);
}

}  // namespace

void set_thread_probe_progress(ProbeProgress* progress) {
    t_progress = progress;
}

bool on_probe_thread() {
    return t_progress != nullptr;
}

CallOutcome run_call(const WatchedCall& what, const std::function<int32_t()>& call) {
    if (t_progress == nullptr) return watch_call(what, call);
    t_progress->begin_call(what.activity);
    CallOutcome out;
    out.rc = call();
    if (out.rc != 0) out.failure = last_failure();
    return out;
}

CallOutcome run_progress_call(const WatchedCall& what,
                              const std::function<int32_t(CVIO_ProgressFn, void*)>& call) {
    if (t_progress == nullptr) return watch_progress_call(what, call);
    t_progress->begin_call(what.activity);
    Relay relay{t_progress, {}};
    CallOutcome out;
    out.rc = call(&relay_event, &relay);
    if (out.rc != 0) out.failure = last_failure();
    out.progress = relay.last;
    return out;
}

void run_work(const WatchedCall& what, const std::function<void()>& work) {
    if (t_progress == nullptr) {
        watch_work(what, work);
        return;
    }
    t_progress->begin_call(what.activity);
    work();
}

}  // namespace corvidctl
