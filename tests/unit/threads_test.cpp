// Calls from two threads at once, on two in-process simulated probes of the test double (real
// threads, virtual time): every echo comes back byte for byte, each probe sees only its own
// connection's messages, and DTC_Get_Error only ever shows a whole trail. scripts/tsan.sh runs
// these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/records.h"
#include "corvidu_io.h"
#include "dtc/instance_table.h"
#include "platform/double.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_data.h"
#include "transport/connection_use.h"

namespace {

constexpr unsigned kComA = 5;
constexpr unsigned kComB = 6;
constexpr const char* kPortA = "COM:49157";  // 0xC005
constexpr const char* kPortB = "COM:49158";  // 0xC006
constexpr int kEchoes = 150;                 // per thread
constexpr int kCycles = 100;                 // open and close cycles per thread

struct Probe {
    corvid_sim::ProbeModel model;
    test_support::SimDevice device{model};
    explicit Probe(unsigned com) {
        model.write_default_config_sector();
        plat::testing::attach_device(com, &device);
    }
};

class Threads : public ::testing::Test {
protected:
    void SetUp() override {
        plat::testing::reset();
        a = std::make_unique<Probe>(kComA);
        b = std::make_unique<Probe>(kComB);
    }
    void TearDown() override {
        EXPECT_EQ(plat::testing::open_handles(), 0);
        EXPECT_EQ(plat::testing::live_allocations(), 0);
        plat::testing::reset();
    }
    std::unique_ptr<Probe> a, b;
};

// The i-th message of a thread: 1 byte to three chunks long.
std::vector<uint8_t> message_of(int i, uint8_t seed) {
    const size_t length = 1 + (static_cast<size_t>(i) * 397u + seed) % 1500u;
    return test_support::pattern(length, static_cast<uint8_t>(seed + i));
}

// Sends `count` messages of varied sizes (1 byte to three chunks) on `h` and reads each echo
// back; returns how many came back byte for byte with the right length.
int echo_messages(DTC_Handle h, int count, uint8_t seed) {
    int identical = 0;
    std::vector<uint8_t> reply(2000);
    for (int i = 0; i < count; ++i) {
        const std::vector<uint8_t> message = message_of(i, seed);
        const size_t length = message.size();
        if (DTC_IO_Send(h, 0, i, message.data(), static_cast<uint32_t>(length)) != DTC_OK) continue;
        int32_t ready = DTC_ERR_TIMEOUT;
        for (int poll = 0; poll < 10 && ready == DTC_ERR_TIMEOUT; ++poll) {
            ready = DTC_IO_Receive_Ready(h, 5);
        }
        if (ready != DTC_OK) continue;
        uint32_t sender = 0, got = 0;
        int32_t msg_id = -1;
        if (DTC_IO_Receive(h, &sender, &msg_id, reply.data(), static_cast<uint32_t>(reply.size()),
                           &got, 0) != DTC_OK) {
            continue;
        }
        if (got == length && msg_id == i &&
            std::equal(message.begin(), message.end(), reply.begin())) {
            ++identical;
        }
    }
    return identical;
}

// Two threads, each with its own connection to its own probe.
TEST_F(Threads, TwoProbesEachOnItsOwnThread) {
    DTC_Handle ha = nullptr, hb = nullptr;
    ASSERT_EQ(DTC_IO_Open(kPortA, "probe-a", &ha), DTC_OK);
    ASSERT_EQ(DTC_IO_Open(kPortB, "probe-b", &hb), DTC_OK);
    int identical_a = 0, identical_b = 0;
    std::thread ta([&] { identical_a = echo_messages(ha, kEchoes, 1); });
    std::thread tb([&] { identical_b = echo_messages(hb, kEchoes, 2); });
    ta.join();
    tb.join();
    EXPECT_EQ(identical_a, kEchoes);
    EXPECT_EQ(identical_b, kEchoes);
    // Each probe received exactly its own thread's messages, whole and in order.
    ASSERT_EQ(a->model.received_messages().size(), size_t{kEchoes});
    ASSERT_EQ(b->model.received_messages().size(), size_t{kEchoes});
    for (int i = 0; i < kEchoes; ++i) {
        EXPECT_EQ(a->model.received_messages()[i], message_of(i, 1));
        EXPECT_EQ(b->model.received_messages()[i], message_of(i, 2));
    }
    DTC_IO_Close(ha);
    DTC_IO_Close(hb);
}

// One thread polls DTC_IO_Receive_Ready(h, 0) without pause while another sends and receives on
// the same connection: the polls take nothing away, every echo is whole.
TEST_F(Threads, APollerBesideASender) {
    DTC_Handle h = nullptr;
    ASSERT_EQ(DTC_IO_Open(kPortA, "shared", &h), DTC_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0}, bad_polls{0};
    std::thread poller([&] {
        while (!stop) {
            const int32_t r = DTC_IO_Receive_Ready(h, 0);
            if (r != DTC_OK && r != DTC_ERR_TIMEOUT) ++bad_polls;
            ++polls;
            // No pause, but the processor is offered between polls: where threads take turns
            // on one processor (valgrind runs them so), a poller that never yields starves the
            // sender while the double's call record grows with every poll.
            std::this_thread::yield();
        }
    });
    int identical = 0;
    std::thread sender([&] {
        // The echoes run on virtual time and end in a few milliseconds: starting them only
        // after the first poll makes the two threads overlap on every run.
        while (polls.load() == 0) std::this_thread::yield();
        identical = echo_messages(h, kEchoes, 3);
    });
    sender.join();
    stop = true;
    poller.join();
    EXPECT_EQ(identical, kEchoes);
    EXPECT_EQ(bad_polls, 0);
    EXPECT_GT(polls, 0);
    EXPECT_EQ(a->model.received_messages().size(), size_t{kEchoes});
    EXPECT_EQ(a->model.messages_waiting(), 0u);
    DTC_IO_Close(h);
}

// Open and close cycles on two threads, both on the same probe (so that they share its
// instance, created and released again and again), each reading DTC_Get_Error after every
// call: the text is always one whole trail of one of the four calls.
TEST_F(Threads, OpenCloseCyclesAndTheTrail) {
    const std::set<std::string> whole = {
        "DTC_IO_Open::cycle-one",  "DTC_IO_Open::cycle-two",      "DTC_IO_Close::cycle-one",
        "DTC_IO_Close::cycle-two", "DTC_IO_Get_State::cycle-one", "DTC_IO_Get_State::cycle-two",
    };
    auto cycles = [&](const char* conn, int* failures, int* torn) {
        for (int i = 0; i < kCycles; ++i) {
            DTC_Handle h = nullptr;
            if (DTC_IO_Open(kPortA, conn, &h) != DTC_OK) {
                ++*failures;
                continue;
            }
            if (whole.count(DTC_Get_Error()) == 0) ++*torn;
            uint32_t state = 1;
            if (DTC_IO_Get_State(h, &state) != DTC_OK || state != 0) ++*failures;
            if (whole.count(DTC_Get_Error()) == 0) ++*torn;
            DTC_IO_Close(h);
            if (whole.count(DTC_Get_Error()) == 0) ++*torn;
        }
    };
    int failures_one = 0, failures_two = 0, torn_one = 0, torn_two = 0;
    std::thread one([&] { cycles("cycle-one", &failures_one, &torn_one); });
    std::thread two([&] { cycles("cycle-two", &failures_two, &torn_two); });
    one.join();
    two.join();
    EXPECT_EQ(failures_one + failures_two, 0);
    EXPECT_EQ(torn_one + torn_two, 0);
    // Every open that found the probe without a connection opened its port and read its
    // features once; the others joined the instance.
    const size_t queries = a->model.host_frames().size();
    EXPECT_GE(queries, 1u);
    EXPECT_LE(queries, size_t{2 * kCycles});
    EXPECT_EQ(plat::testing::calls_named("CreateFileA").size(), queries);
}

// Eight threads, two to each of four probes, open a connection, send one message and close it,
// again and again. Each probe keeps one connection of its own open throughout, in slots 2 to 5
// behind two slots emptied before the storm. Every open finds its probe's instance wherever it
// stands (never a second instance, nor a second link, for one port), every message reaches its
// own probe, and the handle of each closed connection stays refused while the other threads'
// opens go on. (No link opens during the storm: the settle pauses of the test double's shared
// virtual clock would otherwise run past the time limit of another thread's port set-up.)
TEST_F(Threads, OpenStormOverFourProbes) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 60;
    Probe c(7), d(8), before_a(9), before_b(10);
    Probe* probes[4] = {a.get(), b.get(), &c, &d};
    const char* ports[4] = {"COM5", "COM6", "COM7", "COM8"};
    DTC_Handle emptied[2] = {nullptr, nullptr};
    ASSERT_EQ(DTC_IO_Open("COM9", "emptied", &emptied[0]), DTC_OK);
    ASSERT_EQ(DTC_IO_Open("COM10", "emptied", &emptied[1]), DTC_OK);
    DTC_Handle kept[4] = {};
    for (int p = 0; p < 4; ++p) ASSERT_EQ(DTC_IO_Open(ports[p], "kept", &kept[p]), DTC_OK);
    for (DTC_Handle h : emptied) DTC_IO_Close(h);
    const size_t creates = plat::testing::calls_named("CreateFileA").size();

    std::atomic<bool> stop{false};
    std::atomic<int> shared_ports{0};
    // Looks at the InstanceTable, as the opens see it, for two instances of one port.
    std::thread watcher([&] {
        while (!stop) {
            std::set<uint32_t> seen;
            bool twice = false;
            {
                const SpinHold hold(connections_lock());
                for (const IoInstance* instance : InstanceTable) {
                    if (instance != nullptr && !seen.insert(instance->port_value).second) {
                        twice = true;
                    }
                }
            }
            if (twice) ++shared_ports;
            std::this_thread::yield();
        }
    });
    std::atomic<int> failed_opens{0}, failed_sends{0}, stale_taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            DTC_Handle stale = nullptr;
            for (int round = 0; round < kRounds; ++round) {
                DTC_Handle h = nullptr;
                if (DTC_IO_Open(ports[t % 4], "storm", &h) != DTC_OK) {
                    ++failed_opens;
                    continue;
                }
                const uint8_t message[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(round)};
                if (DTC_IO_Send(h, 0, round, message, 2) != DTC_OK) ++failed_sends;
                if (stale != nullptr && DTC_IO_Get_State(stale, nullptr) != DTC_STATE_NULL_HANDLE) {
                    ++stale_taken;
                }
                DTC_IO_Close(h);
                stale = h;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    stop = true;
    watcher.join();

    EXPECT_EQ(failed_opens, 0);
    EXPECT_EQ(failed_sends, 0);
    EXPECT_EQ(stale_taken, 0);
    EXPECT_EQ(shared_ports, 0);
    EXPECT_EQ(plat::testing::calls_named("CreateFileA").size(), creates);
    // Each probe received its own two threads' messages and no other.
    for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE(ports[p]);
        const auto& received = probes[p]->model.received_messages();
        EXPECT_EQ(received.size(), size_t{2 * kRounds});
        for (const std::vector<uint8_t>& m : received) {
            ASSERT_EQ(m.size(), 2u);
            EXPECT_EQ(m[0] % 4, p);
        }
    }
    for (DTC_Handle h : kept) DTC_IO_Close(h);
}

}  // namespace
