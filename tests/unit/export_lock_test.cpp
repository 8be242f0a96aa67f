// The library-wide lock: one export at a time, let go only while a waiting readiness poll
// sleeps, and a close on another thread during such a sleep ends the wait; DTC_Get_Error hands
// each thread its own copy of the trail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corvidu_io.h"
#include "platform/double.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_data.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPort = "COM:49157";  // 0xC005: COM5 of the fixture
constexpr auto kLongEnough = 5s;            // for a call that the lock does not hold up

using ExportLock = test_support::SimFixture;

// Runs `call` on a thread of its own and tells whether it ended within `limit`. The future is
// kept, so that a call held up by the lock still ends (and is joined) once the lock is free.
struct OtherThread {
    std::future<void> done;
    bool ended_within(std::chrono::milliseconds limit) {
        return done.wait_for(limit) == std::future_status::ready;
    }
    explicit OtherThread(std::function<void()> call) : done(std::async(std::launch::async, call)) {}
};

// An export on another thread waits while this thread is inside an export, and runs once it
// is out. The first Sleep of the open (its settle pause, under the lock) starts the other call.
TEST_F(ExportLock, AnExportWaitsWhileAnotherRuns) {
    std::atomic<bool> other_ran{false};
    std::unique_ptr<OtherThread> other;
    bool ended_during_open = true;
    plat::testing::set_sleep_hook([&](plat::DWORD) {
        if (other) return;
        other = std::make_unique<OtherThread>([&] {
            DTC_Get_Status();
            other_ran = true;
        });
        ended_during_open = other->ended_within(200ms);
    });
    DTC_Handle h = nullptr;
    ASSERT_EQ(DTC_IO_Open(kPort, "first", &h), DTC_OK);
    ASSERT_TRUE(other);
    other->done.get();

    EXPECT_FALSE(ended_during_open) << "an export ran while DTC_IO_Open held the lock";
    EXPECT_TRUE(other_ran);
    // The open ran as it does alone: one feature query reached the probe.
    ASSERT_EQ(model.host_frames().size(), 1u);
    DTC_IO_Close(h);
}

// The waiting mode lets the lock go while it sleeps. A close of the connection it waits on,
// made on another thread during a pause, runs at once; the wait then ends with -1 and touches
// neither the freed client nor the link (no poll after the close). A close of another
// connection leaves the wait running to its message.
TEST(ExportLockWait, CloseDuringAWaitingPoll) {
    const struct Case {
        const char* name;
        bool second_connection;  // a second connection to the probe is open
        bool close_waited_on;    // the close is of the connection that waits (else the other)
    } cases[] = {
        {"the only connection", false, true},
        {"the waited-on one of two", true, true},
        {"the other of two", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::testing::reset();
        corvid_sim::ProbeModel model;
        model.write_default_config_sector();
        test_support::SimDevice device(model);
        plat::testing::attach_device(5, &device);
        DTC_Handle waiting = nullptr, other = nullptr;
        ASSERT_EQ(DTC_IO_Open(kPort, "waits", &waiting), DTC_OK);
        if (c.second_connection) {
            ASSERT_EQ(DTC_IO_Open(kPort, "other", &other), DTC_OK);
        }
        const DTC_Handle closed = c.close_waited_on ? waiting : other;
        const size_t frames_before = model.host_frames().size();

        size_t frames_at_close = 0;
        bool close_ran_during_sleep = false;
        int sleeps = 0;
        plat::testing::set_sleep_hook([&](plat::DWORD) {
            if (++sleeps != 3) return;  // during the third pause of the wait
            OtherThread closer([&] { DTC_IO_Close(closed); });
            close_ran_during_sleep = closer.ended_within(kLongEnough);
            frames_at_close = model.host_frames().size();
            if (!c.close_waited_on) model.queue_message(test_support::pattern(40, 1));
        });
        const int32_t result = DTC_IO_Receive_Ready(waiting, DTC_WAIT_FOREVER);
        plat::testing::set_sleep_hook(nullptr);

        EXPECT_TRUE(close_ran_during_sleep) << "the close waited for the poll to end";
        const size_t polls_before_close = frames_at_close - frames_before;
        EXPECT_EQ(polls_before_close, 3u);
        if (c.close_waited_on) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(model.host_frames().size(), frames_at_close) << "polled after the close";
            EXPECT_EQ(sleeps, 3) << "slept again after the close";
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(model.host_frames().size(), frames_at_close + 1);  // the poll that saw it
        }
        // The connection that is left still works; the last close lets go of everything.
        const DTC_Handle left = c.close_waited_on ? other : waiting;
        if (left != nullptr) {
            const uint8_t message[3] = {7, 8, 9};
            EXPECT_EQ(DTC_IO_Send(left, 0, 1, message, 3), DTC_OK);
            DTC_IO_Close(left);
        }
        EXPECT_EQ(plat::testing::open_handles(), 0);
        EXPECT_EQ(plat::testing::live_allocations(), 0);
        plat::testing::reset();
    }
}

// A pointer from DTC_Get_Error is this thread's copy: calls on another thread that rewrite the
// trail leave the text it points at as it was; the other thread gets its own copy.
TEST(ExportLockTrail, EachThreadReadsItsOwnCopy) {
    DTC_Get_Status();
    const char* mine = DTC_Get_Error();
    const std::string before = mine;
    std::string theirs;
    const char* their_pointer = nullptr;
    std::thread([&] {
        DTC_IO_Create();
        their_pointer = DTC_Get_Error();
        theirs = their_pointer;
    }).join();
    EXPECT_EQ(before, "DTC_Get_Status");
    EXPECT_STREQ(mine, "DTC_Get_Status");
    EXPECT_EQ(theirs, "DTC_IO_Create");
    EXPECT_NE(static_cast<const void*>(mine), static_cast<const void*>(their_pointer));
    // This thread's next fetch sees the trail as the other thread left it.
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Create");
}

}  // namespace
