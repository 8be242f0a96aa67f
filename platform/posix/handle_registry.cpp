// The registry of live handles of the posix layer.

#include "platform/posix/handle_registry.h"

#include <map>
#include <mutex>

namespace plat {
namespace posix {
namespace {

struct Registry {
    std::mutex lock;
    std::map<const void*, HandleKind> live;
};

// Created on first use and never destroyed: the library's static records may call in at exit.
Registry& registry() {
    static Registry* the_registry = new Registry();
    return *the_registry;
}

}  // namespace

void add_handle(void* record, HandleKind kind) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.live[record] = kind;
}

bool remove_handle(void* record, HandleKind kind) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.live.find(record);
    if (it == r.live.end() || it->second != kind) return false;
    r.live.erase(it);
    return true;
}

void* registered(const void* handle, HandleKind kind) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.live.find(handle);
    return it != r.live.end() && it->second == kind ? const_cast<void*>(handle) : nullptr;
}

}  // namespace posix
}  // namespace plat
