// The port map as the posix layer reads it: where it is found, what the listing of mapped
// ports gives, and CreateFileA of a mapped COM number going to the network, not to the ports
// directory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace {

plat::HANDLE open_com(const char* name, plat::PortOpen* opened) {
    return plat::port_open(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr, opened);
}

class MappedPorts : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvid-map-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        keep("CORVIDU_IO_PORT_MAP", &saved_map_);
        keep("CORVIDU_IO_PORTS", &saved_ports_);
        setenv("CORVIDU_IO_PORTS", dir_.c_str(), 1);
        unsetenv("CORVIDU_IO_PORT_MAP");
    }
    void TearDown() override {
        restore("CORVIDU_IO_PORT_MAP", saved_map_);
        restore("CORVIDU_IO_PORTS", saved_ports_);
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name) << text;
    }
    static void keep(const char* name, std::string* out) {
        const char* v = std::getenv(name);
        *out = v != nullptr ? std::string(1, '=') + v : "";
    }
    static void restore(const char* name, const std::string& saved) {
        if (saved.empty()) {
            unsetenv(name);
        } else {
            setenv(name, saved.c_str() + 1, 1);
        }
    }
    std::string dir_;
    std::string saved_map_;
    std::string saved_ports_;
};

TEST_F(MappedPorts, ListingGivesTheMappedPortsInTheMapsOrder) {
    // ports.map in the ports directory, when CORVIDU_IO_PORT_MAP is not set.
    write("ports.map", "COM9 socket://127.0.0.1:4009\nCOM 7 bad\nCOM3 rfc2217://lab:3003\n");
    EXPECT_EQ(plat::list_mapped_ports(nullptr, 0), 2u);
    plat::MappedPort ports[3] = {};
    ASSERT_EQ(plat::list_mapped_ports(ports, 1), 2u);
    EXPECT_EQ(ports[0].com_number, 9u);
    EXPECT_STREQ(ports[0].url, "socket://127.0.0.1:4009");
    EXPECT_EQ(ports[1].com_number, 0u) << "nothing written past the capacity";
    ASSERT_EQ(plat::list_mapped_ports(ports, 3), 2u);
    EXPECT_EQ(ports[1].com_number, 3u);
    EXPECT_STREQ(ports[1].url, "rfc2217://lab:3003");

    // CORVIDU_IO_PORT_MAP names another file; no file is no mapped port.
    setenv("CORVIDU_IO_PORT_MAP", (dir_ + "/other.map").c_str(), 1);
    EXPECT_EQ(plat::list_mapped_ports(ports, 3), 0u);
    write("other.map", "# one\nCOM12 socket://h:1\n");
    EXPECT_EQ(plat::list_mapped_ports(ports, 3), 1u);
    EXPECT_EQ(ports[0].com_number, 12u);
}

TEST_F(MappedPorts, AMappedComNumberOpensTheNetworkPortNotTheEntry) {
    // A port that nothing listens on: bound, then closed.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t size = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    close(s);
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // COM7 also has an entry in the ports directory (a regular file, which would fail as "not
    // a tty" were it opened): the map wins.
    write("COM7", "");
    write("ports.map", "# lab\nCOM8 telnet://x:1\nCOM7 " + url + "\n");

    plat::PortOpen opened;
    plat::HANDLE h = open_com("\\\\.\\COM7", &opened);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(opened.fault, plat::OpenFault::NotFound);
    EXPECT_STREQ(opened.url, url.c_str());
    EXPECT_NE(std::string(opened.detail).find("the connection was refused"), std::string::npos);
    EXPECT_EQ(std::string(opened.map_problem), dir_ + "/ports.map line 2 ignored: " +
                                                   "not a rfc2217://HOST:PORT or "
                                                   "socket://HOST:PORT URL");

    // An unmapped COM number is the ports directory's, and says nothing of the network.
    h = open_com("\\\\.\\COM5", &opened);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(opened.fault, plat::OpenFault::NotFound);
    EXPECT_STREQ(opened.url, "");
    EXPECT_STREQ(opened.detail, "");
    EXPECT_EQ(plat::port_url(h), nullptr);
}

// A port map that is not a regular file (a FIFO with no writer, whose open for reading would
// wait for one) is not read: the open goes on at once to the ports directory, and the map's
// problem names it.
TEST_F(MappedPorts, AFifoAsPortMapIsRefusedAtOnce) {
    const std::string map = dir_ + "/ports.map";
    ASSERT_EQ(mkfifo(map.c_str(), 0600), 0);
    auto open = std::async(std::launch::async, [] {
        plat::PortOpen opened;
        const plat::HANDLE h = open_com("\\\\.\\COM9", &opened);
        return std::make_pair(h, std::string(opened.map_problem));
    });
    if (open.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        // A writer that comes and goes lets the waiting open end.
        close(::open(map.c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "the open waited on the FIFO";
    }
    const auto result = open.get();
    EXPECT_EQ(result.first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(result.second, map + " ignored: not a regular file");
}

}  // namespace
