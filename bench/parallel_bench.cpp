// Many probes at once: N corvid-sim probes whose replies come late, as over USB, driven from N
// threads of this process and from N processes, for messages and for firmware updates. Each
// figure is the aggregate throughput of N probes relative to N times that of one probe in the
// same mode (1.0: N probes go N times as fast as one).
//
//   bench_parallel [--probes 1,2,4,8] [--reply-delay-us 4000] [--messages 24]
//                  [--message-bytes 1024] [--firmware-bytes 16384] [--updates 1]
//                  [--min-thread-ratio R]
//
// The simulators serve on pseudo-terminals from a scratch ports directory; their flash files and
// the firmware image sit on /dev/shm (tmpfs), so that no disk write stalls a probe. Each probe
// opens its connection or link before the clock starts; the clock runs from a common start
// until the last probe is done. With --min-thread-ratio, exits 1 when a thread figure for N > 1
// is below R.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvidu_io.h"
#include "tests/support/sim_launch.h"

namespace {

// Measures how throughput holds up as more simulated probes work at once. The main process starts
// one simulator per probe, then for each probe count runs both kinds of work, first in threads and
// then in copies of itself started as workers. Both ways go through the Work interface: open
// outside the timed span, run inside it, close after it. Probe p sits on COM kFirstCom + p in
// either mode, so the thread run must have closed its probes before the worker processes open
// them. The one-probe times come first and are the base of the later ratios.
constexpr unsigned kFirstCom = 41;
constexpr uint32_t kFlashAt = 0x00100000u;

// Defaults for the command line. After parse, probes is sorted and begins with 1.
struct Settings {
    std::vector<int> probes = {1, 2, 4, 8};
    unsigned long reply_delay_us = 4000;
    int messages = 24;
    size_t message_bytes = 1024;
    size_t firmware_bytes = 16384;
    int updates = 1;
    double min_thread_ratio = 0;
};

// The steady clock does not jump when the wall time is set, so differences stay valid.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The port number is the COM number with the two top bits of a 16-bit value set: COM41 is 0xC029,
// giving "USB:49193".
std::string port_of(unsigned com) {
    return "USB:" + std::to_string(0xC000u | com);
}

std::string scratch_dir(const char* base) {
    std::string tmpl = std::string(base) + "/corvid-parallel-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy. An
    // empty result means that no directory was made.
    std::vector<char> text(tmpl.begin(), tmpl.end());
    text.push_back('\0');
    return ::mkdtemp(text.data()) != nullptr ? std::string(text.data()) : std::string();
}

// One probe's work, opened before the start and closed after the end.
class Work {
public:
    // Works are deleted through a unique_ptr to this base, which needs the virtual destructor.
    virtual ~Work() = default;
    virtual bool open(unsigned com) = 0;
    virtual bool run() = 0;  // true when every reply was right
    virtual void close() = 0;
};

// Sends messages one at a time and waits for each echo before the next, so the reply delay counts
// in full for each exchange.
class MessageWork : public Work {
public:
    MessageWork(const Settings& s) : count_(s.messages), bytes_(s.message_bytes) {}
    bool open(unsigned com) override {
        // The connection name carries the COM number, so connections open side by side in one
        // process have different names.
        const std::string conn = "bench" + std::to_string(com);
        return DTC_IO_Open(port_of(com).c_str(), conn.c_str(), &h_) == DTC_OK;
    }
    bool run() override {
        // The receive buffer has 16 bytes to spare, so that a reply that is too long can show up
        // as a wrong count.
        std::vector<uint8_t> m(bytes_), back(bytes_ + 16);
        for (int i = 0; i < count_; ++i) {
            // The pattern shifts with the message number, so the echo of the message before does
            // not pass: message 0 starts with 0, message 1 with 1.
            for (size_t k = 0; k < bytes_; ++k) m[k] = static_cast<uint8_t>(k * 7 + i);
            if (DTC_IO_Send(h_, 0, i, m.data(), static_cast<uint32_t>(bytes_)) != DTC_OK) {
                return false;
            }
            if (DTC_IO_Receive_Ready(h_, 1000) != DTC_OK) return false;
            uint32_t sender = 0, got = 0;
            int32_t id = 0;
            // The length is compared before the contents; both must match for the exchange to
            // count as right.
            if (DTC_IO_Receive(h_, &sender, &id, back.data(), static_cast<uint32_t>(back.size()),
                               &got, 0) != DTC_OK ||
                got != bytes_ || !std::equal(m.begin(), m.end(), back.begin())) {
                return false;
            }
        }
        return true;
    }
    void close() override { DTC_IO_Close(h_); }

private:
    int count_;
    size_t bytes_;
    DTC_Handle h_ = nullptr;
};

// Programs the same image file at the same flash address count_ times over one link, and gives up
// at the first update that fails.
class FirmwareWork : public Work {
public:
    FirmwareWork(const Settings& s, const std::string& image) : count_(s.updates), image_(image) {}
    bool open(unsigned com) override {
        return ZQ55xx_Open(ZQ_PORT_COM(com), &link_, nullptr, 0) == ZQ_OK;
    }
    bool run() override {
        for (int i = 0; i < count_; ++i) {
            if (ZQ55xx_FirmwareUpdate(link_, image_.c_str(), kFlashAt) != ZQ_OK) return false;
        }
        return true;
    }
    void close() override { ZQ55xx_Close(link_); }

private:
    int count_;
    std::string image_;
    ZQ_Link link_ = nullptr;
};

// Any kind other than "messages" yields firmware work.
std::unique_ptr<Work> make_work(const std::string& kind, const Settings& s,
                                const std::string& image) {
    if (kind == "messages") return std::make_unique<MessageWork>(s);
    return std::make_unique<FirmwareWork>(s, image);
}

// N threads, each with its own probe: seconds from the common start to the last end; -1 when a
// probe failed.
double run_threads(const std::string& kind, int n, const Settings& s, const std::string& image) {
    // Filled completely before the first thread starts and not resized afterwards, so the threads
    // can index it without the mutex.
    std::vector<std::unique_ptr<Work>> works;
    for (int p = 0; p < n; ++p) {
        works.push_back(make_work(kind, s, image));
        if (!works.back()->open(kFirstCom + p)) return -1;
    }
    // The mutex guards started. Waiting on that flag, not on the notification alone, lets through
    // a thread that reaches the wait after notify_all.
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < n; ++p) {
        // p is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, p] {
            {
                // The inner block gives the mutex back before run(); held any longer, it would
                // make the probes work one after another.
                std::unique_lock<std::mutex> hold(mutex);
                go.wait(hold, [&] { return started; });
            }
            if (!works[p]->run()) ++failed;
        });
    }
    // Taken before the threads are released, so that no work can start ahead of the clock.
    const double start = now_s();
    {
        const std::lock_guard<std::mutex> hold(mutex);
        started = true;
    }
    go.notify_all();
    // Joining every thread makes the time that of the slowest probe; closing comes after the clock
    // has been read.
    for (std::thread& t : threads) t.join();
    const double took = now_s() - start;
    for (auto& w : works) w->close();
    return failed == 0 ? took : -1;
}

// A worker process: opens its probe, says "ready", waits for a byte on stdin, works, and prints
// "done START END" (monotonic seconds, comparable between processes) or "failed".
int worker(const std::string& kind, unsigned com, const Settings& s, const std::string& image) {
    std::unique_ptr<Work> work = make_work(kind, s, image);
    if (!work->open(com)) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("ready\n");
    // Standard output is a pipe here and is buffered in blocks. Without the flush the parent would
    // wait for "ready" while this process waits for its byte.
    std::fflush(stdout);
    char byte = 0;
    // End of input without a byte also ends the worker, with exit status 1.
    if (::read(STDIN_FILENO, &byte, 1) != 1) return 1;
    // Both times are read here in the worker, so that neither the pipe traffic nor close() falls
    // into the span.
    const double start = now_s();
    const bool ok = work->run();
    const double end = now_s();
    work->close();
    if (ok) {
        std::printf("done %.6f %.6f\n", start, end);
    } else {
        std::printf("failed\n");
    }
    // The parent checks this status as well as the printed line.
    return ok ? 0 : 1;
}

// The parent's side of one worker: its process and the two pipe ends used to talk to it.
struct Child {
    pid_t pid = -1;
    int to = -1;           // its stdin
    FILE* from = nullptr;  // its stdout
};

// N processes, each with its own probe: seconds from the first start to the last end.
double run_processes(const std::string& kind, int n, const std::vector<std::string>& base_args) {
    std::vector<Child> children;
    bool ok = true;
    for (int p = 0; p < n && ok; ++p) {
        int in[2], out[2];
        // in carries the start byte to the worker, out brings its lines back.
        if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
        const pid_t pid = ::fork();
        // The child puts the pipe ends on its standard streams and becomes a fresh copy of this
        // program. If the exec fails, _exit leaves without flushing the output buffer copied from
        // the parent, so no line is printed twice, and status 127 makes the run fail.
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<std::string> args = base_args;
            args.insert(args.end(), {"--worker", kind, std::to_string(kFirstCom + p)});
            std::vector<char*> argv;
            // The pointers are taken once args is complete, as a later insert could move the
            // strings. The list ends in null, as execv requires.
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv("/proc/self/exe", argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        Child c;
        c.pid = pid;
        c.to = in[1];
        // Wrapped in a stream so that the worker's answers can be read line by line.
        c.from = ::fdopen(out[0], "r");
        children.push_back(c);
    }
    char line[128];
    // Waits until the workers have reported their probes open before the first one is released,
    // which keeps slow opens out of the measurement.
    for (Child& c : children) {
        if (std::fgets(line, sizeof line, c.from) == nullptr || std::strcmp(line, "ready\n") != 0) {
            ok = false;
        }
    }
    // The start bytes go out one after another, so the workers begin slightly apart; that is why
    // the span is built from their own start times.
    for (Child& c : children) {
        if (::write(c.to, "g", 1) != 1) ok = false;
        ::close(c.to);
    }
    // Starting values that any real time replaces. Workers reporting 100.0 to 103.0 and 100.5 to
    // 104.0 give 4.0 seconds.
    double first = 1e300, last = 0;
    for (Child& c : children) {
        double start = 0, end = 0;
        // A missing or different line leaves start and end at 0, but ok is then false and the span
        // is not used.
        if (std::fgets(line, sizeof line, c.from) == nullptr ||
            std::sscanf(line, "done %lf %lf", &start, &end) != 2) {
            ok = false;
        }
        first = std::min(first, start);
        last = std::max(last, end);
        std::fclose(c.from);
        // Each worker is waited for, so none is left behind as a zombie; a death by signal counts
        // as a failure too.
        int status = 0;
        ::waitpid(c.pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    return ok ? last - first : -1;
}

// Reads the options of both roles. --image and --worker are meant for the copies started by
// run_processes and are left out of the usage text.
bool parse(int argc, char** argv, Settings* s, std::string* worker_kind, unsigned* worker_com,
           std::string* image) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value matches no branch and falls through to the refusal at the
        // end.
        const bool has = i + 1 < argc;
        if (a == "--probes" && has) {
            s->probes.clear();
            // atoi stops at the comma and the inner loop moves past it. An empty or non-numeric
            // entry becomes 0, which the range check below refuses.
            for (const char* t = argv[++i]; *t;) {
                s->probes.push_back(std::atoi(t));
                while (*t && *t != ',') ++t;
                if (*t == ',') ++t;
            }
        } else if (a == "--reply-delay-us" && has) {
            s->reply_delay_us = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--messages" && has) {
            s->messages = std::atoi(argv[++i]);
        } else if (a == "--message-bytes" && has) {
            s->message_bytes = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--firmware-bytes" && has) {
            s->firmware_bytes = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--updates" && has) {
            s->updates = std::atoi(argv[++i]);
        } else if (a == "--min-thread-ratio" && has) {
            s->min_thread_ratio = std::atof(argv[++i]);
        } else if (a == "--image" && has) {
            *image = argv[++i];
        } else if (a == "--worker" && i + 2 < argc) {
            *worker_kind = argv[++i];
            *worker_com = static_cast<unsigned>(std::atoi(argv[++i]));
        } else {
            return false;
        }
    }
    // With at most 64 probes the ports run from COM41 to COM104.
    for (int n : s->probes) {
        if (n < 1 || n > 64) return false;
    }
    // Every figure is relative to one probe, measured first.
    std::sort(s->probes.begin(), s->probes.end());
    // The list "4,2" becomes 1, 2, 4. The base times in main are set when n is 1, so the ratios
    // depend on this order.
    if (!s->probes.empty() && s->probes[0] != 1) s->probes.insert(s->probes.begin(), 1);
    return !s->probes.empty() && s->messages > 0 && s->message_bytes > 0 &&
           s->message_bytes <= 65536 && s->firmware_bytes > 8 && s->updates > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    std::string worker_kind, image;
    unsigned worker_com = 0;
    if (!parse(argc, argv, &s, &worker_kind, &worker_com, &image)) {
        std::fprintf(stderr,
                     "usage: bench_parallel [--probes 1,2,4,8] [--reply-delay-us US] "
                     "[--messages N] [--message-bytes B] [--firmware-bytes B] [--updates N] "
                     "[--min-thread-ratio R]\n");
        return 2;
    }
    // A worker leaves here, before any directory or simulator is made; it uses those of its parent
    // and finds the ports directory through the inherited environment.
    if (!worker_kind.empty()) return worker(worker_kind, worker_com, s, image);

    // Simulators are started once, for the largest count; a smaller count uses the first ones.
    const int most = *std::max_element(s.probes.begin(), s.probes.end());
    const std::string ports = scratch_dir("/tmp");
    struct stat st {};
    // Without /dev/shm the flash files and the image go into the ports directory.
    const std::string shm = ::stat("/dev/shm", &st) == 0 ? scratch_dir("/dev/shm") : ports;
    if (ports.empty() || shm.empty()) {
        std::fprintf(stderr, "bench_parallel: no scratch directory\n");
        return 1;
    }
    ::setenv("CORVIDU_IO_PORTS", ports.c_str(), 1);
    image = shm + "/image.bin";
    {
        // One image is written up front, and the threads and workers read this same file.
        std::vector<uint8_t> bytes(s.firmware_bytes);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
        FILE* f = std::fopen(image.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return 1;
        std::fclose(f);
    }
    std::vector<std::unique_ptr<sim_launch::Sim>> sims;
    for (int p = 0; p < most; ++p) {
        const unsigned com = kFirstCom + static_cast<unsigned>(p);
        // Each simulator has its own COM number and flash file, so updates running side by side do
        // not touch each other's flash.
        sim_launch::Request r;
        r.program = CORVID_SIM_PATH;
        r.args = {"--ports",
                  ports,
                  "--com",
                  std::to_string(com),
                  "--flash",
                  shm + "/flash" + std::to_string(com) + ".bin",
                  "--reply-delay-us",
                  std::to_string(s.reply_delay_us),
                  "--quiet"};
        sims.push_back(std::make_unique<sim_launch::Sim>());
        if (!sims.back()->start(r)) {
            std::fprintf(stderr, "bench_parallel: corvid-sim COM%u: %s\n", com,
                         sims.back()->error().c_str());
            return 1;
        }
    }

    // The command line for workers, to which run_processes adds the kind and COM number. The
    // firmware size is not passed on, because the image already exists; the ratio limit matters to
    // the parent alone.
    const std::vector<std::string> base_args = {argv[0],
                                                "--reply-delay-us",
                                                std::to_string(s.reply_delay_us),
                                                "--messages",
                                                std::to_string(s.messages),
                                                "--message-bytes",
                                                std::to_string(s.message_bytes),
                                                "--updates",
                                                std::to_string(s.updates),
                                                "--image",
                                                image};
    std::printf(
        "bench_parallel: reply delay %lu us; %d messages of %zu bytes, %d firmware "
        "update(s) of %zu bytes per probe\n",
        s.reply_delay_us, s.messages, s.message_bytes, s.updates, s.firmware_bytes);
    std::printf(
        "| N | threads: messages | threads: firmware | processes: messages | processes: "
        "firmware |\n|---|---|---|---|---|\n");
    const char* kinds[2] = {"messages", "firmware"};
    // Seconds for one probe, by kind; filled in the first round and read in all later ones.
    double one_thread[2] = {0, 0}, one_process[2] = {0, 0};
    int status = 0;
    for (int n : s.probes) {
        // Ordered like the table's columns: threads for messages and firmware, then processes for
        // the same two.
        double ratio[4] = {0, 0, 0, 0};
        for (int k = 0; k < 2; ++k) {
            const double t = run_threads(kinds[k], n, s, image);
            const double p = run_processes(kinds[k], n, base_args);
            // A failed run reports -1; zero is refused as well, since the time is a divisor below.
            if (t <= 0 || p <= 0) {
                std::fprintf(stderr, "bench_parallel: %s with %d probes failed\n", kinds[k], n);
                return 1;
            }
            if (n == 1) {
                one_thread[k] = t;  // seconds for one probe's work
                one_process[k] = p;
            }
            // Throughput of N relative to N times one: (N / t) / (N / t1) = t1 / t.
            ratio[k] = one_thread[k] / t;
            // If one probe takes 2.0 s and eight take 2.5 s, the figure is 0.80.
            ratio[2 + k] = one_process[k] / p;
        }
        std::printf("| %d | %.2f | %.2f | %.2f | %.2f |\n", n, ratio[0], ratio[1], ratio[2],
                    ratio[3]);
        // Shows the row at once and empties the buffer before the next round forks.
        std::fflush(stdout);
        // A low figure sets the exit status without stopping the run, so the table is still
        // completed. A limit of 0 turns the check off, and process figures are not held to it.
        if (n > 1 && s.min_thread_ratio > 0 &&
            (ratio[0] < s.min_thread_ratio || ratio[1] < s.min_thread_ratio)) {
            status = 1;
        }
    }
    // The simulators are stopped before their flash files are removed; the files must go first
    // because rmdir takes only an empty directory.
    for (auto& sim : sims) sim->stop();
    std::remove(image.c_str());
    for (int p = 0; p < most; ++p) {
        const std::string com = std::to_string(kFirstCom + p);
        std::remove((shm + "/flash" + com + ".bin").c_str());
    }
    ::rmdir(shm.c_str());
    ::rmdir(ports.c_str());
    if (status != 0) {
        std::printf("bench_parallel: a thread figure is below %.2f\n", s.min_thread_ratio);
    }
    return status;
}
