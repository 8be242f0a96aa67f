// The socket calls of a network port, on Winsock and on posix sockets.
#include "platform/net/socket_io.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace plat {
namespace net {
namespace {

#ifdef _WIN32
typedef SOCKET Native;
const Native kInvalid = INVALID_SOCKET;
bool in_progress() {
    const int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS;
}
bool would_block() {
    return WSAGetLastError() == WSAEWOULDBLOCK;
}
bool interrupted() {
    return WSAGetLastError() == WSAEINTR;
}
void close_native(Native s) {
    closesocket(s);
}
bool make_non_blocking(Native s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
// select(), not WSAPoll: WSAPoll does not report a connection that failed on every Windows.
// A failed connection reads as ready: the pending error tells the caller.
int poll_one(Native s, short events, int wait_ms, short* revents) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval limit;
    limit.tv_sec = wait_ms < 0 ? 0 : wait_ms / 1000;
    limit.tv_usec = wait_ms < 0 ? 0 : (wait_ms % 1000) * 1000;
    const bool for_write = (events & POLLOUT) != 0;
    const int r = select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed,
                         wait_ms < 0 ? nullptr : &limit);
    *revents = r > 0 ? events : 0;
    return r;
}
int pending_error(Native s) {
    int error = 0;
    int size = sizeof(error);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
        return -1;
    }
    return error;
}
const int kRefused = WSAECONNREFUSED;
// Winsock counts its users: each network port holds one for its lifetime.
bool start_sockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
void stop_sockets() {
    WSACleanup();
}
#else
typedef int Native;
const Native kInvalid = -1;
bool in_progress() {
    return errno == EINPROGRESS;
}
bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}
bool interrupted() {
    return errno == EINTR;
}
void close_native(Native s) {
    close(s);
}
bool make_non_blocking(Native s) {
    const int flags = fcntl(s, F_GETFL);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
int poll_one(Native s, short events, int wait_ms, short* revents) {
    pollfd p = {s, events, 0};
    const int r = poll(&p, 1, wait_ms);
    *revents = p.revents;
    return r;
}
int pending_error(Native s) {
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    return error;
}
const int kRefused = ECONNREFUSED;
bool start_sockets() {
    return true;
}
void stop_sockets() {}
#endif

Native native(Socket s) {
    return static_cast<Native>(s);
}

// One address tried: a connected socket, or kInvalid with *fault.
Native connect_one(const addrinfo* address, uint64_t deadline, ConnectFault* fault) {
    const Native s = socket(address->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == kInvalid) {
        *fault = ConnectFault::Other;
        return kInvalid;
    }
#ifndef _WIN32
    fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    if (!make_non_blocking(s)) {
        close_native(s);
        *fault = ConnectFault::Other;
        return kInvalid;
    }
    if (connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
        if (!in_progress()) {
            *fault = ConnectFault::Other;
#ifndef _WIN32
            if (errno == ECONNREFUSED) *fault = ConnectFault::Refused;
#endif
            close_native(s);
            return kInvalid;
        }
        for (;;) {
            const uint64_t now = now_ms();
            if (now >= deadline) {
                *fault = ConnectFault::TimedOut;
                close_native(s);
                return kInvalid;
            }
            short revents = 0;
            const int r = poll_one(s, POLLOUT, static_cast<int>(deadline - now), &revents);
            if (r < 0 && interrupted()) continue;
            if (r == 0) continue;
            const int error = r > 0 ? pending_error(s) : -1;
            if (error == 0) break;
            *fault = error == kRefused ? ConnectFault::Refused : ConnectFault::Other;
            close_native(s);
            return kInvalid;
        }
    }
    return s;
}

}  // namespace

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

Socket connect_tcp(const char* host, uint16_t port, uint32_t timeout_ms, ConnectFault* fault) {
    *fault = ConnectFault::Other;
    if (!start_sockets()) return kNoSocket;
    char service[8];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr) {
        *fault = ConnectFault::NoHost;
        stop_sockets();
        return kNoSocket;
    }
    const uint64_t deadline = now_ms() + timeout_ms;
    Native s = kInvalid;
    for (const addrinfo* a = found; a != nullptr && s == kInvalid; a = a->ai_next) {
        s = connect_one(a, deadline, fault);
    }
    freeaddrinfo(found);
    if (s == kInvalid) {
        stop_sockets();
        return kNoSocket;
    }
    *fault = ConnectFault::None;
    return static_cast<Socket>(s);
}

void close_socket(Socket s) {
    if (s == kNoSocket) return;
    close_native(native(s));
    stop_sockets();
}

int wait_socket(Socket s, bool for_write, int wait_ms) {
    const short events = for_write ? POLLOUT : POLLIN;
    const uint64_t deadline = wait_ms < 0 ? 0 : now_ms() + static_cast<uint64_t>(wait_ms);
    for (;;) {
        int left = -1;
        if (wait_ms >= 0) {
            const uint64_t now = now_ms();
            left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        short revents = 0;
        const int r = poll_one(native(s), events, left, &revents);
        if (r > 0) return 1;  // readable, or closed / failed: the next receive tells which
        if (r == 0) return 0;
        if (!interrupted()) return -1;
    }
}

long receive_some(Socket s, uint8_t* buffer, size_t size) {
    for (;;) {
#ifdef _WIN32
        const int n = recv(native(s), reinterpret_cast<char*>(buffer), static_cast<int>(size), 0);
        if (n == SOCKET_ERROR) {
#else
        const ssize_t n = recv(native(s), buffer, size, 0);
        if (n < 0) {
#endif
            if (interrupted()) continue;
            return would_block() ? kWouldBlock : kSocketFailed;
        }
        return static_cast<long>(n);
    }
}

long send_some(Socket s, const uint8_t* data, size_t size) {
    for (;;) {
#ifdef _WIN32
        const int n =
            send(native(s), reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
        if (n == SOCKET_ERROR) {
#else
        const ssize_t n = send(native(s), data, size, MSG_NOSIGNAL);
        if (n < 0) {
#endif
            if (interrupted()) continue;
            return would_block() ? kWouldBlock : kSocketFailed;
        }
        return static_cast<long>(n);
    }
}

}  // namespace net
}  // namespace plat
