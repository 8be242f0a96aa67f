// The far end of a hostile network port, for the tests that flood the library: sends `pattern`
// over and over on the connected socket `fd` without reading, as fast as the socket takes it,
// until `limit` bytes went out, `stop` is set, the peer goes or 8 s have passed.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

namespace test_support {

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
