// The registry of live connections (base/live_registry.h) and the use of one by a call. The
// registry's lock is the connections lock, and its wait for a change serves the opens that
// wait for a busy instance too.
#include "transport/connection_use.h"

#include "base/cancel.h"
#include "base/live_registry.h"
#include "link/probe_link.h"

namespace {

LiveRegistry<IoClient> registry;  // the live connections
CancelBoard cancels;              // their message calls that a cancel may stop
// The mark of the message call that this thread makes, or null.
thread_local const CancelMark* t_message_mark = nullptr;

thread_local ClientUse* t_use = nullptr;

uintptr_t value_of(DTC_Handle handle) {
    return reinterpret_cast<uintptr_t>(handle);
}

ProbeLink* link_of(const IoClient* client) {
    return client->instance != nullptr ? client->instance->link : nullptr;
}

}  // namespace

SpinLock& connections_lock() {
    return registry.lock();
}

uint32_t connections_generation() {
    return registry.generation();
}

void connections_wait(uint32_t seen) {
    registry.wait(seen);
}

void connections_changed() {
    registry.changed();
}

DTC_Handle connection_register(IoClient* client) {
    LiveRegistry<IoClient>::make_live(client);
    return reinterpret_cast<DTC_Handle>(registry.hand_out(client));
}

IoClient* connection_retire(DTC_Handle handle) {
    // From here the handle names nothing: a later call with it is refused.
    IoClient* const client = registry.take_back(value_of(handle));
    if (client == nullptr) return nullptr;
    registry.retire(client);
    return client;
}

IoClient* connection_of_handle(DTC_Handle handle) {
    const SpinHold hold(registry.lock());
    return registry.named(value_of(handle));
}

ClientUse::ClientUse(DTC_Handle handle)
    : handle_(handle), client_(registry.count_in(value_of(handle))), link_(nullptr), outer_(t_use) {
    if (client_ == nullptr) return;
    link_ = link_of(client_);
    if (link_ != nullptr) link_->lock.lock();
    t_use = this;
}

ClientUse::~ClientUse() {
    if (client_ == nullptr) return;
    t_use = outer_;
    // leave(), written out: the call's one way out stays free of a further call.
    if (link_ != nullptr) link_->lock.unlock();
    registry.count_out(client_);
}

void ClientUse::leave() {
    if (link_ != nullptr) link_->lock.unlock();
    registry.count_out(client_);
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

    // The handle names nothing once the close began, and never a later connection: the block
    // may have been freed (and even reused) meanwhile.
    if (!registry.count_in_again(value_of(use->handle_), held)) return false;
    use->client_ = held;
    use->link_ = link_of(held);
    if (use->link_ != nullptr) use->link_->lock.lock();
    t_use = use;
    return true;
}

void connection_cancel(DTC_Handle handle) {
    cancels.ask(value_of(handle));
}

CancellableMessageCall::CancellableMessageCall(DTC_Handle handle)
    : mark_(cancels.mark(value_of(handle))), outer_(t_message_mark) {
    t_message_mark = &mark_;
}

CancellableMessageCall::~CancellableMessageCall() {
    t_message_mark = outer_;
}

bool message_cancel_asked() {
    const CancelMark* mark = t_message_mark;
    return mark != nullptr && mark->asked();
}
