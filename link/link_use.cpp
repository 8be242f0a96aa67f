// The registry of the links handed out (base/live_registry.h), with its own wait for the calls
// that came before a close, and the board on which their long operations are cancelled.
#include "link/link_use.h"

#include "base/live_registry.h"

namespace {

LiveRegistry<ProbeLink> registry;
CancelBoard cancels;

uintptr_t value_of(ZQ_Link handle) {
    return reinterpret_cast<uintptr_t>(handle);
}

}  // namespace

void link_register(ProbeLink* link) {
    LiveRegistry<ProbeLink>::make_live(link);
}

ZQ_Link link_hand_out(ProbeLink* link) {
    if (link == nullptr) return nullptr;
    const SpinHold hold(registry.lock());
    return reinterpret_cast<ZQ_Link>(registry.hand_out(link));
}

ProbeLink* link_take_back(ZQ_Link handle) {
    return registry.take_back(value_of(handle));
}

bool link_retire(ProbeLink* link) {
    return registry.retire(link);
}

ProbeLink* link_of_handle(ZQ_Link handle) {
    const SpinHold hold(registry.lock());
    return registry.named(value_of(handle));
}

LinkUse::LinkUse(ZQ_Link handle) : link_(registry.count_in(value_of(handle))), locked_(false) {
    if (link_ == nullptr) return;
    link_->lock.lock();
    // A close that began while this call waited for its turn ends the call here.
    locked_ = !registry.closing(link_);
}

LinkUse::~LinkUse() {
    if (link_ == nullptr) return;
    link_->lock.unlock();
    registry.count_out(link_);
}

void link_cancel(ZQ_Link handle) {
    cancels.ask(value_of(handle));
}

CancellableCall::CancellableCall(ProbeLink* link, ZQ_Link handle) : link_(link) {
    link_->cancel = cancels.mark(value_of(handle));
}

CancellableCall::~CancellableCall() {
    link_->cancel = CancelMark{nullptr, 0, 0};
}
