// The library's lock kinds, each for one use:
// - SpinLock (held with SpinHold): a process-wide record held for a few loads and stores and
//   never across I/O, a sleep or another wait (the links and connections handed out, the probe
//   instances). Constant-initialised; a waiter yields its time slice, cheaper than a sleep for
//   so short a hold.
// - FairLock: a link's calls, one at a time, each holding it across its exchanges with the
//   probe. A waiter sleeps, and takes the lock in the order it asked for it, so a thread that
//   calls again and again never keeps another thread's call from its turn.
// - The system's slim lock, plat::SRWLOCK (held with SlimHold): where a condition variable
//   sleeps with the lock (the waits for a change of base/live_registry.h, the capture's writer),
//   where the lock is tried against a deadline, or where a rare operation holds it across a
//   file's open or a thread's end (the capture's start and stop). Not fair.
// None is recursive. The platform layer, below these, takes the slim lock directly.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

// A ticket lock: taking it when free costs one atomic add and one load; a thread that finds it
// taken waits on a condition variable and is woken when its ticket comes up.
class FairLock {
public:
    FairLock() = default;
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    void lock() {
        const uint32_t ticket = next_.fetch_add(1);
        if (serving_.load() != ticket) wait_for(ticket);
    }

    void unlock() {
        serving_.fetch_add(1);
        // A waiter counts itself in before it looks at serving_, under the section; seeing no
        // waiter here means that every later waiter sees the new turn.
        if (waiters_.load() != 0) wake_waiters();
    }

private:
    // Out of line: the free lock's path stays short, with no registers saved for a wait.
    __attribute__((noinline)) void wait_for(uint32_t ticket) {
        plat::AcquireSRWLockExclusive(&section_);
        waiters_.fetch_add(1);
        while (serving_.load() != ticket) {
            plat::SleepConditionVariableSRW(&turn_, &section_, INFINITE, 0);
        }
        waiters_.fetch_sub(1);
        plat::ReleaseSRWLockExclusive(&section_);
    }

    __attribute__((noinline)) void wake_waiters() {
        // Taking the section orders the wake after a waiter's check of serving_.
        plat::AcquireSRWLockExclusive(&section_);
        plat::ReleaseSRWLockExclusive(&section_);
        plat::WakeAllConditionVariable(&turn_);
    }

    std::atomic<uint32_t> next_{0};
    std::atomic<uint32_t> serving_{0};
    std::atomic<uint32_t> waiters_{0};
    plat::SRWLOCK section_ = SRWLOCK_INIT;
    plat::CONDITION_VARIABLE turn_ = CONDITION_VARIABLE_INIT;
};

// A ticket lock whose waiters yield their time slice until their turn comes (first come, first
// served, so a thread that takes it again and again never keeps another from it); taking it
// when free is one atomic add and one load.
class SpinLock {
public:
    constexpr SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() {
        const uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
        while (serving_.load(std::memory_order_acquire) != ticket) plat::SwitchToThread();
    }
    void unlock() { serving_.fetch_add(1, std::memory_order_release); }

private:
    std::atomic<uint32_t> next_{0};
    std::atomic<uint32_t> serving_{0};
};

class SpinHold {
public:
    explicit SpinHold(SpinLock& lock) : lock_(lock) { lock_.lock(); }
    ~SpinHold() { lock_.unlock(); }
    SpinHold(const SpinHold&) = delete;
    SpinHold& operator=(const SpinHold&) = delete;

private:
    SpinLock& lock_;
};

// Holds a slim lock for its scope.
class SlimHold {
public:
    explicit SlimHold(plat::SRWLOCK& lock) : lock_(lock) { plat::AcquireSRWLockExclusive(&lock_); }
    ~SlimHold() { plat::ReleaseSRWLockExclusive(&lock_); }
    SlimHold(const SlimHold&) = delete;
    SlimHold& operator=(const SlimHold&) = delete;

private:
    plat::SRWLOCK& lock_;
};
