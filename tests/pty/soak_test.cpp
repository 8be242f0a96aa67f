// The soak: libcorvidu_io.so against corvid-sim on a pseudo-terminal for a long time.
//
// Three runs, each bounded by a count taken from the environment (short defaults keep the CI
// run brief; scripts/soak.sh runs the full counts):
//   CORVIDU_SOAK_MESSAGES        messages of random sizes (1 byte to 64 KiB) through the echo
//   CORVIDU_SOAK_FAULT_MESSAGES  the same with faults planted at random exchanges
//   CORVIDU_SOAK_FAULTS          how many faults are planted
//   CORVIDU_SOAK_CYCLES          open and close cycles
//   CORVIDU_SOAK_SEED            the seed of the random sizes and faults (printed)
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "tests/pty/sim_process.h"

namespace {

constexpr unsigned kCom = 9;
constexpr const char* kPort = "USB:49161";  // 0xC009: COM9
constexpr uint32_t kMaxMessage = 64 * 1024;

uint64_t env_count(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return end != nullptr && *end == '\0' ? n : fallback;
}

uint32_t seed() {
    static const uint32_t s = static_cast<uint32_t>(
        env_count("CORVIDU_SOAK_SEED", static_cast<uint64_t>(std::random_device{}())));
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The simulator without its trace: a long run would write gigabytes of it.
std::vector<std::string> quiet_sim(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--trace", ""};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

class Connection {
public:
    explicit Connection(const char* name = "soak") { result_ = DTC_IO_Open(kPort, name, &handle_); }
    ~Connection() {
        if (handle_ != nullptr) DTC_IO_Close(handle_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int32_t result() const { return result_; }
    DTC_Handle handle() const { return handle_; }

private:
    DTC_Handle handle_ = nullptr;
    int32_t result_ = -1;
};

// One message through the echo: sent, waited for, read back. 0 with the reply in `reply`, or
// the first failing result.
int32_t round_trip(DTC_Handle h, const std::vector<uint8_t>& message, int32_t msg_id,
                   std::vector<uint8_t>* reply) {
    const int32_t sent =
        DTC_IO_Send(h, 0x10, msg_id, message.data(), static_cast<uint32_t>(message.size()));
    if (sent != DTC_OK) return sent;
    const int32_t ready = DTC_IO_Receive_Ready(h, DTC_WAIT_FOREVER);
    if (ready != DTC_OK) return ready;
    reply->assign(kMaxMessage, 0);
    uint32_t sender = 0, count = 0;
    int32_t id = 0;
    const int32_t got = DTC_IO_Receive(h, &sender, &id, reply->data(), kMaxMessage, &count, 0);
    if (got != DTC_OK) return got;
    reply->resize(count);
    if (sender != 0x02001802u || id != msg_id) return -100;  // reported, never expected
    return 0;
}

std::vector<uint8_t> random_message(std::mt19937& gen) {
    std::uniform_int_distribution<uint32_t> size(1, kMaxMessage);
    std::vector<uint8_t> m(size(gen));
    for (uint8_t& b : m) b = static_cast<uint8_t>(gen());
    return m;
}

TEST(Soak, RandomMessagesComeBackByteIdentical) {
    const uint64_t messages = env_count("CORVIDU_SOAK_MESSAGES", 300);
    pty_support::SimProcess sim(kCom, quiet_sim());
    ASSERT_TRUE(sim.started) << sim.error;
    Connection c;
    ASSERT_EQ(c.result(), DTC_OK) << DTC_Get_Error();

    std::mt19937 gen(seed());
    uint64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> reply;
    for (uint64_t i = 0; i < messages; ++i) {
        const std::vector<uint8_t> m = random_message(gen);
        ASSERT_EQ(round_trip(c.handle(), m, static_cast<int32_t>(i), &reply), 0)
            << "message " << i << " of " << m.size() << " bytes, seed " << seed();
        ASSERT_TRUE(reply == m) << "message " << i << " of " << m.size() << " bytes came back as "
                                << reply.size() << " bytes that differ"
                                << ", seed " << seed();
        bytes += m.size();
    }
    // Nothing is left waiting at the probe.
    EXPECT_EQ(DTC_IO_Receive_Ready(c.handle(), 0), DTC_ERR_TIMEOUT);
    std::printf("soak: %llu messages, %llu bytes each way, %.1f s, seed %u\n",
                static_cast<unsigned long long>(messages), static_cast<unsigned long long>(bytes),
                seconds_since(start), seed());
}

// Faults that the probe may show on a message exchange and after which the link stays in step:
// the whole bad reply is read (or none was sent), so the next exchange starts on a frame.
struct SoakFault {
    const char* kind;  // kind and its parameters
    bool fails;        // the call that meets it returns -1
};
const SoakFault kSoakFaults[] = {
    {"kind=refuse,status=1", true},
    {"kind=refuse,status=7", true},
    {"kind=link_status,status=2", true},
    {"kind=status_with_data,status=3", true},
    {"kind=short_payload,length=4", true},
    {"kind=delay,delay=1300", false},  // longer than one read's time-out, shorter than 61
};

// Reads and drops every message waiting at the probe; failures met on the way are counted.
void drain(DTC_Handle h, uint64_t* failures) {
    for (int rounds = 0; rounds < 64; ++rounds) {
        const int32_t ready = DTC_IO_Receive_Ready(h, 0);
        if (ready == DTC_ERR_TIMEOUT) return;
        if (ready != DTC_OK) {
            ASSERT_EQ(ready, -1);
            ++*failures;
            continue;
        }
        std::vector<uint8_t> sink(kMaxMessage);
        uint32_t sender = 0, count = 0;
        int32_t id = 0;
        const int32_t got = DTC_IO_Receive(h, &sender, &id, sink.data(), kMaxMessage, &count, 0);
        if (got != DTC_OK) {
            ASSERT_EQ(got, -1);
            ++*failures;
        }
    }
    FAIL() << "the probe never ran out of messages";
}

TEST(Soak, RandomFaultsFailWithMinusOneAndTheConnectionGoesOn) {
    const uint64_t messages = env_count("CORVIDU_SOAK_FAULT_MESSAGES", 200);
    const uint64_t wanted = env_count("CORVIDU_SOAK_FAULTS", 40);
    std::mt19937 gen(seed() ^ 0x5A5A5A5Au);

    // The messages are drawn first, so that the exchanges a clean run makes are known: each
    // message costs one CMD_WRITE_MSG and one CMD_READ_MSG per 556 bytes, and one poll. Faults
    // planted within those counts are all met; the retries after a failure only add exchanges.
    struct Planned {
        uint32_t size;
        uint32_t seed;
    };
    std::vector<Planned> plan(messages);
    uint64_t writes = 0, reads = 0;
    for (Planned& p : plan) {
        p.size = 1 + gen() % kMaxMessage;
        p.seed = static_cast<uint32_t>(gen());
        const uint64_t chunks = (p.size + 555u) / 556u;
        writes += chunks;
        reads += chunks + 1;
    }
    std::set<uint64_t> used[2];
    std::vector<std::string> args;
    uint64_t failing = 0;
    const size_t kinds = sizeof(kSoakFaults) / sizeof(kSoakFaults[0]);
    for (uint64_t i = 0; i < wanted && used[0].size() + used[1].size() < writes + reads; ++i) {
        const int which = static_cast<int>(gen() % 2);
        const uint64_t nth = 1 + gen() % (which == 0 ? writes : reads);
        if (!used[which].insert(nth).second) continue;
        // Delays are rare: each costs a second and more.
        const SoakFault& f = kSoakFaults[gen() % 16 == 0 ? kinds - 1 : gen() % (kinds - 1)];
        args.push_back("--fault");
        args.push_back(std::string("cmd=") + (which == 0 ? "CMD_WRITE_MSG" : "CMD_READ_MSG") +
                       ",nth=" + std::to_string(nth) + "," + f.kind);
        if (f.fails) ++failing;
    }

    pty_support::SimProcess sim(kCom, quiet_sim(args));
    ASSERT_TRUE(sim.started) << sim.error;
    Connection c;
    ASSERT_EQ(c.result(), DTC_OK) << DTC_Get_Error();

    const auto start = std::chrono::steady_clock::now();
    uint64_t failures = 0;
    std::vector<uint8_t> reply;
    for (uint64_t i = 0; i < messages; ++i) {
        std::mt19937 bytes(plan[i].seed);
        std::vector<uint8_t> m(plan[i].size);
        for (uint8_t& b : m) b = static_cast<uint8_t>(bytes());
        bool through = false;
        // A message may meet more than one fault; each attempt after a failure starts clean.
        for (int attempt = 0; attempt < 16 && !through; ++attempt) {
            const int32_t r = round_trip(c.handle(), m, static_cast<int32_t>(i), &reply);
            if (r == 0) {
                ASSERT_TRUE(reply == m)
                    << "message " << i << " of " << m.size() << " bytes came back as "
                    << reply.size() << " bytes, seed " << seed();
                through = true;
                break;
            }
            ASSERT_EQ(r, -1) << "message " << i << ", seed " << seed() << ": " << DTC_Get_Error();
            ++failures;
            // What the failed attempt left at the probe (an echo, or part of one) goes.
            drain(c.handle(), &failures);
            if (HasFatalFailure()) return;
        }
        ASSERT_TRUE(through) << "message " << i << " never got through, seed " << seed();
    }
    // Every planted fault was met once and gave one -1; nothing else failed.
    EXPECT_EQ(failures, failing) << "seed " << seed();
    std::printf(
        "soak: %llu messages with %llu faults planted (%llu failing), %llu failures, "
        "%.1f s, seed %u\n",
        static_cast<unsigned long long>(messages), static_cast<unsigned long long>(args.size() / 2),
        static_cast<unsigned long long>(failing), static_cast<unsigned long long>(failures),
        seconds_since(start), seed());
}

// Open descriptors of this process.
size_t open_descriptors() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the directory stream itself
}

long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return -1;
}

size_t heap_in_use() {
    return mallinfo2().uordblks;
}

TEST(Soak, OpenCloseCyclesLeaveMemoryAndDescriptorsAsTheyWere) {
    const uint64_t cycles = env_count("CORVIDU_SOAK_CYCLES", 8);
    pty_support::SimProcess sim(kCom, quiet_sim());
    ASSERT_TRUE(sim.started) << sim.error;

    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    std::vector<uint8_t> reply(kMaxMessage);
    // One cycle: open, a second connection to the same probe opened and closed, the feature
    // array, one message through the echo, close.
    auto cycle = [&](uint64_t i) {
        Connection c;
        ASSERT_EQ(c.result(), DTC_OK) << "cycle " << i << ": " << DTC_Get_Error();
        {
            Connection shared("soak-shared");
            ASSERT_EQ(shared.result(), DTC_OK);
        }
        uint32_t words[8] = {};
        uint32_t filled = 0;
        ASSERT_EQ(DTC_IO_Get_Feature_Array(c.handle(), words, sizeof words, &filled), DTC_OK);
        ASSERT_EQ(round_trip(c.handle(), hello, static_cast<int32_t>(i), &reply), 0);
        ASSERT_TRUE(reply == hello);
    };
    // Eight cycles first, so that whatever is made once (stdio buffers, the trail, the
    // platform's tables) is already there, and the allocator's per-thread caches (seven blocks
    // of each size) are full, when the counting starts.
    for (uint64_t i = 0; i < 8; ++i) {
        cycle(i);
        if (HasFatalFailure()) return;
    }
    // The heap is read last, after the reading of /proc (an ifstream's FILE) has been through
    // the allocator as it will be at the end.
    const size_t fds = open_descriptors();
    const long rss = resident_kib();
    const size_t heap = heap_in_use();

    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < cycles; ++i) {
        cycle(i);
        if (HasFatalFailure()) return;
    }
    const double took = seconds_since(start);

    const size_t fds_after = open_descriptors();
    const long rss_after = resident_kib();
    const size_t heap_after = heap_in_use();
    EXPECT_EQ(fds_after, fds);
    // The heap holds exactly what it held: one leaked record per cycle would show at once.
    EXPECT_EQ(heap_after, heap);
    // The resident set may breathe a little, not grow with the cycles.
    EXPECT_LT(rss_after - rss, 4096) << "VmRSS grew from " << rss << " KiB";
    std::printf(
        "soak: %llu open/close cycles, %.1f s, fds %zu -> %zu, heap %zu -> %zu bytes, "
        "VmRSS %ld -> %ld KiB\n",
        static_cast<unsigned long long>(cycles), took, fds, fds_after, heap, heap_after, rss,
        rss_after);
}

}  // namespace
