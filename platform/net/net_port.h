// A COM port that the port map sends over the network: a TCP connection that behaves as the
// COM port would, behind the same calls (CreateFileA, ReadFile, WriteFile, the state, time-out,
// purge and status calls, CloseHandle). The platform layers hand these calls to it for the
// handles that it made.
//
// Reads and writes honour the COMMTIMEOUTS as a local port does, and whatever the far end
// sends, no call waits past its own time limit (the open past kConnectTimeoutMs) and memory
// stays bounded: the data held beyond what a read asks for is at most one frame's worth (the
// rest waits in the socket), and the answers owed to the server's negotiation are sent as the
// socket takes them, never waited for, and never more than a few KiB of them. A connection
// that ends (the far end closed it, it failed, or it flooded the negotiation) fails every read
// and write at once from then on.
#pragma once

#include <memory>
#include <string>

#include "platform/net/port_protocol.h"
#include "platform/net/socket_io.h"
#include "platform/platform.h"

namespace plat {
namespace net {

constexpr uint32_t kConnectTimeoutMs = 3000;  // connect, and the opening exchange after it

class NetPort {
public:
    // Connects to `url`; null when it does not, with *fault and *detail saying why.
    static NetPort* open(const std::string& url, OpenFault* fault, std::string* detail);
    ~NetPort();

    BOOL read(void* buffer, DWORD count, DWORD* done);
    BOOL write(const void* buffer, DWORD count, DWORD* done);
    BOOL get_state(DCB* dcb) const;
    BOOL set_state(const DCB& dcb);
    BOOL get_timeouts(COMMTIMEOUTS* timeouts) const;
    BOOL set_timeouts(const COMMTIMEOUTS& timeouts);
    BOOL purge(DWORD flags);
    BOOL status(DWORD* errors, COMSTAT* status);

    const std::string& url() const { return url_; }
    // What ended the connection; empty while it stands. A connection that the server ended
    // before a read took a byte from it, within kConnectTimeoutMs of its start, reads
    // "HOST:PORT closed the connection at once", with what the server said before it closed:
    // the way a server refuses a second user.
    const std::string& lost() const { return lost_; }

private:
    NetPort(const std::string& url, Socket socket, std::unique_ptr<PortProtocol> protocol);
    // Takes what the server has sent, waiting up to `wait_ms` (0: none, -1: no limit) for the
    // first of it, while the data held stays within `hold` bytes and for at most a bounded
    // amount of the stream per call. False once the connection has ended.
    bool pump(int wait_ms, size_t hold);
    // Drops the data held and what has come behind it, as far as a bounded amount.
    void drop_input();
    // Sends the answers owed to the server, then all of `bytes`, by `deadline` (0: no limit;
    // one already past: what the socket takes now); the count of `bytes` sent.
    size_t send_all(const std::string& bytes, uint64_t deadline);
    // Sends what the socket takes of the answers owed, without waiting; ends the connection
    // when they pile up unsent.
    void send_answers();
    // Sends what it can of `bytes` by `deadline`, as send_all; the count sent.
    size_t send_within(const std::string& bytes, uint64_t deadline);
    void end(const char* why);
    size_t waiting() const { return input_.size() - head_; }

    std::string url_;
    Socket socket_;
    std::unique_ptr<PortProtocol> protocol_;
    COMMTIMEOUTS timeouts_;
    DCB dcb_;
    std::string input_;  // data bytes received, from head_ on not yet read
    size_t head_ = 0;
    std::string answers_;  // owed to the server's negotiation, not yet sent
    std::string lost_;
    bool flooded_ = false;  // ended by what the server sent, not by its close
    uint64_t connected_ms_ = 0;
    std::string said_;        // the first data bytes the server sent, until a read takes one
    std::string where_;       // "HOST:PORT"
    bool delivered_ = false;  // a read has taken a byte
};

// The network port behind `handle`; null for any other handle.
NetPort* port_of(const void* handle);
// Closes and forgets a network port; false for any other handle.
bool close_port(const void* handle);

}  // namespace net
}  // namespace plat
