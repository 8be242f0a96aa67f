#include "probe/interrupt.h"

#include <atomic>
#include <cstddef>

namespace corvidctl {

namespace {

constexpr size_t kBoardSize = 512;  // more than the 255 COM ports a rack can name

// Lock-free: the signal handler reads them while other threads note links.
std::atomic<int> g_interrupts{0};
std::atomic<ZQ_Link> g_links[kBoardSize];
std::atomic<DTC_Handle> g_connections[kBoardSize];

static_assert(std::atomic<ZQ_Link>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "counted in a signal handler");

void on_ctrl_c() {
    g_interrupts.fetch_add(1);
    cancel_running_operations();
}

template <typename H>
void put_on(std::atomic<H>* board, H handle) {
    if (handle == nullptr) return;
    for (size_t i = 0; i < kBoardSize; ++i) {
        H empty = nullptr;
        if (board[i].compare_exchange_strong(empty, handle)) return;
    }
}

template <typename H>
void take_off(std::atomic<H>* board, H handle) {
    if (handle == nullptr) return;
    for (size_t i = 0; i < kBoardSize; ++i) {
        H held = handle;
        if (board[i].compare_exchange_strong(held, nullptr)) return;
    }
}

}  // namespace

InterruptWatch::InterruptWatch() : catch_(on_ctrl_c) {}

int interrupts() {
    return g_interrupts.load();
}

void cancel_running_operations() {
    // A handle taken off the board and closed meanwhile is only a stale number to the library,
    // which looks it up and finds nothing running on it.
    for (size_t i = 0; i < kBoardSize; ++i) {
        ZQ_Link link = g_links[i].load();
        if (link != nullptr) CVIO_CancelOperation(link);
        DTC_Handle handle = g_connections[i].load();
        if (handle != nullptr) CVIO_CancelConnectionOperation(handle);
    }
}

void note_open(ZQ_Link link) {
    put_on(g_links, link);
}

void note_closing(ZQ_Link link) {
    take_off(g_links, link);
}

void note_open(DTC_Handle handle) {
    put_on(g_connections, handle);
}

void note_closing(DTC_Handle handle) {
    take_off(g_connections, handle);
}

}  // namespace corvidctl
