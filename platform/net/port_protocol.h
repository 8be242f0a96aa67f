// What a network port's scheme adds to the TCP stream: the raw stream of socket:// adds
// nothing; rfc2217:// wraps the data in telnet and sets the line through COM-PORT-OPTION.
// The network port (net_port.cpp) moves the bytes and keeps the time-outs; a scheme only
// turns data into wire bytes and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/port_map.h"
#include "platform/platform.h"

namespace plat {
namespace net {

class PortProtocol {
public:
    virtual ~PortProtocol() = default;
    // The bytes to send as soon as the connection stands.
    virtual void opening(std::string* out) = 0;
    // The opening exchange is over: the port can carry data.
    virtual bool ready() const = 0;
    // The server has refused what the scheme needs; `why` says what.
    virtual bool refused(std::string* why) const = 0;
    // The server's stream is past what the scheme bears (a flood of negotiation); `why` says
    // what it sent.
    virtual bool overrun(std::string* why) const = 0;
    // The data of `count` bytes as they go on the wire.
    virtual void encode(const uint8_t* data, size_t count, std::string* out) = 0;
    // Wire bytes from the server: the data bytes to `data`, any answer the scheme owes the
    // server to `reply`.
    virtual void decode(const uint8_t* in, size_t count, std::string* data, std::string* reply) = 0;
    // The line settings of `dcb` (speed, data bits, parity, stop bits, flow control), sent to
    // the server's port where the scheme can say them; never waited for.
    virtual void line_settings(const DCB& dcb, std::string* out) = 0;
    // The server's own buffers dropped, where the scheme can say it.
    virtual void purge(bool input, bool output, std::string* out) = 0;
};

std::unique_ptr<PortProtocol> make_socket_protocol();
std::unique_ptr<PortProtocol> make_rfc2217_protocol();

}  // namespace net
}  // namespace plat
