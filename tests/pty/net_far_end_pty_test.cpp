// The shipped library on a mapped network port whose far end is hostile or broken: a server on
// 127.0.0.1 in this process that negotiates, then floods telnet negotiation or garbage and
// never reads. Every call ends inside its own limit, the memory of the process stays flat, and
// the failure text says what the far end did.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "corvidu_io.h"
#include "tests/support/loopback_far_end.h"

namespace {

constexpr unsigned kCom = 40;

// A far end on an ephemeral port of 127.0.0.1 for one connection: it sends `opening` at once,
// then, once `go` is set, `pattern` over and over as fast as the connection takes it, up to
// `limit` bytes, 8 s or `stop`, reading nothing; then it closes.
class FloodingFarEnd {
public:
    FloodingFarEnd(std::string opening, std::string pattern, size_t limit)
        : opening_(std::move(opening)), pattern_(std::move(pattern)), limit_(limit) {
        listener_ = test_support::listen_on_loopback(&port_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodingFarEnd() {
        stop = true;
        thread_.join();
        close(listener_);
    }
    std::string url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};

private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL);
        while (!go && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        test_support::send_flood(fd, pattern_, limit_, stop);
        close(fd);
    }

    std::string opening_;
    std::string pattern_;
    size_t limit_;
    int listener_;
    uint16_t port_;
    std::thread thread_;
};

// COM40 mapped to `url` for the test's length.
class MappedTo {
public:
    explicit MappedTo(const std::string& url) {
        char pattern[] = "/tmp/corvid-far-end-XXXXXX";
        dir_ = mkdtemp(pattern);
        const std::string map = dir_ + "/ports.map";
        std::ofstream(map) << "COM" << kCom << " " << url << "\n";
        setenv("CORVIDU_IO_PORT_MAP", map.c_str(), 1);
    }
    ~MappedTo() {
        unsetenv("CORVIDU_IO_PORT_MAP");
        unlink((dir_ + "/ports.map").c_str());
        rmdir(dir_.c_str());
    }

private:
    std::string dir_;
};

const std::string kServerNegotiation = {'\xFF', '\xFD', 44, '\xFF', '\xFB', 0, '\xFF', '\xFD', 0};

CVIO_Failure last_failure() {
    CVIO_Failure f;
    std::memset(&f, 0, sizeof(f));
    EXPECT_EQ(CVIO_GetLastFailure(&f), 0);
    return f;
}

long ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// The resident memory of this process, in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

bool contains(const std::string& haystack, const char* needle) {
    return haystack.find(needle) != std::string::npos;
}

// A send, a receive and the send that resynchronises after it, each on a 2 s limit: each ends
// inside it (with a margin for a loaded machine); the receive's failure is returned.
CVIO_Failure exchange_inside_the_limit(ZQ_Link link) {
    EXPECT_EQ(CVIO_SetLinkTimeout(link, 2000), 0);
    const uint8_t request[] = {0x00, 0x15, 0, 0, 0, 0, 0, 0, 0, 0};
    int32_t sent = 0;
    auto start = std::chrono::steady_clock::now();
    ZQ55xx_PktSend(link, request, sizeof(request), &sent);
    EXPECT_LT(ms_since(start), 2000 + 1500) << "the send";
    uint8_t reply[568];
    int32_t length = 0;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZQ55xx_PktRecv(link, reply, &length), -1);
    EXPECT_LT(ms_since(start), 2000 + 1500) << "the receive";
    const CVIO_Failure failure = last_failure();
    start = std::chrono::steady_clock::now();
    ZQ55xx_PktSend(link, request, sizeof(request), &sent);
    EXPECT_LT(ms_since(start), 2 * 2000 + 1500) << "the resynchronising send";
    return failure;
}

TEST(NetFarEnd, ANegotiationFloodFailsTheCallInsideItsLimitAndIsNamed) {
    FloodingFarEnd far_end(kServerNegotiation, std::string("\xFF\xFD\x55"), SIZE_MAX);
    MappedTo map(far_end.url("rfc2217"));
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0) << last_failure().text;
    far_end.go = true;
    const CVIO_Failure failure = exchange_inside_the_limit(link);
    EXPECT_TRUE(contains(failure.text, "flooded telnet negotiation")) << failure.text;
    EXPECT_TRUE(contains(failure.text, "IAC DO 0x55")) << failure.text;
    EXPECT_FALSE(contains(failure.text, "another user")) << failure.text;
    EXPECT_EQ(ZQ55xx_Close(link), 0);
}

TEST(NetFarEnd, GarbageFailsTheCallsInsideTheirLimitInFlatMemory) {
    std::string garbage;
    uint32_t x = 0x9E3779B9u;
    while (garbage.size() < 65536) {
        x = x * 1664525u + 1013904223u;
        garbage.push_back(static_cast<char>(x >> 24));
    }
    for (const char* scheme : {"socket", "rfc2217"}) {
        FloodingFarEnd far_end(std::string(scheme) == "rfc2217" ? kServerNegotiation : "", garbage,
                               100u << 20);
        MappedTo map(far_end.url(scheme));
        ZQ_Link link = nullptr;
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0) << last_failure().text;
        const long before = resident_kib();
        far_end.go = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int round = 0; round < 3; ++round) {
            const CVIO_Failure failure = exchange_inside_the_limit(link);
            EXPECT_TRUE(failure.reason == CVIO_REASON_REPLY_REFUSED ||
                        failure.reason == CVIO_REASON_OUT_OF_STEP)
                << scheme << ": " << failure.text;
            EXPECT_FALSE(contains(failure.text, "another user")) << failure.text;
        }
        EXPECT_LT(resident_kib() - before, 16 * 1024) << scheme << ": KiB grown";
        EXPECT_EQ(ZQ55xx_Close(link), 0);
    }
}

}  // namespace
