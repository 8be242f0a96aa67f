// The library's own CPU cost, for callgrind: the library (corvidu_core) on the platform test
// double with the probe model in process, so that no system call and no other process takes
// part and every instruction can be attributed.
//
//   bench_cpu chunks N        opens a connection, then N times: DTC_IO_Send of 556 bytes,
//                             DTC_IO_Receive_Ready (one poll) and DTC_IO_Receive of the echo
//   bench_cpu flash N         opens a link, then one firmware update whose image is N 256-byte
//                             flash chunks (query, erases, N writes, verify), from a file of
//                             N * 256 - 279 bytes
//   bench_cpu options FILE [N]
//                             builds an options record for instance 0 from FILE, copied as
//                             qvcorvidopts.cfg into a scratch current directory; with N, builds
//                             it N times more and prints the median and slowest wall time
//
// The measured work runs inside bench_measured_chunks(), bench_measured_flash() and
// bench_measured_options(), so that
// callgrind --toggle-collect='bench_measured_*' counts that and nothing else.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "opts/qvcorvidu_opts.h"
#include "platform/double.h"
#include "sim/probe_model.h"

namespace {

constexpr unsigned kCom = 5;
constexpr const char* kPort = "USB:49157";  // 0xC005: COM5
constexpr uint32_t kChunk = 556;

class ModelDevice : public plat::testing::Device {
public:
    explicit ModelDevice(corvid_sim::ProbeModel& model) : model_(model) {}
    void host_wrote(const uint8_t* data, size_t count) override { model_.host_bytes(data, count); }
    size_t waiting() const override { return model_.pending_output(); }
    size_t host_read(uint8_t* out, size_t max) override { return model_.take_output(out, max); }

private:
    corvid_sim::ProbeModel& model_;
};

// A simulated probe with a default configuration sector on COM kCom of a fresh test double; the
// model keeps no frames, so that its record does not weigh on the count.
struct AttachedProbe {
    AttachedProbe() : model(model_options()), device(model) {
        model.write_default_config_sector();
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);
    }
    static corvid_sim::Options model_options() {
        corvid_sim::Options options;
        options.keep_frames = false;
        return options;
    }
    corvid_sim::ProbeModel model;
    ModelDevice device;
};

}  // namespace

// Not static and not inlined: callgrind finds them by name.
extern "C" __attribute__((noinline)) int bench_measured_chunks(DTC_Handle h, long n,
                                                               const uint8_t* message,
                                                               uint8_t* echo) {
    for (long i = 0; i < n; ++i) {
        uint32_t sender = 0, count = 0;
        int32_t msg_id = 0;
        if (DTC_IO_Send(h, 0x10, 1, message, kChunk) != DTC_OK) return -1;
        if (DTC_IO_Receive_Ready(h, 0) != DTC_OK) return -1;
        if (DTC_IO_Receive(h, &sender, &msg_id, echo, kChunk, &count, 0) != DTC_OK) return -1;
        if (count != kChunk) return -1;
    }
    return 0;
}

extern "C" __attribute__((noinline)) int bench_measured_flash(ZQ_Link link, const char* path) {
    return ZQ55xx_FirmwareUpdate(link, path, 0x00100000u);
}

extern "C" __attribute__((noinline)) int bench_measured_options() {
    qvcorvidu_opts* opts = new (std::nothrow) qvcorvidu_opts(0);
    if (opts == nullptr) return -1;
    const int verbose = static_cast<int>(opts->EmuLogVerbose);
    delete opts;
    return verbose;
}

namespace {

int run_chunks(long n) {
    AttachedProbe probe;

    DTC_Handle h = nullptr;
    if (DTC_IO_Open(kPort, "cpu", &h) != DTC_OK) {
        std::fprintf(stderr, "bench_cpu: DTC_IO_Open failed: %s\n", DTC_Get_Error());
        return 1;
    }
    std::vector<uint8_t> message(kChunk), echo(kChunk);
    for (uint32_t i = 0; i < kChunk; ++i) message[i] = static_cast<uint8_t>(i * 7u + 3u);
    // The test double keeps a record of every call; it is cleared between rounds so that its
    // growth does not weigh on the rounds that follow.
    const long kRound = 100;
    for (long done = 0; done < n; done += kRound) {
        const long now = n - done < kRound ? n - done : kRound;
        if (bench_measured_chunks(h, now, message.data(), echo.data()) != 0) {
            std::fprintf(stderr, "bench_cpu: exchange failed: %s\n", DTC_Get_Error());
            return 1;
        }
        plat::testing::clear_calls();
    }
    if (echo != message) {
        std::fprintf(stderr, "bench_cpu: echo differs\n");
        return 1;
    }
    DTC_IO_Close(h);
    std::printf("bench_cpu: %ld chunks of %u bytes sent and received\n", n, kChunk);
    return 0;
}

int run_flash(long n) {
    AttachedProbe probe;

    char path[] = "/tmp/corvid-bench-flash-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return 1;
    std::vector<uint8_t> image(static_cast<size_t>(n) * 256u - 279u);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13u + 1u);
    const bool written = ::write(fd, image.data(), image.size()) == ssize_t(image.size());
    ::close(fd);
    ZQ_Link link = nullptr;
    int result = 1;
    if (written && ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0) == 0) {
        result = bench_measured_flash(link, path) == 0 ? 0 : 1;
        ZQ55xx_Close(link);
    }
    ::unlink(path);
    if (result != 0) {
        std::fprintf(stderr, "bench_cpu: firmware update failed\n");
        return 1;
    }
    std::printf("bench_cpu: firmware update of %ld flash chunks of 256 bytes\n", n);
    return 0;
}

int run_options(const char* path, long timed_runs) {
    FILE* in = std::fopen(path, "rb");
    if (!in) {
        std::fprintf(stderr, "bench_cpu: cannot read %s\n", path);
        return 1;
    }
    std::vector<char> text;
    char buf[4096];
    size_t got = 0;
    while ((got = std::fread(buf, 1, sizeof buf, in)) > 0) text.insert(text.end(), buf, buf + got);
    std::fclose(in);

    char dir[] = "/tmp/corvid-bench-opts-XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0) {
        std::fprintf(stderr, "bench_cpu: no scratch directory\n");
        return 1;
    }
    FILE* out = std::fopen("qvcorvidopts.cfg", "wb");
    if (!out) return 1;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    plat::testing::reset();
    plat::testing::set_current_directory(dir);

    const int verbose = bench_measured_options();
    // Timed runs: each one a fresh record, with the double's call record emptied in between.
    std::vector<double> micros;
    for (long i = 0; i < timed_runs && verbose >= 0; ++i) {
        plat::testing::reset();
        plat::testing::set_current_directory(dir);
        const auto start = std::chrono::steady_clock::now();
        bench_measured_options();
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        micros.push_back(took.count());
    }
    ::unlink("qvcorvidopts.cfg");
    if (::chdir("/") == 0) ::rmdir(dir);
    if (verbose < 0) {
        std::fprintf(stderr, "bench_cpu: no options record\n");
        return 1;
    }
    std::printf("bench_cpu: options record from %zu bytes, EmuLogVerbose %d\n", text.size(),
                verbose);
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        std::printf("bench_cpu: %zu timed runs, median %.1f us, slowest %.1f us\n", micros.size(),
                    micros[micros.size() / 2], micros.back());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "chunks") == 0) {
        const long n = std::strtol(argv[2], nullptr, 10);
        if (n > 0) return run_chunks(n);
    } else if (argc == 3 && std::strcmp(argv[1], "flash") == 0) {
        const long n = std::strtol(argv[2], nullptr, 10);
        if (n > 1 && n < 100000) return run_flash(n);
    } else if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "options") == 0) {
        const long runs = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
        if (runs >= 0) return run_options(argv[2], runs);
    }
    std::fprintf(stderr,
                 "usage: bench_cpu chunks N | bench_cpu flash N | bench_cpu options FILE [N]\n");
    return 2;
}
