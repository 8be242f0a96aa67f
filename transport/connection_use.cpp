// The registry of live connections (their handles) and the use of one by a call.
//
// The registry's lock is a SpinLock: a call holds it only to find its connection and count
// itself in. Waits (a close for the calls before it, an open for a busy instance) go through
// a generation count and a condition variable: a waiter notes the generation under the lock,
// lets the lock go and sleeps until the generation moves; whoever changes what waiters wait for
// moves it and wakes them. A call counts itself out with an atomic decrement, without the lock.
#include "transport/connection_use.h"

#include "base/handle_table.h"
#include "link/probe_link.h"

namespace {

SpinLock the_lock;
HandleTable handles;  // under the_lock: the live connections

std::atomic<uint32_t> generation{0};
plat::SRWLOCK wait_lock = SRWLOCK_INIT;
plat::CONDITION_VARIABLE wait_change = CONDITION_VARIABLE_INIT;

thread_local ClientUse* t_use = nullptr;

// Under the_lock: the live connection that `handle` names, or null.
IoClient* named(DTC_Handle handle) {
    return static_cast<IoClient*>(handles.find(reinterpret_cast<uintptr_t>(handle)));
}

ProbeLink* link_of(const IoClient* client) {
    return client->instance != nullptr ? client->instance->link : nullptr;
}

uint32_t load(const uint32_t* field) {
    return __atomic_load_n(field, __ATOMIC_SEQ_CST);
}

void store(uint32_t* field, uint32_t value) {
    __atomic_store_n(field, value, __ATOMIC_SEQ_CST);
}

// Counts a call out of `client`; the last call out of a closing connection wakes its close.
void count_out(IoClient* client) {
    if (__atomic_sub_fetch(&client->users, 1u, __ATOMIC_SEQ_CST) == 0 &&
        load(&client->closing) != 0) {
        connections_changed();
    }
}

}  // namespace

SpinLock& connections_lock() {
    return the_lock;
}

uint32_t connections_generation() {
    return generation.load();
}

void connections_wait(uint32_t seen) {
    plat::AcquireSRWLockExclusive(&wait_lock);
    while (generation.load() == seen) {
        plat::SleepConditionVariableSRW(&wait_change, &wait_lock, INFINITE, 0);
    }
    plat::ReleaseSRWLockExclusive(&wait_lock);
}

void connections_changed() {
    generation.fetch_add(1);
    plat::AcquireSRWLockExclusive(&wait_lock);
    plat::ReleaseSRWLockExclusive(&wait_lock);
    plat::WakeAllConditionVariable(&wait_change);
}

DTC_Handle connection_register(IoClient* client) {
    store(&client->users, 0);
    store(&client->closing, 0);
    return reinterpret_cast<DTC_Handle>(handles.add(client));
}

IoClient* connection_retire(DTC_Handle handle) {
    IoClient* client = nullptr;
    {
        const SpinHold hold(the_lock);
        client = named(handle);
        if (client == nullptr || load(&client->closing) != 0) return nullptr;
        store(&client->closing, 1);
        // From here the handle names nothing: a later call with it is refused.
        handles.remove(reinterpret_cast<uintptr_t>(handle));
    }
    // No call counts itself in any more: wait for those that did.
    for (;;) {
        const uint32_t seen = connections_generation();
        if (load(&client->users) == 0) break;
        connections_wait(seen);
    }
    return client;
}

IoClient* connection_of_handle(DTC_Handle handle) {
    const SpinHold hold(the_lock);
    return named(handle);
}

ClientUse::ClientUse(DTC_Handle handle)
    : handle_(handle), client_(nullptr), link_(nullptr), outer_(t_use) {
    IoClient* client = nullptr;
    {
        const SpinHold hold(the_lock);
        client = named(handle);
        if (client == nullptr || load(&client->closing) != 0) return;
        __atomic_add_fetch(&client->users, 1u, __ATOMIC_SEQ_CST);
        link_ = link_of(client);
    }
    client_ = client;
    if (link_ != nullptr) link_->lock.lock();
    t_use = this;
}

ClientUse::~ClientUse() {
    if (client_ == nullptr) return;
    t_use = outer_;
    // leave(), written out: the call's one way out stays free of a further call.
    if (link_ != nullptr) link_->lock.unlock();
    count_out(client_);
}

void ClientUse::leave() {
    if (link_ != nullptr) link_->lock.unlock();
    count_out(client_);
}

bool pause_call(const IoClient* client, uint32_t ms) {
    ClientUse* use = t_use;
    if (use == nullptr || use->client_ != client) {
        plat::Sleep(ms);
        return true;
    }
    IoClient* const held = use->client_;
    use->leave();
    use->client_ = nullptr;  // nothing held while asleep
    t_use = use->outer_;

    plat::Sleep(ms);

    {
        const SpinHold hold(the_lock);
        // The handle names nothing once the close began, and never a later connection: the
        // block may have been freed (and even reused) meanwhile.
        if (named(use->handle_) != held || load(&held->closing) != 0) return false;
        __atomic_add_fetch(&held->users, 1u, __ATOMIC_SEQ_CST);
        use->link_ = link_of(held);
    }
    use->client_ = held;
    if (use->link_ != nullptr) use->link_->lock.lock();
    t_use = use;
    return true;
}
