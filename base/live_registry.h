// The records that the library hands out to callers by handle (the links, the connections), and
// their lifetime among threads: the calls that count themselves into a record to use it, and
// the close that takes its handle back and waits for those calls to end before the record goes.
//
// A record handed out is named by its handle (base/handle_table.h) until it is taken back. A
// call finds the record under the registry's lock (a SpinLock: held only to find a record and
// count a call in) and counts itself into the record's LiveMark; it counts itself out without
// the lock. A close marks the record closing, after which no call counts itself in, and waits
// until the count is 0. Waits go through a generation count and a condition variable: a waiter
// notes the generation, looks at what it waits for, and sleeps until the generation moves;
// whoever changes what waiters wait for (the last call out of a closing record, or the owner,
// with changed()) moves it and wakes every waiter, so no wake-up is lost between the look and
// the sleep.
//
// The marks are plain words, so that a record stays a plain struct (cleared and copied as
// bytes), and only the registry touches them, with the atomic operations at its end; those and
// the generation's are all sequentially consistent. A close stores `closing` and then loads
// `users`; the last call out subtracts from `users` and then loads `closing`: in their one order at
// least one of the two sees the other's write, so either the close sees no call left or the call
// sees the close and wakes it. The same order puts a waiter's note of the generation before its
// load of `users`, and the leaving call's move of the generation after its subtraction, so the move
// is never missed.
#pragma once

#include <cstdint>

#include "base/fair_lock.h"
#include "base/handle_table.h"
#include "platform/platform.h"

// In each record: the calls that use it, and whether its close began (set once).
struct LiveMark {
    uint32_t users;
    uint32_t closing;  // nonzero once the close began
};

// `Record` holds its LiveMark as `live`.
template <typename Record>
class LiveRegistry {
public:
    constexpr LiveRegistry() = default;
    LiveRegistry(const LiveRegistry&) = delete;
    LiveRegistry& operator=(const LiveRegistry&) = delete;

    SpinLock& lock() { return lock_; }

    // Makes a new `record` ready for its calls (none in, not closing), before any thread uses it.
    static void make_live(Record* record) {
        store(&record->live.users, 0);
        store(&record->live.closing, 0);
    }

    // Under lock(): gives `record` its handle; 0 when every handle is in use.
    uintptr_t hand_out(Record* record) { return handles_.add(record); }

    // Under lock(): the record that `handle` names now, or null.
    Record* named(uintptr_t handle) const { return static_cast<Record*>(handles_.find(handle)); }

    // Takes back the handle of a record for its close: the record, which `handle` names no more,
    // or null when it names none or the record's close began.
    Record* take_back(uintptr_t handle) {
        const SpinHold hold(lock_);
        Record* record = named(handle);
        if (record == nullptr || closing(record)) return nullptr;
        handles_.remove(handle);
        return record;
    }

    // Begins the close of `record`: false for null or when its close already began. Otherwise
    // waits until no call is counted in.
    bool retire(Record* record) {
        {
            const SpinHold hold(lock_);
            if (record == nullptr || closing(record)) return false;
            store(&record->live.closing, 1);
        }
        for (;;) {
            const uint32_t seen = generation();
            if (load(&record->live.users) == 0) return true;
            wait(seen);
        }
    }

    // Counts a call into the record that `handle` names: the record, or null when it names none
    // or the record's close began.
    Record* count_in(uintptr_t handle) {
        const SpinHold hold(lock_);
        Record* record = named(handle);
        return record != nullptr && count_in_named(record) ? record : nullptr;
    }

    // Counts a call back into `record`, which the call counted itself out of: false when
    // `handle` names it no more (it may have gone, its memory even been reused) or its close
    // began.
    bool count_in_again(uintptr_t handle, Record* record) {
        const SpinHold hold(lock_);
        return named(handle) == record && count_in_named(record);
    }

    // Counts a call out of `record`; the last call out of a closing record wakes its close.
    void count_out(Record* record) {
        if (__atomic_sub_fetch(&record->live.users, 1u, kOrder) == 0 && closing(record)) changed();
    }

    static bool closing(const Record* record) { return load(&record->live.closing) != 0; }

    // The waits for a change: note generation() (under lock() when what is waited for is
    // under it), let the lock go, then wait(seen) until changed() moves it.
    uint32_t generation() const { return load(&generation_); }
    void wait(uint32_t seen) {
        plat::AcquireSRWLockExclusive(&wait_lock_);
        while (load(&generation_) == seen) {
            plat::SleepConditionVariableSRW(&changed_, &wait_lock_, INFINITE, 0);
        }
        plat::ReleaseSRWLockExclusive(&wait_lock_);
    }
    void changed() {
        __atomic_add_fetch(&generation_, 1u, kOrder);
        // Taking the wait's lock orders the wake after a waiter's look at the generation.
        plat::AcquireSRWLockExclusive(&wait_lock_);
        plat::ReleaseSRWLockExclusive(&wait_lock_);
        plat::WakeAllConditionVariable(&changed_);
    }

private:
    // Under lock(): counts a call into `record` unless its close began.
    static bool count_in_named(Record* record) {
        if (closing(record)) return false;
        __atomic_add_fetch(&record->live.users, 1u, kOrder);
        return true;
    }

    static constexpr int kOrder = __ATOMIC_SEQ_CST;
    static uint32_t load(const uint32_t* word) { return __atomic_load_n(word, kOrder); }
    static void store(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, kOrder); }

    SpinLock lock_;
    HandleTable handles_;  // under lock_
    uint32_t generation_ = 0;
    plat::SRWLOCK wait_lock_ = SRWLOCK_INIT;
    plat::CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
};
