// corvid-sim's own time, seen from the host's end of its pty: requests sent ahead queue while
// the probe works, its flash work is done one request at a time, each reply's hold overlaps the
// next one's, replies come in order, and the --stats file counts what was in flight.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/pty/sim_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr unsigned kCom = 11;

void be16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A host frame 01 66 99 seq length 00 00, carrying code, two 32-bit fields and `data`.
Bytes request(uint8_t seq, uint16_t code, uint32_t a = 0, uint32_t b = 0, const Bytes& data = {}) {
    Bytes f = {0x01, 0x66, 0x99, seq};
    be16(f, static_cast<uint16_t>(8 + 10 + data.size()));
    be16(f, 0);
    be16(f, code);
    be32(f, a);
    be32(f, b);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

struct Arrival {
    uint8_t seq = 0;
    uint16_t status = 0xFFFF;
    double ms = 0;  // after the requests were written
};

// The host's end: the simulator's pty opened raw, the requests written in one go, the reply
// frames read as they come until `count` came or `limit_ms` passed.
class PtyHost {
public:
    explicit PtyHost(const std::string& pty) : fd_(::open(pty.c_str(), O_RDWR | O_NOCTTY)) {}
    ~PtyHost() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }

    // The requests written `gap_ms` apart (0: in one go), reading all the while.
    std::vector<Arrival> exchange(const std::vector<Bytes>& requests, size_t count,
                                  double gap_ms = 0, int limit_ms = 5000) {
        std::vector<Arrival> got;
        const Clock::time_point start = Clock::now();
        size_t sent = 0;
        const auto send_due = [&] {
            while (sent < requests.size() && ms_since(start) >= gap_ms * sent) {
                if (!write_all(requests[sent++])) return false;
                if (gap_ms > 0) break;
            }
            return true;
        };
        Bytes in;
        while (got.size() < count) {
            if (!send_due()) return got;
            double left = limit_ms - ms_since(start);
            if (left <= 0) break;
            if (sent < requests.size()) {
                const double next = gap_ms * sent - ms_since(start);
                if (next < left) left = next < 0 ? 0 : next;
            }
            struct pollfd p {};
            p.fd = fd_;
            p.events = POLLIN;
            if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
            uint8_t buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
            const double now = ms_since(start);
            while (in.size() >= 10) {
                const size_t length = (size_t{in[4]} << 8) | in[5];
                if (length < 10 || in.size() < length) break;
                Arrival a;
                a.seq = in[3];
                a.status = static_cast<uint16_t>((in[8] << 8) | in[9]);
                a.ms = now;
                got.push_back(a);
                in.erase(in.begin(), in.begin() + static_cast<long>(length));
            }
        }
        return got;
    }

private:
    bool write_all(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    static double ms_since(Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    int fd_;
};

// W requests sent ahead with a hold of H: answered in order after about H (the holds overlap),
// none before it, and all W were in flight at once.
TEST(SimTiming, RequestsSentAheadQueueAndTheirHoldsOverlap) {
    constexpr size_t kAhead = 16;
    constexpr double kHoldMs = 300;
    pty_support::SimProcess sim(kCom, {"--reply-delay-us", "300000"});
    ASSERT_TRUE(sim.started) << sim.error;
    PtyHost host(sim.pty());
    ASSERT_TRUE(host.open());
    std::vector<Bytes> requests;
    for (size_t i = 0; i < kAhead; ++i) {
        requests.push_back(request(static_cast<uint8_t>(i), 0x0015));  // the firmware version
    }
    const std::vector<Arrival> got = host.exchange(requests, kAhead);
    ASSERT_EQ(got.size(), kAhead);
    for (size_t i = 0; i < kAhead; ++i) {
        EXPECT_EQ(got[i].seq, i) << "replies in the order of their requests";
        EXPECT_EQ(got[i].status, 0) << i;
    }
    EXPECT_GE(got.front().ms, kHoldMs - 5);
    // Serialised holds would take 16 * 300 ms; overlapping ones about 300 ms on any machine.
    EXPECT_LT(got.back().ms, 3 * kHoldMs);

    sim.stop();
    const std::map<std::string, uint64_t> stats = sim.stats();
    EXPECT_EQ(stats.at("requests"), kAhead);
    EXPECT_EQ(stats.at("replies"), kAhead);
    EXPECT_EQ(stats.at("most_in_flight"), kAhead);
}

// Requests that keep coming while replies are held: each reply leaves one hold after its own
// request, not after the newest one, so the first comes back while the host is still sending.
TEST(SimTiming, EachReplyIsHeldFromItsOwnRequest) {
    constexpr size_t kRequests = 8;
    constexpr double kGapMs = 100;
    constexpr double kHoldMs = 300;
    pty_support::SimProcess sim(kCom, {"--reply-delay-us", "300000"});
    ASSERT_TRUE(sim.started) << sim.error;
    PtyHost host(sim.pty());
    ASSERT_TRUE(host.open());
    std::vector<Bytes> requests;
    for (size_t i = 0; i < kRequests; ++i) {
        requests.push_back(request(static_cast<uint8_t>(i), 0x0015));
    }
    const std::vector<Arrival> got = host.exchange(requests, kRequests, kGapMs);
    ASSERT_EQ(got.size(), kRequests);
    for (size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(got[i].seq, i);
        EXPECT_GE(got[i].ms, kGapMs * i + kHoldMs - 5) << "reply " << i << " left early";
    }
    // Due at 300 ms; the last request goes out at 700 ms.
    EXPECT_LT(got.front().ms, kGapMs * (kRequests - 1)) << "held back by later requests";
}

// Erases and programs sent together take the probe's time one after another; a version request
// behind them waits for them; the flash changed as asked.
TEST(SimTiming, FlashWorkIsDoneOneRequestAtATime) {
    pty_support::SimProcess sim(kCom, {"--flash-timing", "erase=80,program=40"});
    ASSERT_TRUE(sim.started) << sim.error;
    PtyHost host(sim.pty());
    ASSERT_TRUE(host.open());
    const Bytes page(256, 0x3C);
    const Bytes spill(257, 0x3C);  // two program units
    const std::vector<Arrival> got =
        host.exchange({request(0, 0x000A, 0x10000), request(1, 0x000A, 0x11000),
                       request(2, 0x000B, 0x10000, 256, page),
                       request(3, 0x000B, 0x11000, 257, spill), request(4, 0x0015)},
                      5);
    ASSERT_EQ(got.size(), 5u);
    // Work ends at 80, 160, 200 and 280 ms; the version costs nothing but comes behind.
    const double ready_ms[] = {80, 160, 200, 280, 280};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].seq, i);
        EXPECT_EQ(got[i].status, 0) << i;
        EXPECT_GE(got[i].ms, ready_ms[i] - 5) << "reply " << i << " before its work was done";
    }
    EXPECT_LT(got.back().ms, 280 + 700);

    sim.stop();
    const Bytes flash = sim.read_flash();
    ASSERT_EQ(flash.size(), 8u * 1024u * 1024u);
    EXPECT_EQ(Bytes(flash.begin() + 0x10000, flash.begin() + 0x10100), page);
    EXPECT_EQ(Bytes(flash.begin() + 0x11000, flash.begin() + 0x11101), spill);
    EXPECT_EQ(sim.stats().at("most_in_flight"), 5u);
}

// One request at a time, as every host sent them before: each reply after its own hold.
TEST(SimTiming, OneRequestAtATimeWaitsOneHoldEach) {
    pty_support::SimProcess sim(kCom, {"--reply-delay-us", "100000"});
    ASSERT_TRUE(sim.started) << sim.error;
    PtyHost host(sim.pty());
    ASSERT_TRUE(host.open());
    for (uint8_t i = 0; i < 3; ++i) {
        const std::vector<Arrival> got = host.exchange({request(i, 0x0015)}, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].seq, i);
        EXPECT_GE(got[0].ms, 95);
        EXPECT_LT(got[0].ms, 600);
    }
    sim.stop();
    EXPECT_EQ(sim.stats(), (std::map<std::string, uint64_t>{
                               {"most_in_flight", 1}, {"replies", 3}, {"requests", 3}}));
}

}  // namespace
