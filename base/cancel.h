// Cancelling a long operation: a caller on any thread, or a signal handler, asks the calls that
// run on a record it names by handle (a link, a connection) to stop at their next request
// boundary, where each looks whether it was asked.
//
// A board holds two words per handle table entry (base/handle_table.h), and nothing else: no
// lock, no allocation, so that asking is safe in a signal handler and never waits. Asking stores
// the handle as the entry's target and then counts the entry's cancels up by one. A call notes the
// entry's count when it begins (its mark); it was asked to stop once the count has moved since
// and the target is its own handle. So a cancel reaches every call running on the record when
// it is asked, each of them however many there are, and none that begins later: a cancel asked
// while nothing runs is lost, as it should be. (A made-up handle that falls in the same entry may
// take the target's place and so undo a cancel asked just before it; the handles are opaque,
// and a caller that makes them up is not guarded against.)
#pragma once

#include <atomic>
#include <cstdint>

#include "base/handle_table.h"

static_assert(std::atomic<uintptr_t>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a cancel is asked from signal handlers: the board's words must be lock-free");

class CancelBoard;

// What a running call looks at to learn whether it was cancelled; no board while nothing can
// cancel it.
struct CancelMark {
    const CancelBoard* board;
    uintptr_t handle;
    uint32_t count;  // the entry's cancels when the call began

    inline bool asked() const;
};

class CancelBoard {
public:
    constexpr CancelBoard() = default;
    CancelBoard(const CancelBoard&) = delete;
    CancelBoard& operator=(const CancelBoard&) = delete;

    // The mark of a call on `handle` that begins now.
    CancelMark mark(uintptr_t handle) const {
        return CancelMark{this, handle, entry(handle).count.load()};
    }

    // Asks the calls running on `handle` to stop.
    void ask(uintptr_t handle) {
        if (handle == 0) return;
        Entry& e = entry(handle);
        e.target.store(handle);
        e.count.fetch_add(1);
    }

    bool asked(const CancelMark& mark) const {
        const Entry& e = entry(mark.handle);
        return e.count.load() != mark.count && e.target.load() == mark.handle;
    }

private:
    struct Entry {
        std::atomic<uint32_t> count;
        std::atomic<uintptr_t> target;
    };

    Entry& entry(uintptr_t handle) { return entries_[handle & (HandleTable::kEntries - 1u)]; }
    const Entry& entry(uintptr_t handle) const {
        return entries_[handle & (HandleTable::kEntries - 1u)];
    }

    Entry entries_[HandleTable::kEntries] = {};
};

inline bool CancelMark::asked() const {
    return board != nullptr && handle != 0 && board->asked(*this);
}
