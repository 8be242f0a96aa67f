// The registry of live connections and the use of one by a call.
//
// The registry's lock is a SpinLock: a call holds it only to find its connection and count
// itself in. Waits (a close for the calls before it, an open for a busy instance) go through
// a generation count and a condition variable: a waiter notes the generation under the lock,
// lets the lock go and sleeps until the generation moves; whoever changes what waiters wait for
// moves it and wakes them. A call counts itself out with an atomic decrement, without the lock.
#include "transport/connection_use.h"

#include "link/probe_link.h"

namespace {

SpinLock the_lock;
IoClient* live_clients = nullptr;  // under the_lock
uint32_t last_serial = 0;          // under the_lock

std::atomic<uint32_t> generation{0};
plat::SRWLOCK wait_lock = SRWLOCK_INIT;
plat::CONDITION_VARIABLE wait_change = CONDITION_VARIABLE_INIT;

thread_local ClientUse* t_use = nullptr;

bool is_live(const IoClient* client) {
    for (const IoClient* c = live_clients; c != nullptr; c = c->next_live) {
        if (c == client) return true;
    }
    return false;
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

void connection_register(IoClient* client) {
    store(&client->users, 0);
    store(&client->closing, 0);
    client->serial = ++last_serial;
    client->next_live = live_clients;
    live_clients = client;
}

bool connection_retire(IoClient* client) {
    {
        const SpinHold hold(the_lock);
        if (client == nullptr || !is_live(client) || load(&client->closing) != 0) return false;
        store(&client->closing, 1);
    }
    // No call counts itself in any more: wait for those that did.
    for (;;) {
        const uint32_t seen = connections_generation();
        if (load(&client->users) == 0) break;
        connections_wait(seen);
    }
    const SpinHold hold(the_lock);
    for (IoClient** place = &live_clients; *place != nullptr; place = &(*place)->next_live) {
        if (*place == client) {
            *place = client->next_live;
            break;
        }
    }
    return true;
}

ClientUse::ClientUse(IoClient* client) : client_(nullptr), link_(nullptr), outer_(t_use) {
    {
        const SpinHold hold(the_lock);
        if (client == nullptr || !is_live(client) || load(&client->closing) != 0) return;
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
    const uint32_t serial = held->serial;  // set before the connection went live, never after
    use->leave();
    use->client_ = nullptr;  // nothing held while asleep
    t_use = use->outer_;

    plat::Sleep(ms);

    {
        const SpinHold hold(the_lock);
        // The address is compared only: the block may have been freed (and even reused).
        if (!is_live(held) || held->serial != serial || load(&held->closing) != 0) return false;
        __atomic_add_fetch(&held->users, 1u, __ATOMIC_SEQ_CST);
        use->link_ = link_of(held);
    }
    use->client_ = held;
    if (use->link_ != nullptr) use->link_->lock.lock();
    t_use = use;
    return true;
}
