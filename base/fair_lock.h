// A lock that hands itself over in the order it was asked for: a ticket lock. Taking a free lock
// costs one atomic add and one load; a thread that finds it taken waits on a condition variable
// and is woken when its ticket comes up, so a thread that calls again and again never takes
// the lock twice while another thread waits for it. Not recursive.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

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

// A short lock for process-wide records that is never waited on for long: a ticket lock whose
// waiters yield their time slice until their turn comes (first come, first served, so a thread
// that takes it again and again never keeps another from it). Constant-initialised; taking it
// when free is one atomic add and one load. Never held across I/O, a sleep or another wait.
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

// A short lock for process-wide records: never held across I/O or a sleep.
class ShortLock {
public:
    explicit ShortLock(plat::SRWLOCK& lock) : lock_(lock) { plat::AcquireSRWLockExclusive(&lock_); }
    ~ShortLock() { plat::ReleaseSRWLockExclusive(&lock_); }
    ShortLock(const ShortLock&) = delete;
    ShortLock& operator=(const ShortLock&) = delete;

private:
    plat::SRWLOCK& lock_;
};
