// The registry of live connections and the use of one by a call.
#include "transport/connection_use.h"

#include "link/probe_link.h"

namespace {

plat::SRWLOCK the_lock = SRWLOCK_INIT;
plat::CONDITION_VARIABLE the_change = CONDITION_VARIABLE_INIT;
IoClient* live_clients = nullptr;  // under the_lock
uint32_t last_serial = 0;          // under the_lock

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

}  // namespace

plat::SRWLOCK& connections_lock() {
    return the_lock;
}

void connections_wait() {
    plat::SleepConditionVariableSRW(&the_change, &the_lock, INFINITE, 0);
}

void connections_changed() {
    plat::WakeAllConditionVariable(&the_change);
}

void connection_register(IoClient* client) {
    client->users = 0;
    client->closing = 0;
    client->serial = ++last_serial;
    client->next_live = live_clients;
    live_clients = client;
}

bool connection_retire(IoClient* client) {
    if (client == nullptr || !is_live(client) || client->closing != 0) return false;
    client->closing = 1;
    while (client->users != 0) connections_wait();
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
        const ShortLock hold(the_lock);
        if (client == nullptr || !is_live(client) || client->closing != 0) return;
        ++client->users;
        link_ = link_of(client);
    }
    client_ = client;
    if (link_ != nullptr) link_->lock.lock();
    t_use = this;
}

ClientUse::~ClientUse() {
    if (client_ == nullptr) return;
    t_use = outer_;
    leave();
}

void ClientUse::leave() {
    if (link_ != nullptr) link_->lock.unlock();
    const ShortLock hold(the_lock);
    if (--client_->users == 0 && client_->closing != 0) connections_changed();
}

bool pause_call(const IoClient* client, uint32_t ms) {
    ClientUse* use = t_use;
    if (use == nullptr || use->client_ != client) {
        plat::Sleep(ms);
        return true;
    }
    uint32_t serial = 0;
    {
        const ShortLock hold(the_lock);
        serial = use->client_->serial;
    }
    use->leave();
    IoClient* const held = use->client_;
    use->client_ = nullptr;  // nothing held while asleep
    t_use = use->outer_;

    plat::Sleep(ms);

    {
        const ShortLock hold(the_lock);
        // The address is compared only: the block may have been freed (and even reused).
        if (!is_live(held) || held->serial != serial || held->closing != 0) return false;
        ++held->users;
        use->link_ = link_of(held);
    }
    use->client_ = held;
    if (use->link_ != nullptr) use->link_->lock.lock();
    t_use = use;
    return true;
}
