// The lifetime of a link among threads: which links callers hold, and the use that a call makes
// of one.
//
// A link that ZQ55xx_Open hands out is named by an opaque handle (base/handle_table.h), never by
// its address: a handle names its link from the end of the open until its close begins, and
// names nothing after, even once a later open has reused the link's memory. A call on a link (a
// ZQ55xx_* or CVIO_* export) takes a LinkUse first: under the registry's short lock it finds the
// link that the handle names and counts itself in, then takes the link's own lock in turn, so
// calls on one link run one at a time and calls on different links side by side. The export
// then works on use.link(), the record, and never on the handle. A close takes the handle back
// (later calls with it are refused), marks the link closing, waits for the calls that counted
// themselves in before it, and only then frees it: a call already running ends as it would
// alone; one still waiting for the lock ends with -1 at once; a call made after the close began,
// or with a handle that names no link, touches nothing.
//
// The links of the driver interface's instances are never handed out: the instance owns its
// link and the connections that use it take its lock directly (LinkLock, and ClientUse of
// transport/connection_use.h).
#pragma once

#include "base/export_lock.h"
#include "corvidu_io.h"
#include "link/probe_link.h"

// Makes a newly opened link ready for use (link_open).
void link_register(ProbeLink* link);

// Hands `link` out to a caller: its new handle, or null when every handle is in use (the open
// then fails).
ZQ_Link link_hand_out(ProbeLink* link);

// Takes back the handle of a link for its close: the link that `handle` named, which the caller
// then closes with link_close, or null when it names no link (null, never handed out, closed,
// or its close begun on another thread).
ProbeLink* link_take_back(ZQ_Link handle);

// Begins the close of `link`, which the caller owns: false for null or when its close already
// began. Otherwise waits until no other call uses it; the caller then frees it.
bool link_retire(ProbeLink* link);

// The link that `handle` names now, without counting a call in: for code that keeps the link
// from being closed by other means (a test driving the layers below the exports). Null when it
// names none.
ProbeLink* link_of_handle(ZQ_Link handle);

class LinkUse {
public:
    explicit LinkUse(ZQ_Link handle);
    ~LinkUse();
    LinkUse(const LinkUse&) = delete;
    LinkUse& operator=(const LinkUse&) = delete;

    // The link that the call works on: the link that the handle named, when its close did not
    // begin; null otherwise (the call then touches nothing).
    ProbeLink* link() const { return locked_ ? link_ : nullptr; }

private:
    ProbeLink* link_;  // null when the call did not count itself in
    bool locked_;
};

// The frame of a call on a link that a caller holds: body(link) on the link that `handle`
// names, held for the call; `refused` when the handle names no link or its close began.
template <typename Body>
inline int32_t with_link(ZQ_Link handle, int32_t refused, Body body) {
    const LinkUse use(handle);
    ProbeLink* const link = use.link();
    if (link == nullptr) return refused;
    return body(link);
}

// The frame of a ZQ55xx_* or CVIO_* export on a link: with_link, refused with `refused` from
// inside a progress callback too.
template <typename Body>
inline int32_t on_link(ZQ_Link handle, int32_t refused, Body body) {
    return outside_callback(refused, [&] { return with_link(handle, refused, body); });
}

// Asks the long operation running on the link that `handle` names to stop at its next request
// boundary; nothing when none runs or the handle names no link. Lock-free: safe on any thread
// and in a signal handler (base/cancel.h).
void link_cancel(ZQ_Link handle);

// The link's operation, for the length of a call that can be cancelled: `link->cancel` holds
// the call's mark on the board of the links handed out.
class CancellableCall {
public:
    CancellableCall(ProbeLink* link, ZQ_Link handle);
    ~CancellableCall();
    CancellableCall(const CancellableCall&) = delete;
    CancellableCall& operator=(const CancellableCall&) = delete;

private:
    ProbeLink* link_;
};

// with_link for the long operations, which a cancel may stop (link_cancel).
template <typename Body>
inline int32_t with_cancellable_link(ZQ_Link handle, int32_t refused, Body body) {
    return with_link(handle, refused, [&](ProbeLink* link) {
        const CancellableCall call(link, handle);
        return body(link);
    });
}

// on_link for the long operations.
template <typename Body>
inline int32_t on_cancellable_link(ZQ_Link handle, int32_t refused, Body body) {
    return outside_callback(refused, [&] { return with_cancellable_link(handle, refused, body); });
}

// Takes `link`'s lock for the caller and lets it go at the end of the scope; for a link that the
// caller keeps from being closed by other means (a connection's link).
class LinkLock {
public:
    explicit LinkLock(ProbeLink* link) : link_(link) {
        if (link_ != nullptr) link_->lock.lock();
    }
    ~LinkLock() {
        if (link_ != nullptr) link_->lock.unlock();
    }
    LinkLock(const LinkLock&) = delete;
    LinkLock& operator=(const LinkLock&) = delete;

private:
    ProbeLink* link_;
};
