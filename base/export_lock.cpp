// The thread's "inside a progress callback" mark and the refusal of calls made there.
#include "base/export_lock.h"

#include "base/failure.h"

namespace {

thread_local bool t_inside_callback = false;

}  // namespace

bool inside_progress_callback() {
    return t_inside_callback;
}

bool refused_inside_callback() {
    if (!t_inside_callback) return false;
    failure_other(
        "a call from inside a progress callback is refused: the operation that called "
        "it is still running");
    return true;
}

CallbackScope::CallbackScope() : outer_(t_inside_callback) {
    t_inside_callback = true;
}

CallbackScope::~CallbackScope() {
    t_inside_callback = outer_;
}
