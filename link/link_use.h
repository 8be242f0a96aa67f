// The lifetime of a link among threads: which links are live, and the use that a call makes of
// one.
//
// A link is live from the end of its open until its close begins. A call on a link (a ZQ55xx_*
// or CVIO_* export) takes a LinkUse first: it counts itself in under the registry's short lock
// when the link is live, then takes the link's own lock in turn, so calls on one link run one
// at a time and calls on different links side by side. A close marks the link closing, waits
// for the calls that counted themselves in before it, and only then frees it: a call already
// running ends as it would alone; one still waiting for the lock ends with -1 at once; a call
// made after the close began, or with a handle that names no live link, touches nothing.
#pragma once

#include "link/probe_link.h"

// Makes a newly opened link live.
void link_register(ProbeLink* link);

// Begins the close of `link`: false when it is not live or its close already began. Otherwise
// waits until no other call uses it and takes it out of the registry; the caller then frees it.
bool link_retire(ProbeLink* link);

class LinkUse {
public:
    explicit LinkUse(ProbeLink* link);
    ~LinkUse();
    LinkUse(const LinkUse&) = delete;
    LinkUse& operator=(const LinkUse&) = delete;

    // True when the call may work on the link: it was live and its close did not begin.
    bool held() const { return locked_; }

private:
    ProbeLink* link_;  // null when the call did not count itself in
    bool locked_;
};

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
