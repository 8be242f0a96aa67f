// The probe link over the real serial path: libcorvidu_io.so on the posix platform layer,
// corvid-sim at the other end of a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvidu_io.h"
#include "tests/pty/sim_process.h"
#include "tests/support/link_exchange.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::link_exchange;
using Clock = std::chrono::steady_clock;

constexpr unsigned kCom = 7;
const Bytes kFirmwareVersionRequest = {0x00, 0x15, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kFeatureArrayRequest = {0x00, 0x18, 0, 0, 0, 0, 0, 0, 0, 0};

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class LinkPtyTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {}) {
        sim.reset(new pty_support::SimProcess(kCom, std::move(args)));
        ASSERT_TRUE(sim->started) << sim->error;
    }
    void TearDown() override {
        if (link != nullptr) ZQ55xx_Close(link);
        sim.reset();
    }

    std::unique_ptr<pty_support::SimProcess> sim;
    ZQ_Link link = nullptr;
};

// Found by its position among the attached probes, opened, and spoken to: the simulator's trace
// shows the request as it was sent, numbered 0, and its reply.
TEST_F(LinkPtyTest, ExchangesAPacketWithTheSimulatorFoundByPosition) {
    start();
    ASSERT_EQ(ZQ55xx_Open(0, &link, nullptr, 0), 0);
    const Bytes reply = link_exchange(link, kFirmwareVersionRequest);
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply[0], 0x00);
    EXPECT_EQ(reply[1], 0x00);
    EXPECT_NE(std::string(reply.begin() + 2, reply.end()).find("Corvid"), std::string::npos);

    ASSERT_EQ(ZQ55xx_Close(link), 0);
    link = nullptr;
    EXPECT_EQ(sim->host_payloads(), std::vector<Bytes>{kFirmwareVersionRequest});
    bool request_seen = false;
    bool reply_seen = false;
    for (const std::string& line : sim->trace_lines()) {
        if (line.rfind("host> seq=0 len=18", 0) == 0) request_seen = true;
        if (line.rfind("<probe", 0) == 0) reply_seen = true;
    }
    EXPECT_TRUE(request_seen);
    EXPECT_TRUE(reply_seen);
}

// A reply that lands after its link was closed waits in the port's input; the next open throws
// it away, so the next exchange takes its own reply, not the stale one.
TEST_F(LinkPtyTest, StaleInputAtOpenIsDrained) {
    start({"--fault", "cmd=0x15,nth=1,kind=delay,delay=400"});
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    int32_t sent = 0;
    ASSERT_EQ(ZQ55xx_PktSend(link, kFirmwareVersionRequest.data(), 10, &sent), 0);
    ASSERT_EQ(ZQ55xx_Close(link), 0);
    link = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(900));  // the late reply arrives

    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    const Bytes reply = link_exchange(link, kFeatureArrayRequest);
    // The feature array: a status and whole 32-bit words, no version text.
    ASSERT_GE(reply.size(), 6u);
    EXPECT_EQ(reply[0], 0x00);
    EXPECT_EQ(reply[1], 0x00);
    EXPECT_EQ((reply.size() - 2) % 4, 0u);
    EXPECT_EQ(std::string(reply.begin(), reply.end()).find("Corvid"), std::string::npos);
}

// A receive that gets nothing ends after the link's time limit, its reads ended by the port's
// read time-out; the link is still good for the next exchange at the default wait.
TEST_F(LinkPtyTest, ReadThatGetsNothingReturnsAfterItsTimeLimit) {
    start({"--fault", "cmd=any,nth=1,kind=no_reply"});
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    ASSERT_EQ(CVIO_SetLinkTimeout(link, 1000), 0);
    int32_t sent = 0;
    ASSERT_EQ(ZQ55xx_PktSend(link, kFirmwareVersionRequest.data(), 10, &sent), 0);

    uint8_t reply[568];
    int32_t length = 5;
    const Clock::time_point begin = Clock::now();
    EXPECT_EQ(ZQ55xx_PktRecv(link, reply, &length), -1);
    const long long waited = ms_since(begin);
    EXPECT_EQ(length, 0);
    EXPECT_GE(waited, 1000);
    EXPECT_LT(waited, 1600);

    ASSERT_EQ(CVIO_SetLinkTimeout(link, 0), 0);
    EXPECT_FALSE(link_exchange(link, kFirmwareVersionRequest).empty());
}

// Opening takes the one-second settle pause; closing puts the port back.
TEST_F(LinkPtyTest, OpenTakesTheSettlePauseAndCloseSucceeds) {
    start();
    const Clock::time_point begin = Clock::now();
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    EXPECT_GE(ms_since(begin), 1000);
    EXPECT_EQ(ZQ55xx_Close(link), 0);
    link = nullptr;

    ZQ_Link missing = nullptr;
    EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom + 1), &missing, nullptr, 0), -1);
    EXPECT_EQ(missing, nullptr);
}

}  // namespace
