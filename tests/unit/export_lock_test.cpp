// Calls on different links run side by side, calls on one link one at a time, a close waits for
// the call that holds its link, a readiness poll's pauses hold nothing, calls from inside a
// progress callback are refused, and DTC_Get_Error gives each thread the trail of its own call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/fair_lock.h"
#include "corvidu_io.h"
#include "platform/double.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_data.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPort = "COM:49157";  // 0xC005: COM5 of the fixture
constexpr auto kLongEnough = 5s;            // for a call that nothing holds up
constexpr auto kHeldUp = 200ms;             // a call that has not ended by then waits

constexpr uint16_t kGetFirmwareVersion = 0x0015;
constexpr uint16_t kVerifyFlash = 0x000C;
constexpr uint32_t kFlashAt = 0x00100000u;
const std::string kSimVersionText = corvid_sim::Options().firmware_version;
const char* const kSimVersion = kSimVersionText.c_str();

// Runs `call` on a thread of its own and tells whether it ended within `limit`. The future is
// kept, so that a call held up still ends (and is joined) once it may run.
struct OtherThread {
    std::future<void> done;
    bool ended_within(std::chrono::milliseconds limit) {
        return done.wait_for(limit) == std::future_status::ready;
    }
    explicit OtherThread(std::function<void()> call) : done(std::async(std::launch::async, call)) {}
};

uint16_t code_of(const std::vector<uint8_t>& payload) {
    return payload.size() >= 2 ? static_cast<uint16_t>(payload[0] << 8 | payload[1]) : 0;
}

// A progress callback that stops the operation at its first report until the test lets it go:
// the operation's thread holds its link meanwhile.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;

    static void CORVIDU_IO_CALL progress(void* context, int32_t, uint32_t, uint32_t) {
        Gate* gate = static_cast<Gate*>(context);
        std::unique_lock<std::mutex> hold(gate->mutex);
        gate->reached = true;
        gate->changed.notify_all();
        gate->changed.wait(hold, [gate] { return gate->open; });
    }
    void wait_reached() {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [this] { return reached; });
    }
    void let_go() {
        const std::lock_guard<std::mutex> hold(mutex);
        open = true;
        changed.notify_all();
    }
};

struct Probe {
    corvid_sim::ProbeModel model;
    test_support::SimDevice device{model};
    ZQ_Link link = nullptr;
    explicit Probe(unsigned com) {
        model.write_default_config_sector();
        plat::testing::attach_device(com, &device);
    }
};

class LinkLocks : public ::testing::Test {
protected:
    void SetUp() override {
        plat::testing::reset();
        a = std::make_unique<Probe>(5);
        b = std::make_unique<Probe>(6);
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(5), &a->link, nullptr, 0), 0);
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(6), &b->link, nullptr, 0), 0);
        image = test_support::temp_file("link_locks.bin", test_support::pattern(3000));
    }
    void TearDown() override {
        if (a->link != nullptr) ZQ55xx_Close(a->link);
        if (b->link != nullptr) ZQ55xx_Close(b->link);
        EXPECT_EQ(plat::testing::open_handles(), 0);
        EXPECT_EQ(plat::testing::live_allocations(), 0);
        plat::testing::reset();
    }
    std::unique_ptr<Probe> a, b;
    std::string image;
};

// While a firmware update holds probe A's link (stopped in its progress callback), a call on
// probe B runs at once and a call on A waits; once the update ends, A's call runs after the
// update's last request, never between two of its requests.
TEST_F(LinkLocks, CallsOnOneLinkWaitCallsOnAnotherRun) {
    Gate gate;
    int32_t update = 1;
    OtherThread updater([&] {
        update = CVIO_FirmwareUpdate(a->link, image.c_str(), kFlashAt, Gate::progress, &gate);
    });
    gate.wait_reached();

    char text_b[CVIO_VERSION_TEXT_SIZE] = {};
    int32_t version_b = 1;
    OtherThread on_b([&] { version_b = ZQ55xx_FirmwareVersion(b->link, text_b); });
    EXPECT_TRUE(on_b.ended_within(kLongEnough)) << "a call on another probe waited";
    EXPECT_EQ(version_b, 0);
    EXPECT_STREQ(text_b, kSimVersion);

    char text_a[CVIO_VERSION_TEXT_SIZE] = {};
    int32_t version_a = 1;
    OtherThread on_a([&] { version_a = ZQ55xx_FirmwareVersion(a->link, text_a); });
    EXPECT_FALSE(on_a.ended_within(kHeldUp)) << "a call ran on a link that another call holds";
    gate.let_go();
    updater.done.get();
    on_a.done.get();
    EXPECT_EQ(update, 0);
    EXPECT_EQ(version_a, 0);
    EXPECT_STREQ(text_a, kSimVersion);

    const auto& frames = a->model.host_frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(code_of(frames[frames.size() - 2].payload), kVerifyFlash);
    EXPECT_EQ(code_of(frames.back().payload), kGetFirmwareVersion);
    ASSERT_EQ(b->model.host_frames().size(), 1u);
    EXPECT_EQ(code_of(b->model.host_frames()[0].payload), kGetFirmwareVersion);
}

// A close of a link that another thread's update holds waits for that call, which ends as it
// would alone; a call that was still waiting for the link when the close began ends with -1
// and sends nothing. Nothing touches the freed link (AddressSanitizer checks that).
TEST_F(LinkLocks, CloseWaitsForTheCallThatHoldsItsLink) {
    Gate gate;
    int32_t update = 1;
    OtherThread updater([&] {
        update = CVIO_FirmwareUpdate(a->link, image.c_str(), kFlashAt, Gate::progress, &gate);
    });
    gate.wait_reached();

    char text[CVIO_VERSION_TEXT_SIZE] = {};
    int32_t queued = 1;
    OtherThread waiter([&] { queued = ZQ55xx_FirmwareVersion(a->link, text); });
    EXPECT_FALSE(waiter.ended_within(kHeldUp));
    int32_t closed = 1;
    OtherThread closer([&] { closed = ZQ55xx_Close(a->link); });
    EXPECT_FALSE(closer.ended_within(kHeldUp)) << "the close did not wait for the update";

    gate.let_go();
    updater.done.get();
    waiter.done.get();
    closer.done.get();
    EXPECT_EQ(update, 0);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(queued, -1);
    EXPECT_EQ(code_of(a->model.host_frames().back().payload), kVerifyFlash)
        << "a request went out after the update";
    // The handle now names no link: refused, nothing sent.
    const size_t frames = a->model.host_frames().size();
    EXPECT_EQ(ZQ55xx_FirmwareVersion(a->link, text), -1);
    EXPECT_EQ(ZQ55xx_Close(a->link), -1);
    EXPECT_EQ(a->model.host_frames().size(), frames);
    a->link = nullptr;
}

// The link's lock goes to the caller that asked first: a thread that lets it go and asks again
// at once waits behind one that was already waiting (a plain mutex lets the thread that let go
// take it straight back, and a thread calling in a loop keeps it for many calls in a row).
// The next ticket that `lock` hands out: its first word (the lock is a standard-layout object,
// whose first member is that counter). A waiter has its place in the queue once this has moved.
uint32_t next_ticket(FairLock& lock) {
    static_assert(std::is_standard_layout<FairLock>::value, "the ticket word is not first");
    return reinterpret_cast<std::atomic<uint32_t>*>(&lock)->load();
}

TEST(FairLockTest, ALockLetGoGoesToTheThreadThatWaited) {
    for (int round = 0; round < 3; ++round) {
        FairLock lock;
        std::atomic<bool> waiter_ran{false};
        lock.lock();
        ASSERT_EQ(next_ticket(lock), 1u);
        std::thread waiter([&] {
            lock.lock();
            waiter_ran = true;
            lock.unlock();
        });
        // The waiter has taken its ticket once the counter moves: no pause to guess at.
        while (next_ticket(lock) != 2u) std::this_thread::yield();
        lock.unlock();
        lock.lock();  // asked again at once
        EXPECT_TRUE(waiter_ran) << "the lock went back to the thread that let it go";
        lock.unlock();
        waiter.join();
    }
}

// A progress callback that calls back into the library: each call is refused at once with a
// reason that says why (readable inside the callback), changes nothing (no frame, no trail, no
// failure record after the callback), and the update goes on to its end.
struct CallsBack {
    ZQ_Link link;
    std::string image;
    std::vector<int32_t> results;
    std::string reason;
    std::string trail;
    bool done = false;

    static void CORVIDU_IO_CALL progress(void* context, int32_t, uint32_t, uint32_t) {
        CallsBack* c = static_cast<CallsBack*>(context);
        if (c->done) return;
        c->done = true;
        c->results.push_back(ZQ55xx_Close(c->link));
        CVIO_Failure failure{};
        CVIO_GetLastFailure(&failure);
        c->reason = failure.text;
        c->results.push_back(
            CVIO_FirmwareUpdate(c->link, c->image.c_str(), kFlashAt, nullptr, nullptr));
        char text[CVIO_VERSION_TEXT_SIZE];
        c->results.push_back(ZQ55xx_FirmwareVersion(c->link, text));
        DTC_Handle h = nullptr;
        c->results.push_back(DTC_IO_Open(kPort, "nested", &h));
        c->results.push_back(DTC_Get_Status());
        c->trail = DTC_Get_Error();
    }
};

TEST_F(LinkLocks, CallsFromAProgressCallbackAreRefused) {
    DTC_Get_Status();  // the trail before the update
    CallsBack calls{a->link, image, {}, "", "", false};
    const int32_t result =
        CVIO_FirmwareUpdate(a->link, image.c_str(), kFlashAt, CallsBack::progress, &calls);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(calls.results, (std::vector<int32_t>{-1, -1, -1, DTC_ERR_REFUSED, DTC_ERR_REFUSED}));
    EXPECT_NE(calls.reason.find("progress callback"), std::string::npos) << calls.reason;
    EXPECT_EQ(calls.trail, "DTC_Get_Status");
    CVIO_Failure after{};
    CVIO_GetLastFailure(&after);
    EXPECT_EQ(after.reason, CVIO_REASON_NONE) << after.text;
    // Only the update reached the probe: query, one erase, 12 writes of 256 bytes, verify.
    const auto& frames = a->model.host_frames();
    ASSERT_EQ(frames.size(), 1u + 1u + 12u + 1u);
    for (const auto& f : frames) EXPECT_NE(code_of(f.payload), kGetFirmwareVersion);
    // The link is still open and works.
    char text[CVIO_VERSION_TEXT_SIZE] = {};
    EXPECT_EQ(ZQ55xx_FirmwareVersion(a->link, text), 0);
    EXPECT_STREQ(text, kSimVersion);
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

// Each thread reads the trail of its own last call, whatever another thread does meanwhile;
// a thread that has made no call reads the process's last trail, always a whole one.
TEST(ExportLockTrail, EachThreadReadsTheTrailOfItsOwnCall) {
    plat::testing::reset();
    corvid_sim::ProbeModel model_a, model_b;
    model_a.write_default_config_sector();
    model_b.write_default_config_sector();
    test_support::SimDevice device_a(model_a), device_b(model_b);
    plat::testing::attach_device(5, &device_a);
    plat::testing::attach_device(6, &device_b);
    DTC_Handle alpha = nullptr, beta = nullptr;
    ASSERT_EQ(DTC_IO_Open("COM:49157", "alpha", &alpha), DTC_OK);
    ASSERT_EQ(DTC_IO_Open("COM:49158", "beta", &beta), DTC_OK);

    constexpr int kCalls = 300;
    std::atomic<int> wrong_a{0}, wrong_b{0}, wrong_reader{0};
    std::atomic<bool> working{true};
    std::thread sender([&] {
        const uint8_t message[4] = {1, 2, 3, 4};
        for (int i = 0; i < kCalls; ++i) {
            if (DTC_IO_Send(alpha, 0, i, message, 4) != DTC_OK) ++wrong_a;
            if (std::string(DTC_Get_Error()) != "DTC_IO_Send::alpha") ++wrong_a;
        }
    });
    std::thread asker([&] {
        for (int i = 0; i < kCalls; ++i) {
            uint32_t id = 0;
            if (i % 2 == 0) {
                DTC_IO_Local_Id(beta, &id);
                if (std::string(DTC_Get_Error()) != "DTC_IO_Local_Id::beta") ++wrong_b;
            } else {
                DTC_IO_Local_Id(nullptr, &id);
                if (std::string(DTC_Get_Error()) !=
                    "DTC_IO_Local_Id:invalid connection parameter") {
                    ++wrong_b;
                }
            }
        }
    });
    std::thread reader([&] {
        while (working) {
            const std::string t = DTC_Get_Error();
            if (t != "DTC_IO_Send::alpha" && t != "DTC_IO_Local_Id::beta" &&
                t != "DTC_IO_Local_Id:invalid connection parameter" && t != "DTC_IO_Open::beta" &&
                t != "DTC_IO_Open::alpha") {
                ++wrong_reader;
            }
        }
    });
    sender.join();
    asker.join();
    working = false;
    reader.join();
    EXPECT_EQ(wrong_a, 0);
    EXPECT_EQ(wrong_b, 0);
    EXPECT_EQ(wrong_reader, 0);
    // This thread's own last call was the second open.
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Open::beta");
    DTC_IO_Close(alpha);
    DTC_IO_Close(beta);
    std::string fresh;
    std::thread([&] { fresh = DTC_Get_Error(); }).join();
    EXPECT_EQ(fresh, "DTC_IO_Close::beta");
    // A thread whose call ended last and that has ended since: its trail is still the
    // process's last, and a thread ending without a call changes nothing.
    std::thread([] {
        uint32_t id = 0;
        DTC_IO_Local_Id(nullptr, &id);
    }).join();
    std::thread([] { (void)DTC_Get_Error(); }).join();
    std::thread([&] { fresh = DTC_Get_Error(); }).join();
    EXPECT_EQ(fresh, "DTC_IO_Local_Id:invalid connection parameter");
    plat::testing::reset();
}

}  // namespace
