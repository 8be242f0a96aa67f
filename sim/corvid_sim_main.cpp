// corvid-sim: a simulated Corvid probe served on a pseudo-terminal.
//
// It opens a pty, sets it raw, and registers the slave as DIR/COMn (a symlink) with the
// friendly name in DIR/COMn.name, which is where the posix platform layer looks for probes.
// Bytes from the host go into the probe model, which answers at once; its replies go back
// when the modelled probe has done their work and their turnaround and any delay fault's hold
// have passed, in order (sim/reply_schedule.h); requests that come meanwhile queue. The slave
// stays open here too, so the pty survives the host closing its port. Once serving it says so:
// a line on stdout, on a descriptor that its starter passed (--ready-fd) and in a ready file
// (--ready-file). SIGINT, SIGTERM or SIGHUP removes the entries made, writes the --stats file
// and ends with 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/model/wire_capture.h"
#include "sim/option_values.h"
#include "sim/probe_model.h"
#include "sim/serve_model.h"
#include "sim/tcp_listen.h"

namespace {

using corvid_sim_options::parse_features;
using corvid_sim_options::parse_unsigned;

volatile int g_stop = 0;  // set by the signal handler only

void on_signal(int) {
    g_stop = 1;
}

constexpr const char kFooter[] =
    "FAULT: cmd=CODE|NAME|any,nth=N,kind=KIND[,status=S][,length=L][,cut=C][,delay=MS][,repeat]\n"
    "  KIND: refuse no_reply garble_sync repeat_seq wrong_length cut_short link_status delay\n"
    "        status_with_data short_payload\n"
    "\n"
    "Once serving it prints \"corvid-sim: COMN ready on /dev/pts/X\" (unless --quiet), writes\n"
    "the same line to the --ready-fd descriptor and closes it, and writes the --ready-file.\n"
    "SIGINT, SIGTERM or SIGHUP removes what it made (the ready file too), writes the --stats\n"
    "file (requests=, replies=, most_in_flight= lines) and ends it with 0.";

struct Config {
    std::string ports_dir;
    unsigned com = 7;
    std::string name;
    std::string link;
    std::string trace;
    std::string capture;  // pcapng file of the wire, empty: none
    bool quiet = false;
    int ready_fd = -1;
    std::string ready_file;
    std::string listen;  // HOST:PORT: serve on TCP instead of a pty
    corvid_sim::Options options;
    std::vector<corvid_sim::Fault> faults;
    corvid_sim_serve::ProbeTiming timing;  // the probe's flash work and reply turnaround
    std::string stats;                     // the --stats file, empty: none
};

// A number option: decimal, 0x hexadecimal or 0 octal, from `min` to `max`.
CLI::Option* add_number(CLI::App& app, const char* name, unsigned long min, unsigned long max,
                        const char* help, std::function<void(unsigned long)> store) {
    const std::string option = name;
    return app
        .add_option_function<std::string>(
            name,
            [=](const std::string& text) {
                unsigned long v = 0;
                if (!parse_unsigned(text, max, &v) || v < min) {
                    throw CLI::ValidationError(option, "bad number " + text);
                }
                store(v);
            },
            help)
        ->type_name("N");
}

void add_options(CLI::App& app, Config* c) {
    // An option given twice: the last one counts (a starter's defaults, then the caller's own).
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--ports", c->ports_dir,
                   "Port entries directory (default $CORVIDU_IO_PORTS, else /dev/corvid), "
                   "made when missing")
        ->type_name("DIR");
    add_number(app, "--com", 1, 255,
               "COM number (default 7): DIR/COMN links to the pty, DIR/COMN.name holds the "
               "name",
               [c](unsigned long v) { c->com = static_cast<unsigned>(v); });
    app.add_option("--name", c->name, "Friendly name (default \"Corvid Debug Probe (COMN)\")")
        ->type_name("TEXT");
    app.add_option("--link", c->link,
                   "One more symlink to the pty (e.g. a Wine dosdevices/comN entry)")
        ->type_name("PATH");
    app.add_option("--flash", c->options.flash_file,
                   "Keep the 8 MiB flash in FILE (a new file: erased, default config sector)")
        ->type_name("FILE");
    app.add_option("--firmware-version", c->options.firmware_version, "Firmware version text")
        ->type_name("TEXT");
    app.add_option_function<std::string>(
           "--features",
           [c](const std::string& text) {
               if (!parse_features(text, &c->options.feature_array)) {
                   throw CLI::ValidationError("--features", "bad feature list " + text);
               }
           },
           "Feature array words, comma separated (e.g. 0x10002,0x10)")
        ->type_name("LIST");
    add_number(app, "--entry-offset", 0, 0xFFFFFFFFul, "Entry point = load address + N (default 0)",
               [c](unsigned long v) { c->options.entry_offset = static_cast<uint32_t>(v); });
    app.add_flag_callback(
        "--no-echo", [c]() { c->options.echo = false; }, "Messages are kept, not echoed");
    app.add_option("--capture", c->capture,
                   "Write every frame of the wire, from the probe's side, into FILE (pcapng)");
    app.add_option("--trace", c->trace,
                   "Write one decoded line per frame, and per run of break bytes, to FILE (- for "
                   "stderr)")
        ->type_name("FILE");
    app.add_option_function<std::vector<std::string>>(
           "--fault",
           [c](const std::vector<std::string>& texts) {
               for (const std::string& text : texts) {
                   corvid_sim::Fault f;
                   if (!corvid_sim::parse_fault(text.c_str(), &f)) {
                       throw CLI::ValidationError("--fault", "bad fault " + text);
                   }
                   c->faults.push_back(f);
               }
           },
           "Inject a fault (repeatable; see FAULT below)")
        ->type_name("FAULT")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--listen", c->listen,
                   "Serve on a raw TCP socket at HOST:PORT (PORT 0: a free one) instead of a "
                   "pty, one host at a time")
        ->type_name("HOST:PORT");
    add_number(app, "--reply-delay-us", 0, 10000000ul,
               "Each reply leaves N microseconds after it is ready, as over USB; the wait "
               "overlaps the work on later requests (default 0)",
               [c](unsigned long v) { c->timing.reply_delay_us = v; });
    app.add_option_function<std::string>(
           "--flash-timing",
           [c](const std::string& text) {
               std::string error;
               if (!corvid_sim_options::parse_flash_timing(text, &c->timing.erase_us,
                                                           &c->timing.program_us, &error)) {
                   throw CLI::ValidationError("--flash-timing", error);
               }
           },
           "The probe's flash work, done one request at a time: a sector erase takes "
           "erase= milliseconds, a program program= per 256 bytes (e.g. erase=45,program=0.4; "
           "default 0)")
        ->type_name("erase=MS,program=MS");
    app.add_option("--stats", c->stats,
                   "At the end, write FILE: requests=, replies= and most_in_flight= lines (the "
                   "most requests whose replies were not yet out whole)")
        ->type_name("FILE");
    app.add_flag("--quiet", c->quiet, "Print nothing but errors (no ready line on stdout)");
    add_number(app, "--ready-fd", 0, 1023,
               "Once serving, write the ready line to descriptor N, close it",
               [c](unsigned long v) { c->ready_fd = static_cast<int>(v); });
    app.add_option("--ready-file", c->ready_file,
                   "Once serving, write PATH atomically (pid=, com=, then pty=, port= lines, or "
                   "tcp=HOST:PORT with --listen)")
        ->type_name("PATH");
    app.set_version_flag("--version", "corvid-sim " CORVID_SIM_VERSION,
                         "Print the version of corvid-sim and exit");
    app.footer(kFooter);
}

// 0: go on, 1: stop with 0 (help, version), 2: stop with 2 (bad usage).
int parse_args(int argc, char** argv, Config* c) {
    const char* env = std::getenv("CORVIDU_IO_PORTS");
    c->ports_dir = env && *env ? env : "/dev/corvid";
    CLI::App app("Serves a simulated Corvid probe on a pseudo-terminal.", "corvid-sim");
    add_options(app, c);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        app.exit(e);
        return 1;
    } catch (const CLI::CallForVersion& e) {
        app.exit(e);
        return 1;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "corvid-sim: %s (see --help)\n", e.what());
        return 2;
    }
    if (c->ready_fd >= 0 && ::fcntl(c->ready_fd, F_GETFD) < 0) {
        std::fprintf(stderr, "corvid-sim: --ready-fd %d is not an open descriptor\n", c->ready_fd);
        return 2;
    }
    if (c->name.empty()) c->name = "Corvid Debug Probe (COM" + std::to_string(c->com) + ")";
    return 0;
}

// The pseudo-terminal: master for us, slave for the host, raw and non-blocking.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_name;
};

bool open_pty(Pty* p) {
    p->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->master < 0 || ::grantpt(p->master) != 0 || ::unlockpt(p->master) != 0) return false;
    const char* name = ::ptsname(p->master);
    if (!name) return false;
    p->slave_name = name;
    p->slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->slave < 0) return false;
    struct termios t {};
    if (::tcgetattr(p->slave, &t) != 0) return false;
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(p->slave, TCSANOW, &t) != 0) return false;
    int flags = ::fcntl(p->master, F_GETFL);
    return flags >= 0 && ::fcntl(p->master, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Entries made in the file system, removed again at the end.
struct Entries {
    std::vector<std::string> links;  // symlinks to the slave
    std::vector<std::string> files;  // files written
    std::string ready_file;          // the ready file and what it holds
    std::string ready_text;

    void remove(const std::string& target) const {
        char buf[512];
        for (const std::string& l : links) {
            // Only a link that still points at our pty: a newer server may own the name now.
            ssize_t n = ::readlink(l.c_str(), buf, sizeof buf - 1);
            if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == target) ::unlink(l.c_str());
        }
        for (const std::string& f : files) ::unlink(f.c_str());
        remove_ready_file();
    }

    // The ready file only while it is still ours: a newer server may have written it.
    void remove_ready_file() const {
        if (!ready_file.empty() && read_text(ready_file) == ready_text)
            ::unlink(ready_file.c_str());
    }

    static std::string read_text(const std::string& path) {
        std::string text;
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) return text;
        char buf[512];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
        return text;
    }
};

bool make_link(const std::string& target, const std::string& path, Entries* e) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "corvid-sim: %s exists and is not a symlink\n", path.c_str());
            return false;
        }
        ::unlink(path.c_str());  // a stale entry of an earlier run
    }
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "corvid-sim: cannot link %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    e->links.push_back(path);
    return true;
}

bool write_name_file(const std::string& path, const std::string& name, Entries* e) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "corvid-sim: cannot write %s\n", path.c_str());
        return false;
    }
    std::fputs(name.c_str(), f);
    std::fclose(f);
    e->files.push_back(path);
    return true;
}

// `text` into `path`, written beside it as `partial` and renamed into place, so that whoever
// sees the file sees all of it. False, with errno set, when it cannot.
bool write_whole(const std::string& path, const std::string& partial, const std::string& text) {
    FILE* f = std::fopen(partial.c_str(), "w");
    bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (ok && ::rename(partial.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        const int saved = errno;
        ::unlink(partial.c_str());
        errno = saved;
    }
    return ok;
}

// The ready file: what a starter needs to reach this server, after its pid and COM number
// the `where` lines ("pty=...\nport=...\n" for a pty, "tcp=HOST:PORT\n" for TCP). Written
// beside its final name and renamed into place, so that whoever sees the file sees all of it.
bool write_ready_file(const std::string& path, unsigned com, const std::string& where, Entries* e) {
    const std::string text =
        "pid=" + std::to_string(::getpid()) + "\ncom=" + std::to_string(com) + "\n" + where;
    if (!write_whole(path, path + ".partial-" + std::to_string(::getpid()), text)) {
        std::fprintf(stderr, "corvid-sim: cannot write the ready file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    e->ready_file = path;
    e->ready_text = text;
    return true;
}

// The --stats file at the end (none for an empty path): FILE.tmp, then renamed. False, with
// the message on stderr, when it cannot be written.
bool write_stats(const std::string& path, const corvid_sim::ProbeModel& model,
                 const corvid_sim_serve::ReplySchedule& schedule) {
    if (path.empty()) return true;
    if (write_whole(path, path + ".tmp", corvid_sim_serve::stats_text(model, schedule))) {
        return true;
    }
    std::fprintf(stderr, "corvid-sim: cannot write the stats file %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
}

// The ready line on the starter's descriptor, which is closed then: a reader that sees the end
// of its pipe without a line knows the server is gone.
void write_ready_line(int fd, const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (fd > STDERR_FILENO) ::close(fd);
}

uint64_t now_us() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t now_ms() {
    return now_us() / 1000u;
}

corvid_sim::WireCapture g_capture;

// Serves the host on `fd` until a signal, or, for a TCP host, until it goes. A TCP host that
// comes on `listener` meanwhile is refused. Input is read whenever it comes; each reply goes
// out when `schedule` says it is due, and the loop wakes exactly then.
void serve(int fd, corvid_sim::ProbeModel& model, corvid_sim_serve::ReplySchedule& schedule,
           int listener = -1) {
    std::vector<uint8_t> out;  // the due bytes of the schedule, gathered for one write
    uint64_t last_input = now_ms();
    uint8_t buf[4096];
    while (!g_stop) {
        struct pollfd polled[2] = {};
        struct pollfd& p = polled[0];
        p.fd = fd;
        // While no reply is due, only input or the time the first one is due wakes the loop.
        const uint64_t now = now_us();
        uint64_t due_at = 0;
        const bool waiting = schedule.next_due(&due_at);
        const bool may_write = waiting && now >= due_at;
        p.events = POLLIN | (may_write ? POLLOUT : 0);
        polled[1].fd = listener;
        polled[1].events = POLLIN;
        uint64_t wait_us = 20000;
        if (waiting && !may_write && due_at - now < wait_us) wait_us = due_at - now;
        struct timespec wait {};
        wait.tv_sec = static_cast<time_t>(wait_us / 1000000u);
        wait.tv_nsec = static_cast<long>(wait_us % 1000000u) * 1000L;
        int r = ::ppoll(polled, listener >= 0 ? 2 : 1, &wait, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && listener >= 0 && (polled[1].revents & POLLIN)) {
            corvid_sim_tcp::refuse_waiting(listener);
        }
        if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                g_capture.host_bytes(buf, static_cast<size_t>(n));
                model.host_bytes(buf, static_cast<size_t>(n));
                last_input = now_ms();
            } else if (listener >= 0 && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
                break;  // the TCP host went
            }
        }
        corvid_sim_serve::take_replies(model, now_us(), g_capture, &schedule);
        const uint64_t at = now_us();
        out.clear();
        schedule.due_bytes(at, &out);
        ssize_t n = 0;
        if (!out.empty()) {
            n = listener >= 0 ? ::send(fd, out.data(), out.size(), MSG_NOSIGNAL)
                              : ::write(fd, out.data(), out.size());
        }
        schedule.written(n > 0 ? static_cast<size_t>(n) : 0, at);
        if (model.partial_input() > 0 &&
            now_ms() - last_input > corvid_sim_serve::kPartialFrameMs) {
            model.drop_partial_input();
        }
    }
}

// --listen: one host at a time on TCP; the model (flash, memory) stays between hosts, as a
// probe stays powered, and a frame half sent by a host that went is dropped.
int serve_tcp(const Config& c, corvid_sim::ProbeModel& model,
              corvid_sim_serve::ReplySchedule& schedule) {
    std::string bound;
    std::string error;
    const int listener = corvid_sim_tcp::listen_on(c.listen, &bound, &error);
    if (listener < 0) {
        std::fprintf(stderr, "corvid-sim: %s\n", error.c_str());
        return 1;
    }
    Entries entries;
    if (!c.ready_file.empty() &&
        !write_ready_file(c.ready_file, c.com, "tcp=" + bound + "\n", &entries)) {
        ::close(listener);
        return 1;
    }
    const std::string line =
        "corvid-sim: COM" + std::to_string(c.com) + " ready on tcp " + bound + "\n";
    if (!c.quiet) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    if (c.ready_fd >= 0) write_ready_line(c.ready_fd, line);
    while (!g_stop) {
        const int host = corvid_sim_tcp::accept_host(listener, &g_stop);
        if (host < 0) break;
        serve(host, model, schedule, listener);
        ::close(host);
        schedule.drop_waiting();
        if (model.partial_input() > 0) model.drop_partial_input();
    }
    ::close(listener);
    entries.remove_ready_file();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Config c;
    int parsed = parse_args(argc, argv, &c);
    if (parsed == 1) return 0;
    if (parsed == 2) return 2;

    FILE* trace = nullptr;
    if (!corvid_sim_serve::open_trace(c.trace, &trace)) return 1;

    if (!c.options.flash_file.empty()) {
        int fd = ::open(c.options.flash_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "corvid-sim: cannot open flash file %s: %s\n",
                         c.options.flash_file.c_str(), std::strerror(errno));
            return 1;
        }
        ::close(fd);
    }
    if (!c.capture.empty() && !g_capture.open(c.capture, static_cast<uint16_t>(c.com))) {
        std::fprintf(stderr, "corvid-sim: cannot write capture %s\n", c.capture.c_str());
        return 1;
    }
    c.options.keep_frames = false;
    corvid_sim::ProbeModel model(c.options);
    corvid_sim_serve::set_up_model(model, c.faults, trace);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    corvid_sim_serve::ReplySchedule schedule(c.timing);
    if (!c.listen.empty()) {
        const int rc = serve_tcp(c, model, schedule);
        if (rc != 0) return rc;
        return write_stats(c.stats, model, schedule) ? 0 : 1;
    }

    Pty pty;
    if (!open_pty(&pty)) {
        std::fprintf(stderr, "corvid-sim: cannot open a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return 1;
    }
    ::mkdir(c.ports_dir.c_str(), 0755);
    const std::string entry = c.ports_dir + "/COM" + std::to_string(c.com);
    Entries entries;
    // The name file first: a host that sees the entry also sees its name.
    bool ok = write_name_file(entry + ".name", c.name, &entries) &&
              (c.link.empty() || make_link(pty.slave_name, c.link, &entries)) &&
              make_link(pty.slave_name, entry, &entries);
    if (ok && !c.ready_file.empty()) {
        ok = write_ready_file(c.ready_file, c.com,
                              "pty=" + pty.slave_name + "\nport=" + entry + "\n", &entries);
    }
    if (ok) {
        const std::string line =
            "corvid-sim: COM" + std::to_string(c.com) + " ready on " + pty.slave_name + "\n";
        if (!c.quiet) {
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
        }
        if (c.ready_fd >= 0) write_ready_line(c.ready_fd, line);
        serve(pty.master, model, schedule);
        if (!write_stats(c.stats, model, schedule)) ok = false;
    }
    entries.remove(pty.slave_name);
    ::close(pty.slave);
    ::close(pty.master);
    if (trace && trace != stderr) std::fclose(trace);
    g_capture.close();
    return ok ? 0 : 1;
}
