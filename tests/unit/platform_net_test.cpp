// Network ports: the telnet codec of rfc2217://, the port map, and the network port itself
// against a small server on 127.0.0.1 that records what reached it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/net_port.h"
#include "platform/net/port_map.h"
#include "platform/net/telnet_codec.h"
#include "tests/support/loopback_far_end.h"

namespace {

using namespace plat::net;
namespace t = plat::net::telnet;

// Tests a serial port carried over TCP, from the bottom up: telnet framing on plain strings, then
// the text that maps COM numbers to URLs, then NetPort over a real loopback socket. bytes() builds
// the raw wire strings, zeros and 255 included, for input and expected output. In the NetPort
// tests LoopbackServer runs a test's script on a second thread while the test drives the client;
// where the two share locals, they do so through atomics and a mutex. Those locals are declared
// before the server, whose destructor joins the thread, so they outlive the script.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// ---- the telnet codec ----

TEST(TelnetCodec, EscapeDoublesEveryIac) {
    std::string out;
    const uint8_t data[] = {0x01, 0xFF, 0xFF, 0x02};
    t::escape(data, sizeof(data), &out);
    EXPECT_EQ(out, bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}));
}

TEST(TelnetCodec, SetBaudrateIsBigEndianAndEscaped) {
    std::string out;
    t::set_baudrate(115200, &out);
    // IAC SB, option 44, command 1, four value bytes, IAC SE. 115200 is 0x0001C200, sent high byte
    // first.
    EXPECT_EQ(out, bytes({255, 250, 44, 1, 0x00, 0x01, 0xC2, 0x00, 255, 240}));
    out.clear();
    t::set_baudrate(0xFF000000u, &out);  // an IAC inside a value is doubled
    // The doubling applies to the value and not to the IACs that frame it, so FF 00 00 00 takes
    // five bytes here.
    EXPECT_EQ(out, bytes({255, 250, 44, 1, 0xFF, 0xFF, 0, 0, 0, 255, 240}));
}

// The same stream, fed whole and one byte at a time: commands never reach the data, split
// wherever the pieces fall.
TEST(TelnetCodec, DecoderKeepsOnlyDataWhateverThePieces) {
    const std::string stream =
        bytes({0x01, 255, 255, 0x02,                                // data 01 FF 02
               255,  251, 3,                                        // WILL SGA
               255,  250, 44,  101,  0,   1,   194, 0,   255, 240,  // SET-BAUDRATE answered
               255,  241,                                           // NOP
               255,  250, 44,  105,  255, 255, 255, 240,  // SET-CONTROL answer, IAC inside
               0x03, 255, 255});
    const std::string want = bytes({0x01, 0xFF, 0x02, 0x03, 0xFF});
    // Pieces of 1, 2 and 5 cut inside commands: with 2 the first doubled IAC falls into two
    // pieces, with 5 the WILL command is cut right after its IAC. The decoder has to carry its
    // half-read state from one feed to the next.
    for (size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{5}}) {
        t::Negotiation n;
        std::string start;
        // The request for SGA is made here. Without it the server's WILL would count as a change,
        // and reply could not be expected to stay empty.
        n.start(&start);
        t::Decoder d;
        std::string data, reply;
        for (size_t i = 0; i < stream.size(); i += piece) {
            const size_t count = std::min(piece, stream.size() - i);
            d.feed(reinterpret_cast<const uint8_t*>(stream.data() + i), count, &n, &data, &reply);
        }
        EXPECT_EQ(data, want) << "pieces of " << piece;
        EXPECT_EQ(reply, "") << "WILL SGA answers a request of ours: no reply";
        // One bit for each option answered, at the answer code less 100: 101 sets bit 1 and 105
        // sets bit 5.
        EXPECT_EQ(d.answers(), (1u << 1) | (1u << 5));
    }
}

TEST(TelnetCodec, NegotiationAnswersOnlyChangesAndRefusesTheUnknown) {
    struct Case {
        std::string from_server;
        std::string reply;
        bool com_port;
    };
    const Case cases[] = {
        {bytes({255, 253, 44}), "", true},                      // DO COM-PORT: ours, accepted
        {bytes({255, 254, 44}), "", false},                     // DONT COM-PORT: refused
        {bytes({255, 253, 24}), bytes({255, 252, 24}), false},  // DO TERMINAL-TYPE: WONT
        {bytes({255, 251, 1}), bytes({255, 254, 1}), false},    // WILL ECHO: DONT
        {bytes({255, 253, 0, 255, 253, 0}), "", false},         // DO BINARY twice: no loop
        {bytes({255, 254, 0, 255, 253, 0}), bytes({255, 251, 0}), false},  // back on: WILL
        // A repeated request for an option that stays refused is answered once.
        {bytes({255, 253, 0x55, 255, 253, 0x55, 255, 254, 0x55, 255, 253, 0x55}),
         bytes({255, 252, 0x55}), false},
        {bytes({255, 251, 0x55, 255, 251, 0x55, 255, 252, 0x55, 255, 251, 0x55}),
         bytes({255, 254, 0x55}), false},
    };
    for (const Case& c : cases) {
        t::Negotiation n;
        std::string start;
        n.start(&start);
        t::Decoder d;
        std::string data, reply;
        d.feed(reinterpret_cast<const uint8_t*>(c.from_server.data()), c.from_server.size(), &n,
               &data, &reply);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(n.com_port_accepted(), c.com_port);
        EXPECT_EQ(data, "");
    }
}

// ---- the port map ----

TEST(PortMap, ReadsMappingsAndNamesTheFirstBadLine) {
    // Comment and blank lines count in the numbering, which puts the telnet line at 5. Parsing
    // goes on after a bad line, so COM10 is still mapped. The com8 line shows that lower case, a
    // tab, surrounding spaces and a carriage return do no harm.
    const PortMap map = parse_port_map(
        "# lab ports\n"
        "\n"
        "COM7 rfc2217://lab-host:3007\n"
        "  com8\tsocket://10.1.2.3:3008  \r\n"
        "COM9 telnet://lab-host:3009\n"
        "COM7 socket://other:1\n"
        "COM10 socket://[::1]:3010\n",
        "ports.map");
    ASSERT_EQ(map.entries.size(), 3u);
    EXPECT_EQ(map.entries[0].com, 7u);
    EXPECT_EQ(map.entries[0].url, "rfc2217://lab-host:3007");
    EXPECT_EQ(map.entries[1].com, 8u);
    EXPECT_EQ(map.entries[1].url, "socket://10.1.2.3:3008");
    EXPECT_EQ(map.entries[2].com, 10u);
    EXPECT_EQ(map.first_problem.rfind("ports.map line 5 ignored: ", 0), 0u) << map.first_problem;
    EXPECT_EQ(*mapped_url(map, 7), "rfc2217://lab-host:3007") << "the earlier line wins";

    const PortMap dup = parse_port_map("COM7 socket://a:1\nCOM7 socket://b:2\n", "m");
    EXPECT_EQ(dup.first_problem, "m line 2 ignored: COM7 is mapped by an earlier line");
}

TEST(PortMap, UrlsAndComNamesThatAreRefused) {
    // COM0 and COM256 are refused, as are a leading zero and the ports 0 and 65536; 65535 passes
    // below. Other rows lack a part, such as the URL, port, host or closing bracket, or carry
    // something extra.
    const char* bad_lines[] = {
        "COM0 socket://h:1",
        "COM256 socket://h:1",
        "COM07 socket://h:1",
        "LPT1 socket://h:1",
        "COM7",
        "COM7 socket://h:1 extra",
        "COM7 socket://h",
        "COM7 socket://h:0",
        "COM7 socket://h:65536",
        "COM7 socket://:1",
        "COM7 socket://h:1:2",
        "COM7 rfc2217://h:1?x",
        "COM7 socket://h;rm -rf:1",
        "COM7 socket://[::1:1",
    };
    for (const char* line : bad_lines) {
        const PortMap map = parse_port_map(line, "f");
        EXPECT_TRUE(map.entries.empty()) << line;
        EXPECT_EQ(map.first_problem.rfind("f line 1 ignored: ", 0), 0u) << line;
    }
    PortUrl url;
    ASSERT_TRUE(parse_port_url("rfc2217://[fe80::1]:65535", &url));
    EXPECT_EQ(url.host, "fe80::1");
    EXPECT_EQ(url.port, 65535);
    EXPECT_EQ(url.scheme, Scheme::Rfc2217);
}

// The map's file is read up to its 1 MiB bound: a map that ends there is read whole; one that
// goes on is refused, so that a line cut at the bound never maps a port to a cut URL.
TEST(PortMap, AMapPastItsBoundIsRefusedNotCut) {
    char dir[] = "/tmp/corvid-port-map-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/ports.map";
    const std::string line = "COM9 socket://127.0.0.1:37055\n";
    constexpr size_t kBound = 1u << 20;
    // Comment lines, then the COM9 line ending at byte `end`.
    auto write_map = [&](size_t end) {
        const size_t start = end - line.size();
        std::string text = "COM8 socket://127.0.0.1:4008\n";
        while (start - text.size() > 160) text += "#" + std::string(78, '-') + "\n";
        text += "#" + std::string(start - text.size() - 2, '-') + "\n";
        text += line;
        std::ofstream(path, std::ios::binary) << text;
        return text.size();
    };
    ASSERT_EQ(write_map(kBound), kBound);
    PortMap map = read_port_map(path);
    ASSERT_NE(mapped_url(map, 9), nullptr) << map.first_problem;
    EXPECT_EQ(*mapped_url(map, 9), "socket://127.0.0.1:37055");
    EXPECT_EQ(map.first_problem, "");

    // "COM9 socket://127.0.0.1:3" inside the bound, "7055\n" past it.
    ASSERT_EQ(write_map(kBound + 5), kBound + 5);
    map = read_port_map(path);
    EXPECT_EQ(mapped_url(map, 9), nullptr) << *mapped_url(map, 9);
    EXPECT_EQ(mapped_url(map, 8), nullptr);
    EXPECT_EQ(map.first_problem, path + " ignored: larger than 1 MiB");
    unlink(path.c_str());
    rmdir(dir);
}

// ---- the network port, against a server on 127.0.0.1 ----

// A one-connection server on an ephemeral port of 127.0.0.1: `script` runs on the accepted
// socket in a thread of its own.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int)> script) {
        listener_ = test_support::listen_on_loopback(&port_, 2);
        thread_ = std::thread([this, script] {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            close(fd);
        });
    }
    ~LoopbackServer() {
        thread_.join();
        close(listener_);
    }
    std::string url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    int listener_;
    uint16_t port_;
    std::thread thread_;
};

// Reads what comes within `ms` (bounded), appending to `seen`.
void read_for(int fd, int ms, std::string* seen) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Short polls keep the overrun past the deadline to about 10 ms. Arriving data does not
        // end the loop: it runs for the full time unless the peer closes or recv fails, and the
        // RFC 2217 script relies on that for its pauses.
        if (poll(&p, 1, 10) != 1) continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        seen->append(buf, static_cast<size_t>(n));
    }
}

void send_text(int fd, const std::string& s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// A read may take constant_ms plus 8 ms for each byte asked for, so 300 with 4 bytes allows 332
// ms. Fields not set stay 0, which leaves the interval time-out off.
plat::COMMTIMEOUTS read_total(plat::DWORD constant_ms) {
    plat::COMMTIMEOUTS t{};
    t.ReadTotalTimeoutMultiplier = 8;
    t.ReadTotalTimeoutConstant = constant_ms;
    t.WriteTotalTimeoutMultiplier = 1000;
    return t;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// An RFC 2217 server that takes COM-PORT-OPTION and answers nothing else (as ser2net on a pty
// leaves SET-CONTROL unanswered): what the client sent, and data both ways with IAC inside.
TEST(NetPort, Rfc2217SetsTheLineAndCarriesIacBothWays) {
    std::string seen;
    std::mutex seen_lock;
    std::atomic<bool> done{false};
    LoopbackServer server([&](int fd) {
        std::string got;
        read_for(fd, 100, &got);
        send_text(fd, bytes({255, 253, 44, 255, 251, 0, 255, 253, 0}));
        read_for(fd, 300, &got);
        // Data with an IAC doubled, a subnegotiation and a NOP inside it.
        send_text(fd,
                  bytes({0x01, 255, 255, 255, 250, 44, 112, 3, 255, 240, 0x99, 255, 241, 0x66}));
        read_for(fd, 300, &got);
        std::lock_guard<std::mutex> hold(seen_lock);
        seen = got;
        done = true;
    });
    plat::OpenFault fault;
    std::string detail;
    NetPort* port = NetPort::open(server.url("rfc2217"), &fault, &detail);
    ASSERT_NE(port, nullptr) << detail;
    plat::DCB dcb;
    ASSERT_TRUE(port->get_state(&dcb));
    EXPECT_EQ(dcb.BaudRate, 115200u);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(port->set_state(dcb));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100))
        << "an unanswered option is not waited for";
    // Allows 2000 + 8 * 4 = 2032 ms for the read below, well over the 300 ms the server lets pass
    // before it sends data.
    plat::COMMTIMEOUTS timeouts = read_total(2000);
    port->set_timeouts(timeouts);
    // Comes before the server's data is due; a later purge could throw that data away.
    ASSERT_TRUE(port->purge(PURGE_TXCLEAR | PURGE_RXCLEAR));
    const uint8_t frame[] = {0x01, 0x66, 0x99, 0xFF, 0x00};
    plat::DWORD n = 0;
    ASSERT_TRUE(port->write(frame, sizeof(frame), &n));
    EXPECT_EQ(n, sizeof(frame));

    uint8_t reply[4] = {};
    ASSERT_TRUE(port->read(reply, sizeof(reply), &n));
    ASSERT_EQ(n, 4u);
    // The 14 bytes on the wire yield 4: the doubled IAC becomes one, the subnegotiation and the
    // NOP vanish.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 4), bytes({0x01, 0xFF, 0x99, 0x66}));
    delete port;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The script raises done while it still holds the lock, so taking the lock here waits until it
    // has finished with seen.
    std::lock_guard<std::mutex> hold(seen_lock);
    EXPECT_TRUE(contains(seen, bytes({255, 251, 44}))) << "WILL COM-PORT-OPTION";
    EXPECT_TRUE(contains(seen, bytes({255, 250, 44, 1, 0, 1, 0xC2, 0, 255, 240}))) << "115200";
    EXPECT_TRUE(contains(seen, bytes({255, 250, 44, 2, 8, 255, 240}))) << "8 data bits";
    EXPECT_TRUE(contains(seen, bytes({255, 250, 44, 3, 1, 255, 240}))) << "no parity";
    EXPECT_TRUE(contains(seen, bytes({255, 250, 44, 4, 1, 255, 240}))) << "one stop bit";
    EXPECT_TRUE(contains(seen, bytes({255, 250, 44, 5, 1, 255, 240}))) << "no flow control";
    EXPECT_TRUE(contains(seen, bytes({255, 250, 44, 12, 3, 255, 240}))) << "purge both";
    EXPECT_TRUE(contains(seen, bytes({0x01, 0x66, 0x99, 0xFF, 0xFF, 0x00}))) << "IAC doubled";
}

TEST(NetPort, ReadTimeOutHonouredAndADroppedConnectionFailsAtOnce) {
    std::atomic<bool> drop{false};
    LoopbackServer server([&](int fd) {
        send_text(fd, "ab");
        while (!drop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    plat::OpenFault fault;
    std::string detail;
    NetPort* port = NetPort::open(server.url("socket"), &fault, &detail);
    ASSERT_NE(port, nullptr) << detail;
    plat::COMMTIMEOUTS timeouts = read_total(300);
    port->set_timeouts(timeouts);
    char buf[8] = {};
    plat::DWORD n = 0;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(port->read(buf, 4, &n));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(n, 2u) << "what came before the time-out";
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_EQ(port->lost(), "");

    drop = true;
    // Time for the script's 5 ms loop to see the flag and for the close to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The budget is now 60000 + 8 * 8 = 60064 ms, so a return within 500 ms has to come from the
    // close and not from the time-out.
    timeouts = read_total(60000);
    port->set_timeouts(timeouts);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(port->read(buf, 8, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(port->lost(), "the far end closed the connection");
    EXPECT_FALSE(port->write("x", 1, &n));
    delete port;
}

TEST(NetPort, BusyServerAndRefusedConnectionAreTold) {
    {
        // Plain text and then a close, in place of telnet negotiation: open has to take it for a
        // refusal and quote the text without its line ends.
        LoopbackServer busy([](int fd) { send_text(fd, "\r\nPort already in use\r\n"); });
        plat::OpenFault fault = plat::OpenFault::None;
        std::string detail;
        EXPECT_EQ(NetPort::open(busy.url("rfc2217"), &fault, &detail), nullptr);
        EXPECT_EQ(fault, plat::OpenFault::InUse);
        EXPECT_TRUE(contains(detail, "127.0.0.1:")) << detail;
        EXPECT_TRUE(contains(detail, "\"Port already in use\"")) << detail;
    }
    // A port that nothing listens on: bound, then closed.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound with port 0 and without listen, to learn a number the kernel had free; a holds it
    // beyond the close.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t size = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    close(s);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    plat::OpenFault fault = plat::OpenFault::None;
    std::string detail;
    EXPECT_EQ(NetPort::open("socket://" + where, &fault, &detail), nullptr);
    EXPECT_EQ(fault, plat::OpenFault::NotFound);
    EXPECT_EQ(detail, "nothing serves " + where + " (the connection was refused)");
}

// ---- a far end that floods and never reads ----

// A far end that sends its `opening` (its side of the negotiation, if any), then, once `go` is
// set (at once without `wait_for_go`), `pattern` over and over as fast as the connection takes
// it, up to `limit` bytes or 8 s or until `stop`; it reads nothing until then. At the end it
// reads what the client sent into `seen` and sets `done`.
struct Flood {
    std::string opening;
    std::string pattern;
    bool wait_for_go = true;
    size_t limit = SIZE_MAX;
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::string seen;

    void run(int fd) {
        if (!opening.empty()) send_text(fd, opening);
        while (wait_for_go && !go && !stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        test_support::send_flood(fd, pattern, limit, stop);
        read_for(fd, 300, &seen);
        done = true;
    }
    void finish() {
        stop = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

// The negotiation of an RFC 2217 server: DO COM-PORT-OPTION, WILL and DO BINARY.
const std::string kServerNegotiation = bytes({255, 253, 44, 255, 251, 0, 255, 253, 0});

size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

long ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// IAC DO 0x55 without end, after the negotiation: answered once, and the flood ends the
// connection inside the read's limit with a text that says so.
TEST(NetPortFlood, ARepeatedRequestIsAnsweredOnceAndTheFloodEndsTheConnection) {
    Flood flood;
    flood.opening = kServerNegotiation;
    flood.pattern = bytes({255, 253, 0x55});
    LoopbackServer server([&](int fd) { flood.run(fd); });
    plat::OpenFault fault;
    std::string detail;
    NetPort* port = NetPort::open(server.url("rfc2217"), &fault, &detail);
    ASSERT_NE(port, nullptr) << detail;
    flood.go = true;
    port->set_timeouts(read_total(2000));
    const uint8_t frame[] = {0x01, 0x66, 0x99, 0x00};
    plat::DWORD n = 0;
    EXPECT_TRUE(port->write(frame, sizeof(frame), &n));
    uint8_t reply[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(port->read(reply, sizeof(reply), &n));
    EXPECT_LT(ms_since(start), 2000 + 1500) << "the read's limit is 2000 ms";
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(contains(port->lost(), "flooded telnet negotiation")) << port->lost();
    EXPECT_TRUE(contains(port->lost(), "IAC DO 0x55")) << port->lost();
    EXPECT_FALSE(contains(port->lost(), "another user")) << port->lost();
    EXPECT_FALSE(port->write(frame, sizeof(frame), &n));
    flood.finish();
    EXPECT_EQ(count_of(flood.seen, bytes({255, 252, 0x55})), 1u) << "WONT 0x55, once";
    EXPECT_TRUE(contains(flood.seen, bytes({0x01, 0x66, 0x99, 0x00}))) << "the frame went";
    delete port;
}

// The same flood from the first byte: the open fails inside its bound and says why.
TEST(NetPortFlood, AFloodInsteadOfTheNegotiationFailsTheOpenInsideItsBound) {
    Flood flood;
    flood.pattern = bytes({255, 253, 0x55});
    flood.wait_for_go = false;
    LoopbackServer server([&](int fd) { flood.run(fd); });
    plat::OpenFault fault = plat::OpenFault::None;
    std::string detail;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NetPort::open(server.url("rfc2217"), &fault, &detail), nullptr);
    EXPECT_LT(ms_since(start), static_cast<long>(kConnectTimeoutMs) + 1500);
    EXPECT_EQ(fault, plat::OpenFault::Other);
    EXPECT_TRUE(contains(detail, "flooded telnet negotiation")) << detail;
    flood.finish();
}

// Commands that ask for nothing (IAC NOP) without end: the connection stands, and a read ends
// at its limit with what came, nothing.
TEST(NetPortFlood, AReadEndsAtItsLimitWhateverComesInstead) {
    Flood flood;
    flood.opening = kServerNegotiation;
    flood.pattern = bytes({255, 241});
    LoopbackServer server([&](int fd) { flood.run(fd); });
    plat::OpenFault fault;
    std::string detail;
    NetPort* port = NetPort::open(server.url("rfc2217"), &fault, &detail);
    ASSERT_NE(port, nullptr) << detail;
    flood.go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port->set_timeouts(read_total(500));
    uint8_t reply[8];
    plat::DWORD n = 0;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(port->read(reply, sizeof(reply), &n));
        const long waited = ms_since(start);
        EXPECT_GE(waited, 500);
        EXPECT_LT(waited, 500 + 1500) << "read " << i;
        EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(port->lost(), "");
    flood.finish();
    delete port;
}

// Requests that each change an option (DONT, DO BINARY) with a data byte between them, and a
// far end that reads none of the answers: they pile up to a bound, and the connection ends
// with a text that says so.
TEST(NetPortFlood, AnswersThatAreNeverReadPileUpOnlyToABound) {
    Flood flood;
    flood.opening = kServerNegotiation;
    flood.pattern = bytes({'x', 255, 254, 0, 'x', 255, 253, 0});
    LoopbackServer server([&](int fd) {
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        flood.run(fd);
    });
    plat::OpenFault fault;
    std::string detail;
    NetPort* port = NetPort::open(server.url("rfc2217"), &fault, &detail);
    ASSERT_NE(port, nullptr) << detail;
    flood.go = true;
    port->set_timeouts(read_total(200));
    uint8_t data[64];
    plat::DWORD n = 0;
    const auto start = std::chrono::steady_clock::now();
    while (port->lost().empty() && ms_since(start) < 6000) {
        const auto one = std::chrono::steady_clock::now();
        port->read(data, sizeof(data), &n);
        ASSERT_LT(ms_since(one), 200 + 1500);
    }
    EXPECT_TRUE(contains(port->lost(), "reads nothing")) << port->lost();
    flood.finish();
    delete port;
}

// 100 MB of garbage as fast as the connection takes it, raw and inside telnet: every read
// ends inside its limit, and the data held never passes one frame's worth (576 bytes) beyond
// what the read asked for.
TEST(NetPortFlood, GarbageIsHeldOnlyAFramesWorthAhead) {
    std::string garbage;
    uint32_t x = 0x12345678;
    while (garbage.size() < 65536) {
        x = x * 1664525u + 1013904223u;
        garbage.push_back(static_cast<char>(x >> 24));
    }
    for (const char* scheme : {"socket", "rfc2217"}) {
        Flood flood;
        if (std::string(scheme) == "rfc2217") flood.opening = kServerNegotiation;
        flood.pattern = garbage;
        flood.limit = 100u << 20;
        LoopbackServer server([&](int fd) { flood.run(fd); });
        plat::OpenFault fault;
        std::string detail;
        NetPort* port = NetPort::open(server.url(scheme), &fault, &detail);
        ASSERT_NE(port, nullptr) << detail;
        flood.go = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        port->set_timeouts(read_total(100));
        uint8_t data[8];
        plat::DWORD n = 0;
        for (int i = 0; i < 40; ++i) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(port->read(data, sizeof(data), &n)) << scheme;
            EXPECT_LT(ms_since(start), 100 + 1500) << scheme;
            plat::COMSTAT status{};
            plat::DWORD errors = 0;
            port->status(&errors, &status);
            ASSERT_LE(status.cbInQue, 576u) << scheme << ", read " << i;
            if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(port->lost(), "") << scheme;
        flood.finish();
        delete port;
    }
}

}  // namespace
