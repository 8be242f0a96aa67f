// The few socket calls that a network port makes, the same on Winsock and on posix sockets.
// Sockets here are non-blocking: every wait is a bounded poll.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {
namespace net {

typedef intptr_t Socket;
constexpr Socket kNoSocket = -1;

enum class ConnectFault { None, Refused, NoHost, TimedOut, Other };

// Connects to `host`:`port` over TCP within `timeout_ms`, with TCP_NODELAY set; kNoSocket and
// *fault when it does not.
Socket connect_tcp(const char* host, uint16_t port, uint32_t timeout_ms, ConnectFault* fault);
void close_socket(Socket socket);

// Waits until the socket can be read (or written) or `wait_ms` passes (-1: no limit). 1 ready,
// 0 time-out, -1 failure.
int wait_socket(Socket socket, bool for_write, int wait_ms);

constexpr long kWouldBlock = -1;
constexpr long kSocketFailed = -2;
// Bytes received, 0 when the far end has closed, kWouldBlock, or kSocketFailed.
long receive_some(Socket socket, uint8_t* buffer, size_t size);
// Bytes sent, kWouldBlock, or kSocketFailed. Never raises a signal.
long send_some(Socket socket, const uint8_t* data, size_t size);

// Milliseconds of a monotonic clock.
uint64_t now_ms();

}  // namespace net
}  // namespace plat
