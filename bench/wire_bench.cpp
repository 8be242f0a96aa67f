// Benchmarks against the wire: libcorvidu_io.so and a bare read()/write() baseline, taking
// turns against one corvid-sim on a pseudo-terminal.
//
//   Message/<side>/<bytes>     DTC_IO_Send of one message, DTC_IO_Receive_Ready and
//                              DTC_IO_Receive of its echo (the baseline: the same frames)
//   Firmware/<side>/<KiB>      ZQ55xx_FirmwareUpdate of an image file of that size
//   Store/<side>/<KiB>         ZQ55xx_StoreApplication of an application file of that size
//
// Only one side holds the pty at a time: a side opens it when its turn comes and the other
// side's port is closed first, so that no two readers share the line and no sequence numbers
// cross. Opening is outside the timed loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/baseline.h"
#include "bench/raw_wire.h"
#include "bench/sim_server.h"
#include "corvidu_io.h"

namespace {

constexpr unsigned kCom = 7;
constexpr const char* kPort = "USB:49159";  // 0xC007: COM7
constexpr uint32_t kMem0Addr = 0x20000000u;
constexpr uint32_t kMem0Len = 0x00080000u;  // room for a 256 KiB application and more
constexpr uint32_t kFirmwareAddress = 0x00000000u;

enum class Holder { None, Dtc, Link, Raw, RawPoll };

// The simulator and whichever side holds its port now.
struct Bench {
    bench::SimServer sim{kCom, kMem0Len};
    Holder holder = Holder::None;
    DTC_Handle dtc = nullptr;
    ZQ_Link link = nullptr;
    bench::RawWire raw;

    ~Bench() { release(); }

    void release() {
        if (dtc != nullptr) DTC_IO_Close(dtc);
        if (link != nullptr) ZQ55xx_Close(link);
        raw.close();
        dtc = nullptr;
        link = nullptr;
        holder = Holder::None;
    }

    bool take(Holder wanted) {
        if (holder == wanted) return true;
        release();
        bool ok = false;
        switch (wanted) {
            case Holder::Dtc:
                ok = DTC_IO_Open(kPort, "bench", &dtc) == DTC_OK;
                break;
            case Holder::Link:
                ok = ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0) == ZQ_OK;
                break;
            case Holder::Raw:
                ok = raw.open(sim.port_path());
                break;
            case Holder::RawPoll:
                ok = raw.open(sim.port_path(), true);
                break;
            case Holder::None:
                ok = true;
                break;
        }
        holder = ok ? wanted : Holder::None;
        if (!ok) release();
        return ok;
    }

    // A file of `size` bytes of varied content in the simulator's directory.
    std::string file(const char* kind, size_t size) {
        const std::string path = sim.dir() + "/" + kind + "_" + std::to_string(size) + ".bin";
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f) {
            std::fclose(f);
            return path;
        }
        std::vector<uint8_t> bytes(size);
        uint32_t x = 0x12345678u;
        for (size_t i = 0; i < size; ++i) {
            x = x * 1664525u + 1013904223u;
            bytes[i] = static_cast<uint8_t>(x >> 24);
        }
        f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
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

std::vector<uint8_t> message_of(size_t size) {
    std::vector<uint8_t> m(size);
    for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>((i * 131u + (i >> 8) + 5u));
    return m;
}

bool ready_or_skip(benchmark::State& state, Holder holder) {
    Bench& b = bench_state();
    if (!b.sim.started()) {
        state.SkipWithError(("corvid-sim: " + b.sim.error()).c_str());
        return false;
    }
    if (!b.take(holder)) {
        state.SkipWithError("cannot open the port");
        return false;
    }
    return true;
}

void Message_Library(benchmark::State& state) {
    if (!ready_or_skip(state, Holder::Dtc)) return;
    const size_t size = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> message = message_of(size);
    std::vector<uint8_t> echo(size);
    DTC_Handle h = bench_state().dtc;
    for (auto _ : state) {
        uint32_t sender = 0, count = 0;
        int32_t msg_id = 0;
        if (DTC_IO_Send(h, 0x10, 1, message.data(), static_cast<uint32_t>(size)) != DTC_OK ||
            DTC_IO_Receive_Ready(h, 0) != DTC_OK ||
            DTC_IO_Receive(h, &sender, &msg_id, echo.data(), static_cast<uint32_t>(size), &count,
                           0) != DTC_OK ||
            count != size) {
            state.SkipWithError(DTC_Get_Error());
            break;
        }
    }
    if (echo != message) state.SkipWithError("echo differs from the message");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void message_baseline(benchmark::State& state, Holder holder) {
    if (!ready_or_skip(state, holder)) return;
    const size_t size = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> message = message_of(size);
    std::vector<uint8_t> echo(size);
    bench::RawWire& wire = bench_state().raw;
    for (auto _ : state) {
        if (bench::baseline_message_roundtrip(wire, message, echo) != static_cast<long>(size)) {
            state.SkipWithError("baseline round trip failed");
            break;
        }
    }
    if (echo != message) state.SkipWithError("echo differs from the message");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Message_Baseline(benchmark::State& state) {
    message_baseline(state, Holder::Raw);
}

// The baseline with the reads of a reader that has time-outs: non-blocking, poll() when
// nothing waits. Shows what waiting in poll() rather than in read() costs per exchange.
void Message_BaselinePoll(benchmark::State& state) {
    message_baseline(state, Holder::RawPoll);
}

void Firmware_Library(benchmark::State& state) {
    if (!ready_or_skip(state, Holder::Link)) return;
    const size_t size = static_cast<size_t>(state.range(0)) * 1024u;
    const std::string path = bench_state().file("firmware", size);
    for (auto _ : state) {
        if (ZQ55xx_FirmwareUpdate(bench_state().link, path.c_str(), kFirmwareAddress) != ZQ_OK) {
            state.SkipWithError("ZQ55xx_FirmwareUpdate failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Firmware_Baseline(benchmark::State& state) {
    if (!ready_or_skip(state, Holder::Raw)) return;
    const size_t size = static_cast<size_t>(state.range(0)) * 1024u;
    const std::string path = bench_state().file("firmware", size);
    for (auto _ : state) {
        if (!bench::baseline_firmware_update(bench_state().raw, path, kFirmwareAddress)) {
            state.SkipWithError("baseline firmware update failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Store_Library(benchmark::State& state) {
    if (!ready_or_skip(state, Holder::Link)) return;
    const size_t size = static_cast<size_t>(state.range(0)) * 1024u;
    const std::string path = bench_state().file("application", size);
    for (auto _ : state) {
        if (ZQ55xx_StoreApplication(bench_state().link, path.c_str(), kMem0Addr) != ZQ_OK) {
            state.SkipWithError("ZQ55xx_StoreApplication failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Store_Baseline(benchmark::State& state) {
    if (!ready_or_skip(state, Holder::Raw)) return;
    const size_t size = static_cast<size_t>(state.range(0)) * 1024u;
    const std::string path = bench_state().file("application", size);
    for (auto _ : state) {
        if (!bench::baseline_store_application(bench_state().raw, path)) {
            state.SkipWithError("baseline application store failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Library and baseline of one size run one after the other, so that each ratio compares
// figures taken at nearly the same time. Wall-clock time: both sides spend it waiting for the
// simulator, which is what a host sees.
// With repetitions, "min" joins the mean, median and spread: the least disturbed run.
benchmark::internal::Benchmark* timed(benchmark::internal::Benchmark* b, int64_t arg) {
    return b->Arg(arg)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->ComputeStatistics("min", [](const std::vector<double>& v) {
            return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
        });
}

void register_all() {
    for (int64_t bytes : {556, 4096, 16384, 65536}) {
        timed(benchmark::RegisterBenchmark("Message/library", Message_Library), bytes);
        timed(benchmark::RegisterBenchmark("Message/baseline", Message_Baseline), bytes);
        timed(benchmark::RegisterBenchmark("Message/baseline_poll", Message_BaselinePoll), bytes);
    }
    for (int64_t kib : {64, 256, 1024}) {
        timed(benchmark::RegisterBenchmark("Firmware/library", Firmware_Library), kib);
        timed(benchmark::RegisterBenchmark("Firmware/baseline", Firmware_Baseline), kib);
    }
    for (int64_t kib : {64, 128, 256}) {
        timed(benchmark::RegisterBenchmark("Store/library", Store_Library), kib);
        timed(benchmark::RegisterBenchmark("Store/baseline", Store_Baseline), kib);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    delete g_bench;  // closes whatever port is open and stops the simulator
    g_bench = nullptr;
    benchmark::Shutdown();
    return 0;
}
