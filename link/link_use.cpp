// The registry of live links: a list under one short lock, never held across I/O; and the
// close's wait for the calls that came before it.
#include "link/link_use.h"

namespace {

plat::SRWLOCK registry_lock = SRWLOCK_INIT;
plat::CONDITION_VARIABLE calls_ended = CONDITION_VARIABLE_INIT;
ProbeLink* live_links = nullptr;  // under registry_lock

// Under registry_lock: true when `link` is in the list.
bool is_live(const ProbeLink* link) {
    for (const ProbeLink* l = live_links; l != nullptr; l = l->next_live) {
        if (l == link) return true;
    }
    return false;
}

void take_out(const ProbeLink* link) {
    for (ProbeLink** place = &live_links; *place != nullptr; place = &(*place)->next_live) {
        if (*place == link) {
            *place = link->next_live;
            return;
        }
    }
}

}  // namespace

void link_register(ProbeLink* link) {
    const ShortLock hold(registry_lock);
    link->users = 0;
    link->next_live = live_links;
    live_links = link;
}

bool link_retire(ProbeLink* link) {
    const ShortLock hold(registry_lock);
    if (link == nullptr || !is_live(link) || link->closing.load()) return false;
    link->closing.store(true);
    while (link->users != 0) {
        plat::SleepConditionVariableSRW(&calls_ended, &registry_lock, INFINITE, 0);
    }
    take_out(link);
    return true;
}

LinkUse::LinkUse(ProbeLink* link) : link_(nullptr), locked_(false) {
    {
        const ShortLock hold(registry_lock);
        if (link == nullptr || !is_live(link) || link->closing.load()) return;
        ++link->users;
    }
    link_ = link;
    link->lock.lock();
    // A close that began while this call waited for its turn ends the call here.
    locked_ = !link->closing.load();
}

LinkUse::~LinkUse() {
    if (link_ == nullptr) return;
    link_->lock.unlock();
    const ShortLock hold(registry_lock);
    if (--link_->users == 0 && link_->closing.load()) plat::WakeAllConditionVariable(&calls_ended);
}
