// A COM port over the network.
#include "platform/net/net_port.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "wire/probe_wire.h"

namespace plat {
namespace net {
namespace {

constexpr size_t kReceiveChunk = 4096;
constexpr DWORD kLinkBaud = 115200;
constexpr size_t kMaxSaid = 80;
// The data held beyond what a read asks for: the longest frame of the link (576 bytes), so
// that a reply read in parts finds its rest already in.
constexpr size_t kFrameWorth = kMaxFrame;
// The stream taken in by one pump; a read that wants more pumps again, inside its limit.
constexpr size_t kMostPerPump = 64 * 1024;
// What a purge drops of what has come, at most: a few late replies are far less.
constexpr size_t kMostDropped = 64 * 1024;
// Answers owed to the server that may wait unsent. A server asks a handful of questions; it
// reads the answers unless it is stuck.
constexpr size_t kMostAnswersOwed = 4096;
// A deadline already past: send what the socket takes now.
constexpr uint64_t kNoWait = 1;

// ---- the handles handed out ----

// The system's slim lock: base/'s lock kinds stand above this layer, and a waiter sleeps while
// the holder's insert allocates.
SRWLOCK g_registry_lock = SRWLOCK_INIT;

// Allocated once and not freed, so the set is still there for calls made while static objects are
// destroyed at exit.
std::set<const void*>& live_ports() {
    static std::set<const void*>* live = new std::set<const void*>();
    return *live;
}

class RegistryHold {
public:
    RegistryHold() { AcquireSRWLockExclusive(&g_registry_lock); }
    ~RegistryHold() { ReleaseSRWLockExclusive(&g_registry_lock); }
    RegistryHold(const RegistryHold&) = delete;
    RegistryHold& operator=(const RegistryHold&) = delete;
};

void add_port(const void* port) {
    RegistryHold hold;
    live_ports().insert(port);
}

// The erase count decides who owns the delete: when two threads close the same handle, one gets
// true and the other false.
bool remove_port(const void* port) {
    RegistryHold hold;
    return live_ports().erase(port) != 0;
}

// What a server said before it closed, as printable text.
std::string printable(const std::string& said) {
    std::string text;
    for (char c : said) {
        // Bytes from 0x80 up fail this test whether char is signed or not. A run of unprintable
        // bytes becomes one space, and none at the start, so "\r\nbusy\r\n" gives "busy".
        if (c >= 0x20 && c < 0x7F) {
            text.push_back(c);
        } else if (!text.empty() && text.back() != ' ') {
            text.push_back(' ');
        }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and 4000 give
// "[::1]:4000".
std::string host_port(const PortUrl& url) {
    const bool v6 = url.host.find(':') != std::string::npos;
    return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

}  // namespace

// The handle is only compared until it is found in the set, so any value may be passed. The lock
// is let go on return: the caller must see to it that the port is not closed while it uses the
// pointer.
NetPort* port_of(const void* handle) {
    RegistryHold hold;
    return live_ports().count(handle) != 0 ? static_cast<NetPort*>(const_cast<void*>(handle))
                                           : nullptr;
}

bool close_port(const void* handle) {
    if (!remove_port(handle)) return false;
    delete static_cast<NetPort*>(const_cast<void*>(handle));
    return true;
}

NetPort::NetPort(const std::string& url, Socket socket, std::unique_ptr<PortProtocol> protocol)
    : url_(url), socket_(socket), protocol_(std::move(protocol)), connected_ms_(now_ms()) {
    std::memset(&timeouts_, 0, sizeof(timeouts_));
    std::memset(&dcb_, 0, sizeof(dcb_));
    dcb_.DCBlength = sizeof(DCB);
    dcb_.BaudRate = kLinkBaud;
    dcb_.fBinary = 1;
    dcb_.ByteSize = 8;
    dcb_.Parity = NOPARITY;
    dcb_.StopBits = ONESTOPBIT;
    dcb_.XonLim = 2048;
    dcb_.XoffLim = 512;
    dcb_.XonChar = 0x11;
    dcb_.XoffChar = 0x13;
}

NetPort::~NetPort() {
    close_socket(socket_);
}

NetPort* NetPort::open(const std::string& url, OpenFault* fault, std::string* detail) {
    PortUrl parsed;
    if (!parse_port_url(url, &parsed)) {
        *fault = OpenFault::NotFound;
        *detail = "\"" + url + "\" is not a rfc2217:// or socket:// URL";
        return nullptr;
    }
    const std::string where = host_port(parsed);
    ConnectFault connect_fault = ConnectFault::Other;
    const uint64_t deadline = now_ms() + kConnectTimeoutMs;
    const Socket s =
        connect_tcp(parsed.host.c_str(), parsed.port, kConnectTimeoutMs, &connect_fault);
    if (s == kNoSocket) {
        switch (connect_fault) {
            case ConnectFault::Refused:
                *fault = OpenFault::NotFound;
                *detail = "nothing serves " + where + " (the connection was refused)";
                break;
            case ConnectFault::NoHost:
                *fault = OpenFault::NotFound;
                *detail = "the host " + parsed.host + " is not known";
                break;
            case ConnectFault::TimedOut:
                *fault = OpenFault::Other;
                *detail =
                    where + " did not answer within " + std::to_string(kConnectTimeoutMs) + " ms";
                break;
            default:
                *fault = OpenFault::Other;
                *detail = "the connection to " + where + " failed";
                break;
        }
        return nullptr;
    }
    std::unique_ptr<PortProtocol> protocol =
        parsed.scheme == Scheme::Rfc2217 ? make_rfc2217_protocol() : make_socket_protocol();
    NetPort* port = new NetPort(url, s, std::move(protocol));
    port->where_ = where;
    std::string opening;
    port->protocol_->opening(&opening);
    port->send_all(opening, deadline);
    // A server that serves someone else accepts, may negotiate, says so and closes at once:
    // the port is watched a moment once it is ready, before anything more is sent (bytes sent
    // to a server that closes unread turn its close into a reset, which loses what it said).
    constexpr uint64_t kWatchMs = 100;
    uint64_t watched = 0;
    std::string why;
    while (port->lost_.empty()) {
        const uint64_t now = now_ms();
        if (port->protocol_->refused(&why)) break;
        if (port->protocol_->ready() && watched == 0) watched = std::min(deadline, now + kWatchMs);
        if (watched != 0 && now >= watched) break;
        if (now >= deadline) {
            why = where + " did not answer the RFC 2217 negotiation within " +
                  std::to_string(kConnectTimeoutMs) + " ms";
            break;
        }
        // Data before the link has sent anything is no reply, and the link's purge at the end
        // of its open drops it anyway: dropped here once it fills what is held, the watch
        // goes on reading (what the server said first is kept in said_).
        if (port->waiting() >= kFrameWorth) {
            port->input_.clear();
            port->head_ = 0;
        }
        const uint64_t until = watched != 0 ? watched : deadline;
        port->pump(static_cast<int>(until > now ? until - now : 0), kFrameWorth);
    }
    if (!port->lost_.empty()) {
        *fault = port->flooded_ ? OpenFault::Other : OpenFault::InUse;
        *detail = port->lost_;
        delete port;
        return nullptr;
    }
    if (!why.empty()) {
        *fault = OpenFault::Other;
        *detail = why;
        delete port;
        return nullptr;
    }
    add_port(port);
    *fault = OpenFault::None;
    detail->clear();
    return port;
}

void NetPort::end(const char* why) {
    if (!lost_.empty()) return;
    if (delivered_ || now_ms() - connected_ms_ > kConnectTimeoutMs) {
        lost_ = why;
        return;
    }
    const std::string said = printable(said_);
    lost_ = where_ + " closed the connection at once" +
            (said.empty() ? std::string(": it serves another user") : ", saying \"" + said + "\"");
}

bool NetPort::pump(int wait_ms, size_t hold) {
    if (!lost_.empty()) return false;
    send_answers();
    if (!lost_.empty() || waiting() >= hold) return lost_.empty();
    if (wait_ms != 0) {
        const int ready = wait_socket(socket_, false, wait_ms);
        if (ready == 0) return true;
        if (ready < 0) {
            end("the connection failed");
            return false;
        }
    }
    if (head_ > 0) {
        input_.erase(0, head_);
        head_ = 0;
    }
    uint8_t chunk[kReceiveChunk];
    size_t taken = 0;
    while (taken < kMostPerPump && waiting() < hold) {
        // The data is never longer than the stream it came in: taking no more stream than
        // there is room for keeps the data held within `hold`.
        const size_t want = std::min(sizeof(chunk), hold - waiting());
        const long n = receive_some(socket_, chunk, want);
        if (n == kWouldBlock) break;
        if (n == 0) {
            end("the far end closed the connection");
            break;
        }
        if (n < 0) {
            end("the connection failed");
            break;
        }
        taken += static_cast<size_t>(n);
        const size_t before = input_.size();
        protocol_->decode(chunk, static_cast<size_t>(n), &input_, &answers_);
        if (!delivered_ && said_.size() < kMaxSaid) {
            said_.append(input_, before, std::min(input_.size() - before, kMaxSaid - said_.size()));
        }
        std::string why;
        if (protocol_->overrun(&why)) {
            send_answers();  // what it was owed, before it is left
            lost_ = why;
            flooded_ = true;
            break;
        }
        if (static_cast<size_t>(n) < want) break;
    }
    send_answers();
    return lost_.empty();
}

void NetPort::drop_input() {
    size_t dropped = 0;
    do {
        dropped += waiting();
        input_.clear();
        head_ = 0;
    } while (dropped < kMostDropped && pump(0, kFrameWorth) && waiting() > 0);
    input_.clear();
    head_ = 0;
}

void NetPort::send_answers() {
    if (answers_.empty() || !lost_.empty()) return;
    answers_.erase(0, send_within(answers_, kNoWait));
    if (answers_.size() > kMostAnswersOwed && lost_.empty()) {
        lost_ = "the far end reads nothing: " + std::to_string(answers_.size()) +
                " bytes of answers to its telnet negotiation wait unsent";
        flooded_ = true;
    }
}

size_t NetPort::send_all(const std::string& bytes, uint64_t deadline) {
    if (!answers_.empty()) {
        answers_.erase(0, send_within(answers_, deadline));
        if (!answers_.empty()) return 0;
    }
    return send_within(bytes, deadline);
}

size_t NetPort::send_within(const std::string& bytes, uint64_t deadline) {
    size_t sent = 0;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    while (sent < bytes.size() && lost_.empty()) {
        const long n = send_some(socket_, data + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n == kSocketFailed) {
            end("the connection failed");
            break;
        }
        int wait_ms = -1;
        if (deadline != 0) {
            const uint64_t now = now_ms();
            if (now >= deadline) break;
            wait_ms = static_cast<int>(std::min<uint64_t>(deadline - now, 1u << 30));
        }
        if (wait_socket(socket_, true, wait_ms) < 0) {
            end("the connection failed");
            break;
        }
    }
    return sent;
}

BOOL NetPort::read(void* buffer, DWORD count, DWORD* done) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const COMMTIMEOUTS& t = timeouts_;
    // MAXDWORD between characters with no total: what has come, at once.
    const bool at_once = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                         t.ReadTotalTimeoutConstant == 0;
    const uint64_t total =
        static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
    const uint64_t deadline = now_ms() + total;
    size_t got = 0;
    pump(0, count + kFrameWorth);
    for (;;) {
        const size_t take = std::min(waiting(), static_cast<size_t>(count) - got);
        std::memcpy(out + got, input_.data() + head_, take);
        head_ += take;
        got += take;
        if (take > 0) delivered_ = true;
        if (got == count || !lost_.empty() || at_once) break;
        int wait_ms = -1;
        if (total != 0) {
            const uint64_t now = now_ms();
            if (now >= deadline) break;
            wait_ms = static_cast<int>(std::min<uint64_t>(deadline - now, 1u << 30));
        }
        pump(wait_ms, count - got + kFrameWorth);
    }
    *done = static_cast<DWORD>(got);
    return got > 0 || lost_.empty() ? 1 : 0;
}

BOOL NetPort::write(const void* buffer, DWORD count, DWORD* done) {
    *done = 0;
    if (!lost_.empty()) return 0;
    std::string wire;
    protocol_->encode(static_cast<const uint8_t*>(buffer), count, &wire);
    const COMMTIMEOUTS& t = timeouts_;
    const uint64_t total =
        static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * count + t.WriteTotalTimeoutConstant;
    // The time-out is worked out from the caller's count, but covers the encoded bytes, which may
    // be more. When the send stops short, the count is scaled back: 52 of 104 wire bytes for 100
    // data bytes report 50.
    const size_t sent = send_all(wire, total == 0 ? 0 : now_ms() + total);
    // Stopped short: a lower bound of the data bytes that went.
    *done = sent == wire.size() ? count
                                : static_cast<DWORD>(static_cast<uint64_t>(sent) * count /
                                                     (wire.empty() ? 1 : wire.size()));
    return sent > 0 || lost_.empty() ? 1 : 0;
}

BOOL NetPort::get_state(DCB* dcb) const {
    *dcb = dcb_;
    return 1;
}

BOOL NetPort::set_state(const DCB& dcb) {
    if (!lost_.empty()) return 0;
    std::string wire;
    protocol_->line_settings(dcb, &wire);
    // The new state is kept only once all its bytes are sent, so after a failure get_state still
    // gives the old one. A protocol that adds no bytes passes as 0 of 0.
    if (send_all(wire, now_ms() + kConnectTimeoutMs) != wire.size()) return 0;
    dcb_ = dcb;
    dcb_.DCBlength = sizeof(DCB);
    return 1;
}

BOOL NetPort::get_timeouts(COMMTIMEOUTS* timeouts) const {
    *timeouts = timeouts_;
    return 1;
}

BOOL NetPort::set_timeouts(const COMMTIMEOUTS& timeouts) {
    timeouts_ = timeouts;
    return 1;
}

BOOL NetPort::purge(DWORD flags) {
    const bool input = (flags & PURGE_RXCLEAR) != 0;
    const bool output = (flags & PURGE_TXCLEAR) != 0;
    if (input) drop_input();
    std::string wire;
    protocol_->purge(input, output, &wire);
    if (!wire.empty()) send_all(wire, now_ms() + kConnectTimeoutMs);
    return 1;
}

BOOL NetPort::status(DWORD* errors, COMSTAT* status) {
    pump(0, kFrameWorth);
    if (errors != nullptr) *errors = 0;
    if (status != nullptr) {
        std::memset(status, 0, sizeof(*status));
        status->cbInQue = static_cast<DWORD>(waiting());
    }
    return 1;
}

}  // namespace net
}  // namespace plat
