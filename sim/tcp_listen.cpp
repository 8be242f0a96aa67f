// corvid-sim's listening socket.
#include "sim/tcp_listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/option_values.h"

namespace corvid_sim_tcp {
namespace {

// Opens a listening socket, hands out a connected host on request and turns away those that queue
// up meanwhile. The listener is non-blocking because refuse_waiting drains it until accept fails,
// and would otherwise hang there. Accepted sockets get their own flags here, since on Linux they
// do not inherit O_NONBLOCK from the listener. The caller owns the descriptors that are returned.
void set_nodelay_nonblocking(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

int listen_on(const std::string& host_port, std::string* bound, std::string* error) {
    std::string host;
    std::string port;
    if (!corvid_sim_options::split_host_port(host_port, &host, &port, error)) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) {
        *error = "cannot listen on " + host_port + ": " + ::gai_strerror(gai);
        return -1;
    }
    int fd = -1;
    // Takes the first address that can be bound and listened on; a failed one is closed and fd
    // goes back to -1 so that the loop tries the next.
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, SOCK_STREAM, IPPROTO_TCP);
        if (fd < 0) continue;
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
            *error = "cannot listen on " + host_port + ": " + std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    char name[INET6_ADDRSTRLEN] = "";
    char service[8] = "";
    // Asks the socket itself, as port 0 becomes a real port number only at bind. A colon in the
    // name means IPv6, which needs brackets to keep it apart from the port.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        ::getnameinfo(reinterpret_cast<sockaddr*>(&address), size, name, sizeof(name), service,
                      sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        const bool v6 = std::strchr(name, ':') != nullptr;
        *bound = (v6 ? "[" + std::string(name) + "]" : std::string(name)) + ":" + service;
    } else {
        *bound = host_port;
    }
    return fd;
}

int accept_host(int listener, volatile int* stop) {
    while (!*stop) {
        pollfd p{listener, POLLIN, 0};
        // Wakes after 100 ms at the latest to look at *stop again; a signal ends the wait early
        // and is treated like a timeout.
        const int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        set_nodelay_nonblocking(fd);
        return fd;
    }
    return -1;
}

void refuse_waiting(int listener) {
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        static const char kBusy[] = "corvid-sim: the probe is in use by another host\r\n";
        // The length leaves out the terminating zero. MSG_DONTWAIT keeps a slow peer from stalling
        // the caller, and MSG_NOSIGNAL keeps a closed one from raising SIGPIPE.
        const ssize_t n = ::send(fd, kBusy, sizeof(kBusy) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
        ::close(fd);
    }
}

}  // namespace corvid_sim_tcp
