// socket://: the TCP stream carries the probe's bytes as they are.
#include "platform/net/port_protocol.h"

namespace plat {
namespace net {
namespace {

class SocketProtocol : public PortProtocol {
public:
    void opening(std::string*) override {}
    bool ready() const override { return true; }
    bool refused(std::string*) const override { return false; }
    bool overrun(std::string*) const override { return false; }
    void encode(const uint8_t* data, size_t count, std::string* out) override {
        out->append(reinterpret_cast<const char*>(data), count);
    }
    void decode(const uint8_t* in, size_t count, std::string* data, std::string*) override {
        data->append(reinterpret_cast<const char*>(in), count);
    }
    void line_settings(const DCB&, std::string*) override {}
    void purge(bool, bool, std::string*) override {}
};

}  // namespace

std::unique_ptr<PortProtocol> make_socket_protocol() {
    return std::unique_ptr<PortProtocol>(new SocketProtocol());
}

}  // namespace net
}  // namespace plat
