// Cancelling a long operation: a caller on any thread, or a signal handler, asks the operation
// that runs on a record it names by handle (a link, a connection) to stop at its next request
// boundary, where the operation looks whether it was asked.
//
// A board holds one word per handle table entry (base/handle_table.h), and nothing else: no
// lock, no allocation, so that asking is safe in a signal handler and never waits. The word of
// an entry is 0 while nothing runs, the running call's handle while its operation runs, and
// the handle's complement once a cancel was asked. A handle and its complement fall in
// different entries, so a complement is never taken for a handle of the same entry. Asking
// changes a handle's word only while that handle's operation runs (one compare-and-exchange):
// a cancel asked while nothing runs is lost, as it should be, and never stops a later call.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/handle_table.h"

static_assert(std::atomic<uintptr_t>::is_always_lock_free,
              "a cancel is asked from signal handlers: the board's words must be lock-free");

class CancelBoard {
public:
    constexpr CancelBoard() = default;
    CancelBoard(const CancelBoard&) = delete;
    CancelBoard& operator=(const CancelBoard&) = delete;

    // The operation of the call on `handle` begins and ends (one call at a time per record).
    void begin(uintptr_t handle) { word(handle).store(handle); }
    void end(uintptr_t handle) { word(handle).store(0); }

    // Asks the operation running on `handle` to stop; nothing when none runs.
    void ask(uintptr_t handle) {
        if (handle == 0) return;
        uintptr_t running = handle;
        word(handle).compare_exchange_strong(running, ~handle);
    }

    // Whether a cancel was asked of the operation running on `handle`.
    bool asked(uintptr_t handle) const {
        return handle != 0 && words_[handle & (HandleTable::kEntries - 1u)].load() == ~handle;
    }

private:
    std::atomic<uintptr_t>& word(uintptr_t handle) {
        return words_[handle & (HandleTable::kEntries - 1u)];
    }

    std::atomic<uintptr_t> words_[HandleTable::kEntries] = {};
};

// What a running operation looks at to learn whether it was cancelled: its board and handle;
// no board while nothing can cancel it (the calls that are not long operations, and the links
// of the driver interface's instances outside a connection's call).
struct CancelMark {
    const CancelBoard* board;
    uintptr_t handle;

    bool asked() const { return board != nullptr && board->asked(handle); }
};
