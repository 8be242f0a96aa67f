// What every export checks first: whether it was called from inside a progress callback.
//
// A long maintenance operation calls its caller's progress callback on the caller's thread,
// in the middle of its work on a link. A call into the library from there would run on the
// link that the operation is using (a close would free it under the operation), so every
// export but the three that only read (DTC_Get_Error, CVIO_GetLastFailure, CVIO_GetVersion)
// refuses such a call at once, records why, and changes nothing else.
#pragma once

// The calling thread's mark, set by CallbackScope only. __thread: constant-initialised, so that
// the check every export makes reads it without a call to see whether it needs initialising.
extern __thread bool t_inside_progress_callback;

// True on a thread while it runs a progress callback.
inline bool inside_progress_callback() {
    return t_inside_progress_callback;
}

// Records the failure reason of a call refused inside a progress callback.
void record_refused_inside_callback();

// When the calling thread is inside a progress callback: records the failure reason that says
// so and returns true (the export then returns its refusal). False otherwise. Inline: every
// export asks first.
inline bool refused_inside_callback() {
    if (!t_inside_progress_callback) return false;
    record_refused_inside_callback();
    return true;
}

// The frame of every export but the three that only read: refused with `refused` from inside a
// progress callback, otherwise body() and its result. The frames of the link and connection
// exports (link/link_use.h, dtc/export_frame.h) begin with it.
template <typename Result, typename Body>
inline Result outside_callback(Result refused, Body body) {
    if (refused_inside_callback()) return refused;
    return body();
}

// Marks the calling thread as inside a progress callback for its lifetime. The failure record
// of the operation is kept: what a refused call inside the callback records is gone once the
// callback returns.
class CallbackScope {
public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    bool outer_;
};
