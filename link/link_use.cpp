// The registry of the links handed out: their handles under one SpinLock, held only to find a
// link and count a call in; and the close's wait for the calls that came before it (a condition
// variable and a generation count, so that no wake-up is lost between the count's check and the
// wait).
#include "link/link_use.h"

#include "base/handle_table.h"

namespace {

SpinLock registry_lock;
HandleTable handles;  // under registry_lock

std::atomic<uint32_t> generation{0};
plat::SRWLOCK wait_lock = SRWLOCK_INIT;
plat::CONDITION_VARIABLE calls_ended = CONDITION_VARIABLE_INIT;

uintptr_t value_of(ZQ_Link handle) {
    return reinterpret_cast<uintptr_t>(handle);
}

// Under registry_lock: the link that `handle` names, or null.
ProbeLink* named(ZQ_Link handle) {
    return static_cast<ProbeLink*>(handles.find(value_of(handle)));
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
    link->users.store(0);
    link->closing.store(false);
}

ZQ_Link link_hand_out(ProbeLink* link) {
    if (link == nullptr) return nullptr;
    const SpinHold hold(registry_lock);
    return reinterpret_cast<ZQ_Link>(handles.add(link));
}

ProbeLink* link_take_back(ZQ_Link handle) {
    const SpinHold hold(registry_lock);
    ProbeLink* link = named(handle);
    if (link == nullptr || link->closing.load()) return nullptr;
    handles.remove(value_of(handle));
    return link;
}

bool link_retire(ProbeLink* link) {
    {
        const SpinHold hold(registry_lock);
        if (link == nullptr || link->closing.load()) return false;
        link->closing.store(true);
    }
    for (;;) {
        const uint32_t seen = generation.load();
        if (link->users.load() == 0) break;
        wait_for_change(seen);
    }
    return true;
}

ProbeLink* link_of_handle(ZQ_Link handle) {
    const SpinHold hold(registry_lock);
    return named(handle);
}

LinkUse::LinkUse(ZQ_Link handle) : link_(nullptr), locked_(false) {
    ProbeLink* link = nullptr;
    {
        const SpinHold hold(registry_lock);
        link = named(handle);
        if (link == nullptr || link->closing.load()) return;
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
