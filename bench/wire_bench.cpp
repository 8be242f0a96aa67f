// Benchmarks against the wire: libcorvidu_io.so and a bare read()/write() baseline against one
// corvid-sim on a pseudo-terminal, in pairs.
//
//   Message/<bytes>   DTC_IO_Send of one message, DTC_IO_Receive_Ready and DTC_IO_Receive of
//                     its echo; the baseline sends the same frames and reads the same replies
//   Firmware/<KiB>    ZQ55xx_FirmwareUpdate of an image file of that size; the baseline sends
//                     the same commands
//   Store/<KiB>       ZQ55xx_StoreApplication of an application file of that size; likewise
//
// Each iteration runs every arm once, in an order that rotates from one iteration to the next,
// and times each arm on its own: library, baseline and, for messages, the baseline with the
// reads of a reader that has time-outs (non-blocking, poll() when nothing waits). A pair taken
// a few milliseconds apart sees the same machine, which a shared and busy machine needs. The
// counters are seconds per operation of each arm and the ratio baseline / library (library
// throughput over baseline throughput).
//
// The library's port and the baseline's stay open side by side; nobody reads while the other
// side has its turn. The simulator numbers its replies across both, so a library link would
// refuse a reply carrying the number it took last: before the library's turn the baseline
// makes one more poll when its exchanges since then would bring about exactly that.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/baseline.h"
#include "bench/raw_wire.h"
#include "bench/sim_server.h"
#include "corvidu_io.h"
#include "tests/support/test_data.h"

namespace {

constexpr unsigned kCom = 7;
constexpr const char* kPort = "USB:49159";  // 0xC007: COM7
constexpr uint32_t kMem0Addr = 0x20000000u;
constexpr uint32_t kMem0Len = 0x00080000u;  // room for a 256 KiB application and more
constexpr uint32_t kFirmwareAddress = 0x00000000u;

enum class LibraryPort { None, Dtc, Link };

struct Bench {
    bench::SimServer sim{kCom, kMem0Len};
    LibraryPort held = LibraryPort::None;
    DTC_Handle dtc = nullptr;
    ZQ_Link link = nullptr;
    bench::RawWire raw;
    unsigned long raw_mark = 0;  // raw.exchanges() at the library's last turn

    ~Bench() {
        release_library();
        raw.close();
    }

    void release_library() {
        if (dtc != nullptr) DTC_IO_Close(dtc);
        if (link != nullptr) ZQ55xx_Close(link);
        dtc = nullptr;
        link = nullptr;
        held = LibraryPort::None;
    }

    // The library's connection (messages) and its bare link (maintenance) are never open
    // together: the two would take each other's replies' numbers.
    bool take(LibraryPort wanted) {
        if (!raw.is_open() && !raw.open(sim.port_path())) return false;
        if (held == wanted) return true;
        release_library();
        const bool ok = wanted == LibraryPort::Dtc
                            ? DTC_IO_Open(kPort, "bench", &dtc) == DTC_OK
                            : ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0) == ZQ_OK;
        if (!ok) {
            release_library();
            return false;
        }
        held = wanted;
        raw_mark = raw.exchanges();
        return true;
    }

    // Called before every library turn: 255 replies to the baseline since the library's last
    // reply would give the library's next reply the number of its last one.
    bool before_library_turn() {
        if ((raw.exchanges() - raw_mark) % 256 == 255) {
            uint8_t poll[12] = {0x00, 0xC9};
            uint8_t reply[bench::kMaxPayload];
            size_t reply_length = 0;
            raw.begin_turn();
            if (!raw.command_ok(poll, sizeof poll, reply, &reply_length)) return false;
        }
        return true;
    }
    void after_library_turn() { raw_mark = raw.exchanges(); }

    // A file of `size` bytes of varied content in the simulator's directory.
    std::string file(const char* kind, size_t size) {
        const std::string path = sim.dir() + "/" + kind + "_" + std::to_string(size) + ".bin";
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            std::fclose(f);
            return path;
        }
        std::vector<uint8_t> bytes(size);
        uint32_t x = 0x12345678u;
        for (size_t i = 0; i < size; ++i) {
            x = x * 1664525u + 1013904223u;
            bytes[i] = static_cast<uint8_t>(x >> 24);
        }
        test_support::write_file(path, bytes);
        return path;
    }
};

// Made at first use and ended by main() before exit: the library's own process-wide state
// is gone once exit handlers run, so no call into it may come from a static destructor.
Bench* g_bench = nullptr;

Bench& bench_state() {
    if (g_bench == nullptr) g_bench = new Bench;
    return *g_bench;
}

bool ready_or_skip(benchmark::State& state, LibraryPort port) {
    Bench& b = bench_state();
    if (!b.sim.started()) {
        state.SkipWithError(("corvid-sim: " + b.sim.error()).c_str());
        return false;
    }
    if (!b.take(port)) {
        state.SkipWithError("cannot open the port");
        return false;
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// One arm of a pair: its operation and the seconds that it has taken so far.
struct Arm {
    const char* name;
    bool library;
    bool (*run)(void* context);
    void* context;
    bool poll_reads = false;  // baseline arms: how the baseline's port waits for a reply
    double seconds = 0;
};

// Runs every arm once per iteration, rotating their order, and sets the counters.
void run_pairs(benchmark::State& state, std::vector<Arm>& arms, double bytes) {
    Bench& b = bench_state();
    size_t first = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < arms.size(); ++k) {
            Arm& arm = arms[(first + k) % arms.size()];
            // Outside the timed part: the baseline's port set for its arm, or the library's
            // turn made safe.
            if (!arm.library) {
                b.raw.begin_turn();
                if (!b.raw.set_poll_reads(arm.poll_reads)) {
                    state.SkipWithError("cannot set the baseline's reads");
                    return;
                }
            } else if (!b.before_library_turn()) {
                state.SkipWithError("baseline poll failed");
                return;
            }
            const Clock::time_point t0 = Clock::now();
            const bool ok = arm.run(arm.context);
            arm.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
            if (arm.library) b.after_library_turn();
            if (!ok) {
                state.SkipWithError((std::string(arm.name) + " failed").c_str());
                return;
            }
        }
        first = (first + 1) % arms.size();
    }
    const double n = static_cast<double>(state.iterations());
    const double library = arms[0].seconds / n;
    state.counters["library_s"] = library;
    state.counters["library_MBps"] = bytes / library / 1e6;
    for (size_t k = 1; k < arms.size(); ++k) {
        const double seconds = arms[k].seconds / n;
        state.counters[std::string(arms[k].name) + "_s"] = seconds;
        state.counters[std::string(arms[k].name) + "_MBps"] = bytes / seconds / 1e6;
        state.counters[std::string("ratio_") + arms[k].name] = seconds / library;
    }
}

struct MessageCase {
    DTC_Handle handle;
    bench::RawWire* raw;
    std::vector<uint8_t> message, library_echo, baseline_echo;
};

bool message_library(void* c) {
    MessageCase& m = *static_cast<MessageCase*>(c);
    const uint32_t size = static_cast<uint32_t>(m.message.size());
    uint32_t sender = 0, count = 0;
    int32_t msg_id = 0;
    return DTC_IO_Send(m.handle, 0x10, 1, m.message.data(), size) == DTC_OK &&
           DTC_IO_Receive_Ready(m.handle, 0) == DTC_OK &&
           DTC_IO_Receive(m.handle, &sender, &msg_id, m.library_echo.data(), size, &count, 0) ==
               DTC_OK &&
           count == size;
}

bool message_baseline(void* c) {
    MessageCase& m = *static_cast<MessageCase*>(c);
    return bench::baseline_message_roundtrip(*m.raw, m.message, m.baseline_echo) ==
           static_cast<long>(m.message.size());
}

void Message(benchmark::State& state) {
    if (!ready_or_skip(state, LibraryPort::Dtc)) return;
    const size_t size = static_cast<size_t>(state.range(0));
    MessageCase m{bench_state().dtc, &bench_state().raw, std::vector<uint8_t>(size),
                  std::vector<uint8_t>(size), std::vector<uint8_t>(size)};
    for (size_t i = 0; i < size; ++i) m.message[i] = static_cast<uint8_t>(i * 131u + (i >> 8) + 5u);
    std::vector<Arm> arms = {{"library", true, message_library, &m},
                             {"baseline", false, message_baseline, &m},
                             {"baseline_poll", false, message_baseline, &m, true}};
    run_pairs(state, arms, static_cast<double>(size));
    m.raw->set_poll_reads(false);
    if (state.iterations() > 0 && (m.library_echo != m.message || m.baseline_echo != m.message)) {
        state.SkipWithError("an echo differs from the message");
    }
}

struct FlashCase {
    ZQ_Link link;
    bench::RawWire* raw;
    std::string path;
};

bool firmware_library(void* c) {
    FlashCase& f = *static_cast<FlashCase*>(c);
    return ZQ55xx_FirmwareUpdate(f.link, f.path.c_str(), kFirmwareAddress) == ZQ_OK;
}

bool firmware_baseline(void* c) {
    FlashCase& f = *static_cast<FlashCase*>(c);
    return bench::baseline_firmware_update(*f.raw, f.path, kFirmwareAddress);
}

bool store_library(void* c) {
    FlashCase& f = *static_cast<FlashCase*>(c);
    return ZQ55xx_StoreApplication(f.link, f.path.c_str(), kMem0Addr) == ZQ_OK;
}

bool store_baseline(void* c) {
    FlashCase& f = *static_cast<FlashCase*>(c);
    return bench::baseline_store_application(*f.raw, f.path);
}

void Firmware(benchmark::State& state) {
    if (!ready_or_skip(state, LibraryPort::Link)) return;
    const size_t size = static_cast<size_t>(state.range(0)) * 1024u;
    FlashCase f{bench_state().link, &bench_state().raw, bench_state().file("firmware", size)};
    std::vector<Arm> arms = {{"library", true, firmware_library, &f},
                             {"baseline", false, firmware_baseline, &f}};
    run_pairs(state, arms, static_cast<double>(size));
}

void Store(benchmark::State& state) {
    if (!ready_or_skip(state, LibraryPort::Link)) return;
    const size_t size = static_cast<size_t>(state.range(0)) * 1024u;
    FlashCase f{bench_state().link, &bench_state().raw, bench_state().file("application", size)};
    std::vector<Arm> arms = {{"library", true, store_library, &f},
                             {"baseline", false, store_baseline, &f}};
    run_pairs(state, arms, static_cast<double>(size));
}

// With repetitions, "min" joins the mean, median and spread.
benchmark::internal::Benchmark* paired(benchmark::internal::Benchmark* b, int64_t arg) {
    return b->Arg(arg)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0)
        ->ComputeStatistics("min", [](const std::vector<double>& v) {
            return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
        });
}

void register_all() {
    for (int64_t bytes : {556, 4096, 16384, 65536}) {
        paired(benchmark::RegisterBenchmark("Message", Message), bytes);
    }
    for (int64_t kib : {64, 256, 1024}) {
        paired(benchmark::RegisterBenchmark("Firmware", Firmware), kib);
    }
    for (int64_t kib : {64, 128, 256}) {
        paired(benchmark::RegisterBenchmark("Store", Store), kib);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    delete g_bench;  // closes the ports and stops the simulator
    g_bench = nullptr;
    benchmark::Shutdown();
    return 0;
}
