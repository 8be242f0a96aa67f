// corvid-sim.exe: the simulated Corvid probe for Windows, served on a raw TCP socket.
//
// Windows has no pseudo-terminal to offer, so this build serves only what --listen serves on
// Linux: one host at a time on HOST:PORT, a second host told that the probe is in use. A COM
// number is pointed at it through the library's port map ("COM7 socket://127.0.0.1:PORT").
// Once serving it prints "corvid-sim: COMn ready on tcp HOST:PORT" and writes the ready file
// (--ready-file) as the Linux program does. Ctrl+C (or the console closing) writes the --stats
// file and ends it with 0. The
// probe model, its faults, trace and flash file are the Linux program's; the few options that
// concern a pty are not here.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/model/wire_capture.h"
#include "sim/option_values.h"
#include "sim/probe_model.h"
#include "sim/serve_model.h"

namespace {

using corvid_sim_options::parse_features;
using corvid_sim_options::parse_unsigned;

volatile LONG g_stop = 0;  // set by the console handler only

// Windows runs console handlers on a thread of their own, so the flag is set with an interlocked
// write and the serving loops poll it through stopping(). Returning TRUE marks the event as
// handled. For Ctrl+C this keeps the default handler from ending the process, so main can still
// close its files and return.
BOOL WINAPI on_console(DWORD) {
    InterlockedExchange(&g_stop, 1);
    return TRUE;
}

bool stopping() {
    // Comparing with 0 and storing 0 leaves the value as it is, which makes this an atomic read.
    return InterlockedCompareExchange(&g_stop, 0, 0) != 0;
}

constexpr const char kUsage[] =
    "Usage: corvid-sim --listen HOST:PORT [OPTIONS]\n"
    "Serves a simulated Corvid probe on a raw TCP socket, one host at a time.\n"
    "\n"
    "  --listen HOST:PORT     where to listen (PORT 0: a free one), e.g. 127.0.0.1:5007\n"
    "  --com N                COM number named in the ready line (default 7)\n"
    "  --flash FILE           keep the 8 MiB flash in FILE (a new file: erased)\n"
    "  --firmware-version T   firmware version text\n"
    "  --features LIST        feature array words, comma separated (e.g. 0x10002,0x10)\n"
    "  --entry-offset N       entry point = load address + N (default 0)\n"
    "  --no-echo              messages are kept, not echoed\n"
    "  --trace FILE           one decoded line per frame to FILE (- for stderr)\n"
    "  --capture FILE         every frame of the wire, from the probe's side, into FILE (pcapng)\n"
    "  --fault FAULT          inject a fault (repeatable; see below)\n"
    "  --reply-delay-us N     each reply leaves N microseconds after it is ready, as over USB;\n"
    "                         the wait overlaps the work on later requests (default 0)\n"
    "  --flash-timing erase=MS,program=MS\n"
    "                         the probe's flash work, one request at a time: a sector erase\n"
    "                         takes erase= ms, a program program= ms per 256 bytes (default 0)\n"
    "  --stats FILE           at the end, write FILE: requests=, replies=, most_in_flight=\n"
    "  --quiet                print nothing but errors (no ready line)\n"
    "  --ready-file PATH      once serving, write PATH (lines pid=, com=, tcp=HOST:PORT)\n"
    "  --version              print the version and exit\n"
    "  --help                 this text\n"
    "\n"
    "FAULT: cmd=CODE|NAME|any,nth=N,kind=KIND[,status=S][,length=L][,cut=C][,delay=MS][,repeat]\n"
    "  KIND: refuse no_reply garble_sync repeat_seq wrong_length cut_short link_status delay\n"
    "        status_with_data short_payload\n"
    "\n"
    "To use it from the library, add a line to %APPDATA%\\corvidu_io\\ports.map:\n"
    "  COM7 socket://127.0.0.1:PORT\n";

struct Config {
    std::string listen;
    unsigned com = 7;
    std::string trace;
    std::string capture;
    std::string ready_file;
    bool quiet = false;
    corvid_sim::Options options;
    std::vector<corvid_sim::Fault> faults;
    corvid_sim_serve::ProbeTiming timing;
    std::string stats;
};

// Returns 2 so that parse_args can report and stop in one statement; main passes the same 2 on as
// the exit code.
int usage_error(const std::string& text) {
    std::fprintf(stderr, "corvid-sim: %s (see --help)\n", text.c_str());
    return 2;
}

// 0: go on, 1: stop with 0 (help, version), 2: stop with 2 (bad usage). "--opt=value" and
// "--opt value" both; an option given twice: the last one counts, --fault adds up.
int parse_args(int argc, char** argv, Config* c) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool has_value = false;
        const size_t eq = name.find('=');
        if (name.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            return 1;
        }
        if (name == "--version") {
            std::puts("corvid-sim " CORVID_SIM_VERSION);
            return 1;
        }
        if (name == "--no-echo" || name == "--quiet") {
            if (has_value) return usage_error(name + " takes no value");
            if (name == "--quiet") c->quiet = true;
            if (name == "--no-echo") c->options.echo = false;
            continue;
        }
        static const char* const kWithValue[] = {
            "--listen",     "--com",          "--flash",   "--firmware-version", "--features",
            "--trace",      "--fault",        "--capture", "--reply-delay-us",   "--entry-offset",
            "--ready-file", "--flash-timing", "--stats"};
        bool known = false;
        for (const char* k : kWithValue) known = known || name == k;
        if (!known) return usage_error("unknown option " + name);
        if (!has_value) {
            if (i + 1 >= argc) return usage_error(name + " needs a value");
            value = argv[++i];
        }
        unsigned long v = 0;
        if (name == "--listen") {
            c->listen = value;
        } else if (name == "--com") {
            if (!parse_unsigned(value, 255, &v) || v < 1) return usage_error("bad --com " + value);
            c->com = static_cast<unsigned>(v);
        } else if (name == "--flash") {
            c->options.flash_file = value;
        } else if (name == "--firmware-version") {
            c->options.firmware_version = value;
        } else if (name == "--features") {
            if (!parse_features(value, &c->options.feature_array)) {
                return usage_error("bad feature list " + value);
            }
        } else if (name == "--entry-offset") {
            if (!parse_unsigned(value, 0xFFFFFFFFul, &v)) {
                return usage_error("bad --entry-offset " + value);
            }
            c->options.entry_offset = static_cast<uint32_t>(v);
        } else if (name == "--trace") {
            c->trace = value;
        } else if (name == "--capture") {
            c->capture = value;
        } else if (name == "--ready-file") {
            c->ready_file = value;
        } else if (name == "--reply-delay-us") {
            if (!parse_unsigned(value, 10000000ul, &v)) {
                return usage_error("bad --reply-delay-us " + value);
            }
            c->timing.reply_delay_us = v;
        } else if (name == "--flash-timing") {
            std::string error;
            if (!corvid_sim_options::parse_flash_timing(value, &c->timing.erase_us,
                                                        &c->timing.program_us, &error)) {
                return usage_error(error);
            }
        } else if (name == "--stats") {
            c->stats = value;
        } else if (name == "--fault") {
            corvid_sim::Fault f;
            if (!corvid_sim::parse_fault(value.c_str(), &f))
                return usage_error("bad fault " + value);
            c->faults.push_back(f);
        }
    }
    if (c->listen.empty()) {
        return usage_error("this build serves on TCP only: --listen HOST:PORT is needed");
    }
    return 0;
}

// Must be called straight after the Winsock call that failed, since a later call, closesocket
// included, may replace the thread's last error. System messages end in a line break, which is
// trimmed to keep the report on one line. If Windows has no text for the code, the buffer stays
// empty and the result is, for instance, "error 10048".
std::string socket_error_text() {
    char text[256] = "";
    const DWORD code = static_cast<DWORD>(WSAGetLastError());
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s;
}

void set_nonblocking(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

// Listens on "HOST:PORT"; *bound says where ("127.0.0.1:40123").
SOCKET listen_on(const std::string& host_port, std::string* bound, std::string* error) {
    std::string host;
    std::string port;
    // split_host_port is handed the same error pointer, so its failure is returned without adding
    // a text here.
    if (!corvid_sim_options::split_host_port(host_port, &host, &port, error)) return INVALID_SOCKET;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV makes the port a plain number; service names are not looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        *error = "cannot listen on " + host_port + ": " + socket_error_text();
        return INVALID_SOCKET;
    }
    SOCKET s = INVALID_SOCKET;
    // A host name can resolve to several addresses, IPv4 and IPv6. They are tried in order and the
    // first that can be bound and listened on ends the loop; a later success makes an error text
    // from an earlier address irrelevant.
    for (addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
        s = socket(a->ai_family, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) continue;
        // The port is this program's alone while it listens (no second server on it).
        BOOL on = TRUE;
        // Has to be set before bind, which is where Windows decides about sharing the port.
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on);
        if (bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || listen(s, 4) != 0) {
            *error = "cannot listen on " + host_port + ": " + socket_error_text();
            // Closed only after the error text has been built, because closing could change the
            // last error.
            closesocket(s);
            s = INVALID_SOCKET;
        }
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) return s;
    // refuse_waiting depends on this: it accepts until accept reports that nobody is waiting, and
    // on a blocking listener it would hang there.
    set_nonblocking(s);
    sockaddr_storage address{};
    int size = sizeof address;
    char name[INET6_ADDRSTRLEN] = "";
    char service[8] = "";
    // The socket is asked for its address because with PORT 0 the system picks the port at bind,
    // and the ready line has to name the real one.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&address), size, name, sizeof name, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        // A colon in the numeric address means IPv6, which needs brackets to keep the port apart:
        // "::1" with 5007 gives "[::1]:5007".
        const bool v6 = std::strchr(name, ':') != nullptr;
        *bound = (v6 ? "[" + std::string(name) + "]" : std::string(name)) + ":" + service;
    } else {
        *bound = host_port;
    }
    return s;
}

// The next host, waited for until a stop (then INVALID_SOCKET). TCP_NODELAY, non-blocking.
SOCKET accept_host(SOCKET listener) {
    while (!stopping()) {
        // select overwrites the set with its result, so it is filled anew on each round.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        // Setting the stop flag does not wake select, so the wait is cut into slices of 100 ms,
        // after which the flag is looked at again.
        timeval wait{0, 100000};
        const int r = select(0, &readable, nullptr, nullptr, &wait);
        if (r == SOCKET_ERROR) return INVALID_SOCKET;
        if (r == 0) continue;
        SOCKET host = accept(listener, nullptr, nullptr);
        // A host may give up between select and accept; the wait then simply goes on.
        if (host == INVALID_SOCKET) continue;
        BOOL on = TRUE;
        // Without this, small reply frames could be held back by the stack to be merged with later
        // ones, which would blur the reply timing.
        setsockopt(host, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        set_nonblocking(host);
        return host;
    }
    return INVALID_SOCKET;
}

// A host that comes while another is served is told so and closed.
void refuse_waiting(SOCKET listener) {
    // Takes every connection waiting at the moment and returns once accept has none left, so the
    // host being served is not held up.
    for (;;) {
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        static const char kBusy[] = "corvid-sim: the probe is in use by another host\r\n";
        // The terminating zero is not sent. The result is not looked at, as the connection is
        // closed in either case.
        send(s, kBusy, static_cast<int>(sizeof kBusy - 1), 0);
        closesocket(s);
    }
}

uint64_t now_us() {
    // The counter's frequency is fixed while the system runs, so it is asked for once, on the
    // first call.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    const uint64_t ticks = static_cast<uint64_t>(t.QuadPart);
    const uint64_t per_second = static_cast<uint64_t>(frequency.QuadPart);
    // Whole seconds and the remainder are converted separately, because ticks * 1000000 would
    // overflow 64 bits after about three weeks of uptime at 10 MHz. With 25,000,003 ticks at that
    // rate: 2 * 1000000 plus 5,000,003 * 1000000 / 10,000,000 = 2,500,000 microseconds.
    return ticks / per_second * 1000000u + ticks % per_second * 1000000u / per_second;
}

uint64_t now_ms() {
    return now_us() / 1000u;
}

// Shared by main, which opens it only when --capture was given and closes it at the end, and
// serve, which hands it the wire's bytes.
corvid_sim::WireCapture g_capture;

// Serves one host until it goes or a stop. Input is read whenever it comes; each reply goes
// out when `schedule` says it is due.
void serve(SOCKET host, SOCKET listener, corvid_sim::ProbeModel& model,
           corvid_sim_serve::ReplySchedule& schedule) {
    std::vector<uint8_t> out;  // the due bytes of the schedule, gathered for one send
    uint64_t last_input = now_ms();
    char buf[4096];
    while (!stopping()) {
        const uint64_t now = now_us();
        uint64_t due_at = 0;
        const bool waiting = schedule.next_due(&due_at);
        const bool may_write = waiting && now >= due_at;
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_SET(host, &readable);
        FD_SET(listener, &readable);
        if (may_write) FD_SET(host, &writable);
        uint64_t wait_us = 20000;
        if (waiting && !may_write && due_at - now < wait_us) wait_us = due_at - now;
        timeval wait{static_cast<long>(wait_us / 1000000u), static_cast<long>(wait_us % 1000000u)};
        const int r = select(0, &readable, &writable, nullptr, &wait);
        if (r == SOCKET_ERROR) break;
        if (r > 0 && FD_ISSET(listener, &readable)) refuse_waiting(listener);
        if (r > 0 && FD_ISSET(host, &readable)) {
            const int n = recv(host, buf, sizeof buf, 0);
            if (n > 0) {
                const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buf);
                g_capture.host_bytes(bytes, static_cast<size_t>(n));
                model.host_bytes(bytes, static_cast<size_t>(n));
                last_input = now_ms();
            } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
                break;  // the host went
            }
        }
        corvid_sim_serve::take_replies(model, now_us(), g_capture, &schedule);
        const uint64_t at = now_us();
        out.clear();
        schedule.due_bytes(at, &out);
        int n = 0;
        if (!out.empty()) {
            n = send(host, reinterpret_cast<const char*>(out.data()), static_cast<int>(out.size()),
                     0);
            if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) break;
        }
        schedule.written(n > 0 ? static_cast<size_t>(n) : 0, at);
        if (model.partial_input() > 0 &&
            now_ms() - last_input > corvid_sim_serve::kPartialFrameMs) {
            model.drop_partial_input();
        }
    }
}

// `text` into `path`, written beside it as `partial` and moved into place, so that whoever
// sees the file sees all of it.
bool write_whole(const std::string& path, const std::string& partial, const std::string& text) {
    FILE* f = std::fopen(partial.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (ok && !MoveFileExA(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) ok = false;
    if (!ok) DeleteFileA(partial.c_str());
    return ok;
}

// The ready file: "pid=", "com=" and "tcp=HOST:PORT" lines; *text is what it holds.
bool write_ready_file(const std::string& path, unsigned com, const std::string& bound,
                      std::string* text) {
    *text = "pid=" + std::to_string(GetCurrentProcessId()) + "\ncom=" + std::to_string(com) +
            "\ntcp=" + bound + "\n";
    if (write_whole(path, path + ".partial-" + std::to_string(GetCurrentProcessId()), *text)) {
        return true;
    }
    std::fprintf(stderr, "corvid-sim: cannot write the ready file %s\n", path.c_str());
    return false;
}

// The --stats file at the end (none for an empty path): FILE.tmp, then moved into place.
bool write_stats(const std::string& path, const corvid_sim::ProbeModel& model,
                 const corvid_sim_serve::ReplySchedule& schedule) {
    if (path.empty()) return true;
    if (write_whole(path, path + ".tmp", corvid_sim_serve::stats_text(model, schedule))) {
        return true;
    }
    std::fprintf(stderr, "corvid-sim: cannot write the stats file %s\n", path.c_str());
    return false;
}

// The ready file at the end, only while it is still ours: a newer server may have written it.
void remove_ready_file(const std::string& path, const std::string& text) {
    std::string found;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return;
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) found.append(buf, n);
    std::fclose(f);
    if (found == text) DeleteFileA(path.c_str());
}

// One host at a time; the model (flash, memory) stays between hosts, as a probe stays
// powered, and a frame half sent by a host that went is dropped.
int serve_tcp(const Config& c, corvid_sim::ProbeModel& model,
              corvid_sim_serve::ReplySchedule& schedule) {
    std::string bound;
    std::string error;
    const SOCKET listener = listen_on(c.listen, &bound, &error);
    if (listener == INVALID_SOCKET) {
        std::fprintf(stderr, "corvid-sim: %s\n", error.c_str());
        return 1;
    }
    std::string ready_text;
    if (!c.ready_file.empty() && !write_ready_file(c.ready_file, c.com, bound, &ready_text)) {
        closesocket(listener);
        return 1;
    }
    if (!c.quiet) {
        std::printf("corvid-sim: COM%u ready on tcp %s\n", c.com, bound.c_str());
        std::fflush(stdout);
    }
    while (!stopping()) {
        const SOCKET host = accept_host(listener);
        if (host == INVALID_SOCKET) break;
        serve(host, listener, model, schedule);
        closesocket(host);
        schedule.drop_waiting();
        if (model.partial_input() > 0) model.drop_partial_input();
    }
    closesocket(listener);
    if (!c.ready_file.empty()) remove_ready_file(c.ready_file, ready_text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Config c;
    const int parsed = parse_args(argc, argv, &c);
    if (parsed == 1) return 0;
    if (parsed == 2) return 2;

    FILE* trace = nullptr;
    if (!corvid_sim_serve::open_trace(c.trace, &trace)) return 1;
    if (!c.capture.empty() && !g_capture.open(c.capture, static_cast<uint16_t>(c.com))) {
        std::fprintf(stderr, "corvid-sim: cannot write capture %s\n", c.capture.c_str());
        return 1;
    }
    if (!c.options.flash_file.empty()) {
        FILE* f = std::fopen(c.options.flash_file.c_str(), "ab");  // made when missing
        if (!f) {
            std::fprintf(stderr, "corvid-sim: cannot open flash file %s: %s\n",
                         c.options.flash_file.c_str(), std::strerror(errno));
            return 1;
        }
        std::fclose(f);
    }
    c.options.keep_frames = false;
    corvid_sim::ProbeModel model(c.options);
    corvid_sim_serve::set_up_model(model, c.faults, trace);

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        std::fprintf(stderr, "corvid-sim: Winsock does not start\n");
        return 1;
    }
    SetConsoleCtrlHandler(on_console, TRUE);
    corvid_sim_serve::ReplySchedule schedule(c.timing);
    int rc = serve_tcp(c, model, schedule);
    if (rc == 0 && !write_stats(c.stats, model, schedule)) rc = 1;
    WSACleanup();
    if (trace && trace != stderr) std::fclose(trace);
    g_capture.close();
    return rc;
}
