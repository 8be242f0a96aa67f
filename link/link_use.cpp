// The registry of live links: a list under one SpinLock, held only to find a link and count a
// call in; and the close's wait for the calls that came before it (a condition variable and a
// generation count, so that no wake-up is lost between the count's check and the wait).
#include "link/link_use.h"

namespace {

SpinLock registry_lock;
ProbeLink* live_links = nullptr;  // under registry_lock

std::atomic<uint32_t> generation{0};
plat::SRWLOCK wait_lock = SRWLOCK_INIT;
plat::CONDITION_VARIABLE calls_ended = CONDITION_VARIABLE_INIT;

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

void wake_closes() {
    generation.fetch_add(1);
    plat::AcquireSRWLockExclusive(&wait_lock);
    plat::ReleaseSRWLockExclusive(&wait_lock);
    plat::WakeAllConditionVariable(&calls_ended);
}

void wait_for_change(uint32_t seen) {
    plat::AcquireSRWLockExclusive(&wait_lock);
    while (generation.load() == seen) {
        plat::SleepConditionVariableSRW(&calls_ended, &wait_lock, INFINITE, 0);
    }
    plat::ReleaseSRWLockExclusive(&wait_lock);
}

}  // namespace

void link_register(ProbeLink* link) {
    const SpinHold hold(registry_lock);
    link->users.store(0);
    link->next_live = live_links;
    live_links = link;
}

bool link_retire(ProbeLink* link) {
    {
        const SpinHold hold(registry_lock);
        if (link == nullptr || !is_live(link) || link->closing.load()) return false;
        link->closing.store(true);
    }
    for (;;) {
        const uint32_t seen = generation.load();
        if (link->users.load() == 0) break;
        wait_for_change(seen);
    }
    const SpinHold hold(registry_lock);
    take_out(link);
    return true;
}

LinkUse::LinkUse(ProbeLink* link) : link_(nullptr), locked_(false) {
    {
        const SpinHold hold(registry_lock);
        if (link == nullptr || !is_live(link) || link->closing.load()) return;
        link->users.fetch_add(1);
    }
    link_ = link;
    link->lock.lock();
    // A close that began while this call waited for its turn ends the call here.
    locked_ = !link->closing.load();
}

LinkUse::~LinkUse() {
    if (link_ == nullptr) return;
    link_->lock.unlock();
    if (link_->users.fetch_sub(1) == 1 && link_->closing.load()) wake_closes();
}
