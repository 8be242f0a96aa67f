// Several probes from one program, over the real serial path: corvid-sim processes whose
// replies come late, as over USB, each driven from a thread of its own. Calls on different
// probes run side by side (the time of four is about the time of one), every reply is the
// right one, each simulator saw only its own connection's messages, and a probe that stops
// answering holds up only the thread that talks to it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvidu_io.h"
#include "tests/pty/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kFirstCom = 31;
constexpr int kProbes = 4;
constexpr int kMessages = 16;                  // per thread
constexpr const char* kReplyDelayUs = "4000";  // as over USB
constexpr uint16_t kWriteMsg = 0x00C8;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string port_of(unsigned com) {
    return "USB:" + std::to_string(0xC000u | com);
}

// The i-th message of probe `probe`: 1 byte to three chunks, its bytes telling the probe apart.
std::vector<uint8_t> message_of(int probe, int i) {
    const size_t length =
        1 + (static_cast<size_t>(i) * 331u + static_cast<size_t>(probe) * 97u) % 1500u;
    std::vector<uint8_t> m(length);
    for (size_t k = 0; k < length; ++k) m[k] = static_cast<uint8_t>(probe * 50 + (k * 7 + i) % 47);
    return m;
}

// Sends each message and reads its echo back; the count of echoes that came back whole.
int echo_all(DTC_Handle h, int probe) {
    int right = 0;
    std::vector<uint8_t> reply(2000);
    for (int i = 0; i < kMessages; ++i) {
        const std::vector<uint8_t> m = message_of(probe, i);
        if (DTC_IO_Send(h, 0, i, m.data(), static_cast<uint32_t>(m.size())) != DTC_OK) continue;
        if (DTC_IO_Receive_Ready(h, 200) != DTC_OK) continue;
        uint32_t sender = 0, got = 0;
        int32_t id = -1;
        if (DTC_IO_Receive(h, &sender, &id, reply.data(), static_cast<uint32_t>(reply.size()), &got,
                           0) != DTC_OK) {
            continue;
        }
        if (got == m.size() && std::equal(m.begin(), m.end(), reply.begin())) ++right;
    }
    return right;
}

// The message bytes that a simulator's trace shows the host wrote, in order.
std::vector<uint8_t> written_message_bytes(const pty_support::SimProcess& sim) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& p : sim.host_payloads()) {
        if (p.size() < 12 || (p[0] << 8 | p[1]) != kWriteMsg) continue;
        out.insert(out.end(), p.begin() + 12, p.end());
    }
    return out;
}

class ManyProbes : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvid-many-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        sims.clear();
        if (DIR* d = ::opendir(dir.c_str())) {
            while (struct dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") ::unlink((dir + "/" + name).c_str());
            }
            ::closedir(d);
        }
        ::rmdir(dir.c_str());
    }
    void start_sim(unsigned com, std::vector<std::string> args) {
        sims.push_back(std::make_unique<pty_support::SimProcess>(com, args, dir));
        ASSERT_TRUE(sims.back()->started) << sims.back()->error;
    }

    std::string dir;
    std::vector<std::unique_ptr<pty_support::SimProcess>> sims;
};

TEST_F(ManyProbes, FourDelayedProbesFromFourThreadsTakeTheTimeOfOne) {
    for (int p = 0; p < kProbes; ++p) {
        start_sim(kFirstCom + p, {"--reply-delay-us", kReplyDelayUs});
    }
    std::vector<DTC_Handle> handles(kProbes, nullptr);
    for (int p = 0; p < kProbes; ++p) {
        const std::string conn = "probe" + std::to_string(p);
        ASSERT_EQ(DTC_IO_Open(port_of(kFirstCom + p).c_str(), conn.c_str(), &handles[p]), DTC_OK)
            << DTC_Get_Error();
    }

    // One probe alone, then all four at once on four threads.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(echo_all(handles[0], 0), kMessages);
    const double alone = seconds_since(start);

    std::vector<int> right(kProbes, 0);
    std::vector<std::thread> threads;
    start = Clock::now();
    for (int p = 0; p < kProbes; ++p) {
        threads.emplace_back([&, p] { right[p] = echo_all(handles[p], p); });
    }
    for (std::thread& t : threads) t.join();
    const double together = seconds_since(start);

    for (int p = 0; p < kProbes; ++p) EXPECT_EQ(right[p], kMessages) << "probe " << p;
    const double speed_up = kProbes * alone / together;
    std::printf("one probe %.3f s, four probes at once %.3f s: speed-up %.2f\n", alone, together,
                speed_up);
    // Calls held up by one another would give 1.0; side by side gives nearly 4.
    EXPECT_GE(speed_up, 2.5);
    // The simulators held every reply back: a message takes three exchanges or more (its
    // send, the readiness poll, its receive), each waiting 4 ms; without the hold the speed-up
    // would measure nothing but the machine.
    EXPECT_GE(alone, kMessages * 3 * 0.004);

    for (DTC_Handle h : handles) DTC_IO_Close(h);
    // Each simulator saw its own connection's messages, whole and in order, and no other's
    // (probe 0 got its messages twice: alone, then with the others).
    for (int p = 0; p < kProbes; ++p) {
        std::vector<uint8_t> expected;
        for (int round = 0; round < (p == 0 ? 2 : 1); ++round) {
            for (int i = 0; i < kMessages; ++i) {
                const std::vector<uint8_t> m = message_of(p, i);
                expected.insert(expected.end(), m.begin(), m.end());
            }
        }
        EXPECT_EQ(written_message_bytes(*sims[p]), expected) << "probe " << p;
    }
}

// A probe that does not answer its firmware-version request keeps its own thread waiting; the
// healthy probe beside it echoes its messages in the time it takes alone. Stopping the silent
// simulator ends the waiting call with a failure.
TEST_F(ManyProbes, ASilentProbeHoldsUpOnlyItsOwnThread) {
    start_sim(kFirstCom, {});
    start_sim(kFirstCom + 1, {"--fault", "cmd=CMD_GET_FIRMWARE_VERSION,nth=1,kind=no_reply"});
    DTC_Handle healthy = nullptr;
    ASSERT_EQ(DTC_IO_Open(port_of(kFirstCom).c_str(), "healthy", &healthy), DTC_OK)
        << DTC_Get_Error();
    DTC_Handle silent = nullptr;
    ASSERT_EQ(DTC_IO_Open(port_of(kFirstCom + 1).c_str(), "silent", &silent), DTC_OK)
        << DTC_Get_Error();

    Clock::time_point start = Clock::now();
    EXPECT_EQ(echo_all(healthy, 0), kMessages);
    const double alone = seconds_since(start);

    std::atomic<bool> silent_returned{false};
    int32_t silent_result = 0;
    std::thread waiter([&] {
        char text[CVIO_VERSION_TEXT_SIZE] = {};
        silent_result = DTC_IO_Get_Firmware_Version(silent, text);
        silent_returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is out

    start = Clock::now();
    EXPECT_EQ(echo_all(healthy, 0), kMessages);
    const double beside = seconds_since(start);
    std::printf("healthy probe alone %.3f s, beside a silent one %.3f s\n", alone, beside);
    EXPECT_FALSE(silent_returned) << "the silent probe answered";
    EXPECT_LT(beside, 2 * alone + 0.5);

    sims[1]->stop();  // the port goes away: the waiting reads fail at once
    waiter.join();
    EXPECT_EQ(silent_result, DTC_ERR_FAILED);
    DTC_IO_Close(silent);
    DTC_IO_Close(healthy);
}

}  // namespace
