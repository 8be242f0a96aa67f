// The library-wide lock: a critical section on Windows, a recursive mutex elsewhere (both in
// the platform's shape), created at the first export and never destroyed, so that a host that
// calls in from its own static destructors, after the library's have run, still finds it.
#include "base/export_lock.h"

#include "platform/platform.h"

namespace {

struct LibraryLock {
    plat::CRITICAL_SECTION section;
    uint32_t depth;  // how deep the owning thread holds it; read and written only by the owner
};

// A wait of sleep_unlocked, on the waiting thread's stack for as long as it sleeps.
struct Wait {
    const IoClient* client;
    bool closed;
    Wait* next;
};

Wait* waits = nullptr;  // guarded by the lock

LibraryLock& library_lock() {
    static LibraryLock* const lock = [] {
        static LibraryLock storage;
        plat::InitializeCriticalSection(&storage.section);
        storage.depth = 0;
        return &storage;
    }();
    return *lock;
}

void unlink(const Wait* wait) {
    for (Wait** link = &waits; *link != nullptr; link = &(*link)->next) {
        if (*link == wait) {
            *link = wait->next;
            return;
        }
    }
}

}  // namespace

ExportGuard::ExportGuard() noexcept {
    LibraryLock& lock = library_lock();
    plat::EnterCriticalSection(&lock.section);
    ++lock.depth;
}

ExportGuard::~ExportGuard() {
    LibraryLock& lock = library_lock();
    --lock.depth;
    plat::LeaveCriticalSection(&lock.section);
}

bool sleep_unlocked(const IoClient* client, uint32_t ms) {
    LibraryLock& lock = library_lock();
    Wait wait{client, false, waits};
    waits = &wait;
    const uint32_t depth = lock.depth;
    lock.depth = 0;
    for (uint32_t i = 0; i < depth; ++i) plat::LeaveCriticalSection(&lock.section);

    plat::Sleep(ms);

    for (uint32_t i = 0; i < depth; ++i) plat::EnterCriticalSection(&lock.section);
    lock.depth = depth;
    unlink(&wait);
    return !wait.closed;
}

void end_waits_on(const IoClient* client) {
    for (Wait* wait = waits; wait != nullptr; wait = wait->next) {
        if (wait->client == client) wait->closed = true;
    }
}
