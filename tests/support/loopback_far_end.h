// The far end of a network port on 127.0.0.1, for the tests that play a server to the library:
// a listening socket on an ephemeral port, and the flood of a hostile server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

// A socket listening on an ephemeral port of 127.0.0.1 (its number in *port), with room for
// `backlog` connections; -1 when none could be made.
inline int listen_on_loopback(uint16_t* port, int backlog) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t size = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    *port = ntohs(a.sin_port);
    listen(listener, backlog);
    return listener;
}

// Sends `pattern` over and over on the connected socket `fd` without reading, as fast as the
// socket takes it, until `limit` bytes went out, `stop` is set, the peer goes or 8 s have passed.
inline void send_flood(int fd, const std::string& pattern, size_t limit,
                       const std::atomic<bool>& stop) {
    std::string block;
    while (block.size() < 65536) block += pattern;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    size_t at = 0;
    size_t sent = 0;
    while (!stop && sent < limit && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 10) != 1) continue;
        if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
        const ssize_t n =
            send(fd, block.data() + at, block.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;
        if (n <= 0) continue;
        sent += static_cast<size_t>(n);
        at = (at + static_cast<size_t>(n)) % block.size();
    }
}

}  // namespace test_support
