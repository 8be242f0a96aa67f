// corvid-sim: a simulated Corvid probe served on a pseudo-terminal.
//
// It opens a pty, sets it raw, and registers the slave as DIR/COMn (a symlink) with the
// friendly name in DIR/COMn.name, which is where the posix platform layer looks for probes.
// Bytes from the host go into the probe model; its replies go back as they come, held back
// when a delay fault says so. The slave stays open here too, so the pty survives the host
// closing its port. SIGINT, SIGTERM or SIGHUP removes the entries made and ends with 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/probe_model.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

const char kUsage[] =
    "usage: corvid-sim [options]\n"
    "Serves a simulated Corvid probe on a pseudo-terminal.\n"
    "\n"
    "  --ports DIR     directory of the COM port entries (default: $CORVIDU_IO_PORTS,\n"
    "                  else /dev/corvid); created when missing\n"
    "  --com N         COM number to serve (default 7): makes DIR/COMN, a symlink to the\n"
    "                  pty, and DIR/COMN.name holding the friendly name\n"
    "  --name TEXT     friendly name (default \"Corvid Debug Probe (COMN)\")\n"
    "  --link PATH     one more symlink to the pty (e.g. a Wine dosdevices/comN entry)\n"
    "  --flash FILE    keep the 8 MiB flash in FILE (created erased when missing; a new\n"
    "                  flash gets the default configuration sector)\n"
    "  --version TEXT  firmware version text\n"
    "  --features LIST feature array words, comma separated (e.g. 0x10002,0x10)\n"
    "  --entry-offset N  entry point = load address + N (default 0)\n"
    "  --no-echo       the message application keeps what it receives, answers nothing\n"
    "  --trace FILE    write one decoded line per frame to FILE (- for stderr)\n"
    "  --fault FAULT   inject a fault, repeatable:\n"
    "                  cmd=CODE|NAME|any,nth=N,kind=KIND[,status=S][,length=L][,cut=C]\n"
    "                  [,delay=MS][,repeat]\n"
    "                  KIND: refuse no_reply garble_sync repeat_seq wrong_length cut_short\n"
    "                        link_status delay status_with_data short_payload\n"
    "  --quiet         print nothing but errors (no ready line)\n"
    "  --help          this text\n"
    "\n"
    "Once serving it prints \"corvid-sim: COMN ready on /dev/pts/X\".\n";

struct Config {
    std::string ports_dir;
    unsigned com = 7;
    std::string name;
    std::string link;
    std::string trace;
    bool quiet = false;
    corvid_sim::Options options;
    std::vector<corvid_sim::Fault> faults;
};

bool parse_unsigned(const char* text, unsigned long max, unsigned long* out) {
    if (!text || !*text || *text == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

bool parse_features(const std::string& text, std::vector<uint32_t>* out) {
    out->clear();
    if (text.empty()) return true;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        unsigned long v = 0;
        if (!parse_unsigned(text.substr(start, comma - start).c_str(), 0xFFFFFFFFul, &v)) {
            return false;
        }
        out->push_back(static_cast<uint32_t>(v));
        start = comma + 1;
    }
    return true;
}

bool takes_a_value(const std::string& option) {
    static const char* const kValueOptions[] = {
        "--ports",   "--com",      "--name",         "--link",  "--flash",
        "--version", "--features", "--entry-offset", "--trace", "--fault"};
    for (const char* o : kValueOptions) {
        if (option == o) return true;
    }
    return false;
}

// 0: go on, 1: stop with 0 (help), 2: stop with 2 (bad usage).
int parse_args(int argc, char** argv, Config* c) {
    const char* env = std::getenv("CORVIDU_IO_PORTS");
    c->ports_dir = env && *env ? env : "/dev/corvid";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        bool takes_value = true;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 1;
        } else if (a == "--quiet") {
            c->quiet = true;
            takes_value = false;
        } else if (a == "--no-echo") {
            c->options.echo = false;
            takes_value = false;
        } else if (!takes_a_value(a)) {
            std::fprintf(stderr, "corvid-sim: unknown option %s (see --help)\n", a.c_str());
            return 2;
        } else if (!v) {
            std::fprintf(stderr, "corvid-sim: %s needs a value\n", a.c_str());
            return 2;
        } else if (a == "--ports") {
            c->ports_dir = v;
        } else if (a == "--com") {
            if (!parse_unsigned(v, 255, &n) || n == 0) {
                std::fprintf(stderr, "corvid-sim: bad COM number %s\n", v);
                return 2;
            }
            c->com = static_cast<unsigned>(n);
        } else if (a == "--name") {
            c->name = v;
        } else if (a == "--link") {
            c->link = v;
        } else if (a == "--flash") {
            c->options.flash_file = v;
        } else if (a == "--version") {
            c->options.firmware_version = v;
        } else if (a == "--features") {
            if (!parse_features(v, &c->options.feature_array)) {
                std::fprintf(stderr, "corvid-sim: bad feature list %s\n", v);
                return 2;
            }
        } else if (a == "--entry-offset") {
            if (!parse_unsigned(v, 0xFFFFFFFFul, &n)) {
                std::fprintf(stderr, "corvid-sim: bad entry offset %s\n", v);
                return 2;
            }
            c->options.entry_offset = static_cast<uint32_t>(n);
        } else if (a == "--trace") {
            c->trace = v;
        } else if (a == "--fault") {
            corvid_sim::Fault f;
            if (!corvid_sim::parse_fault(v, &f)) {
                std::fprintf(stderr, "corvid-sim: bad fault %s\n", v);
                return 2;
            }
            c->faults.push_back(f);
        }
        if (takes_value) ++i;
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

    void remove(const std::string& target) const {
        char buf[512];
        for (const std::string& l : links) {
            // Only a link that still points at our pty: a newer server may own the name now.
            ssize_t n = ::readlink(l.c_str(), buf, sizeof buf - 1);
            if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == target) ::unlink(l.c_str());
        }
        for (const std::string& f : files) ::unlink(f.c_str());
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

uint64_t now_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Host bytes that sit this long without completing their frame are thrown away, so that a
// host which gave up half-way does not shift every later frame.
constexpr uint64_t kPartialFrameMs = 2000;

void serve(const Pty& pty, corvid_sim::ProbeModel& model) {
    std::vector<uint8_t> out;  // bytes taken from the model, not yet written
    uint64_t hold_until = 0;   // delay fault: nothing is written before this time
    uint64_t last_input = now_ms();
    uint8_t buf[4096];
    while (!g_stop) {
        struct pollfd p {};
        p.fd = pty.master;
        // While a delay holds the output back, only input wakes the loop.
        const bool may_write = !out.empty() && now_ms() >= hold_until;
        p.events = POLLIN | (may_write ? POLLOUT : 0);
        int r = ::poll(&p, 1, 20);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(pty.master, buf, sizeof buf);
            if (n > 0) {
                model.host_bytes(buf, static_cast<size_t>(n));
                last_input = now_ms();
            }
        }
        if (model.pending_output() > 0) {
            // A delay belongs to the reply just produced: it waits behind what went before.
            uint32_t delay = model.take_delay();
            if (delay) hold_until = now_ms() + delay;
            size_t have = out.size();
            out.resize(have + model.pending_output());
            out.resize(have + model.take_output(out.data() + have, out.size() - have));
        }
        if (!out.empty() && now_ms() >= hold_until) {
            ssize_t n = ::write(pty.master, out.data(), out.size());
            if (n > 0) out.erase(out.begin(), out.begin() + n);
        }
        if (model.partial_input() > 0 && now_ms() - last_input > kPartialFrameMs) {
            model.drop_partial_input();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Config c;
    int parsed = parse_args(argc, argv, &c);
    if (parsed == 1) return 0;
    if (parsed == 2) return 2;

    FILE* trace = nullptr;
    if (c.trace == "-") {
        trace = stderr;
    } else if (!c.trace.empty()) {
        trace = std::fopen(c.trace.c_str(), "a");
        if (!trace) {
            std::fprintf(stderr, "corvid-sim: cannot open trace %s\n", c.trace.c_str());
            return 1;
        }
    }

    if (!c.options.flash_file.empty()) {
        int fd = ::open(c.options.flash_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "corvid-sim: cannot open flash file %s: %s\n",
                         c.options.flash_file.c_str(), std::strerror(errno));
            return 1;
        }
        ::close(fd);
    }
    c.options.keep_frames = false;
    corvid_sim::ProbeModel model(c.options);
    model.write_default_config_sector();
    for (const corvid_sim::Fault& f : c.faults) model.add_fault(f);
    if (trace) {
        model.on_trace = [trace](const std::string& line) {
            std::fprintf(trace, "%s\n", line.c_str());
            std::fflush(trace);
        };
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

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
    if (ok) {
        if (!c.quiet) {
            std::printf("corvid-sim: COM%u ready on %s\n", c.com, pty.slave_name.c_str());
            std::fflush(stdout);
        }
        serve(pty, model);
    }
    entries.remove(pty.slave_name);
    ::close(pty.slave);
    ::close(pty.master);
    if (trace && trace != stderr) std::fclose(trace);
    return ok ? 0 : 1;
}
