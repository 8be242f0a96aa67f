// The thread's "inside a progress callback" mark and the refusal of calls made there.
#include "base/export_lock.h"

#include "base/failure.h"

__thread bool t_inside_progress_callback = false;

void record_refused_inside_callback() {
    failure_other(
        "a call from inside a progress callback is refused: the operation that called "
        "it is still running");
}

CallbackScope::CallbackScope() : outer_(t_inside_progress_callback) {
    t_inside_progress_callback = true;
}

CallbackScope::~CallbackScope() {
    t_inside_progress_callback = outer_;
}
