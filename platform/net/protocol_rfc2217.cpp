// rfc2217://: the probe's bytes inside telnet, the line set by COM-PORT-OPTION.
//
// The port is ready once the server has taken COM-PORT-OPTION (its DO); BINARY and SGA are
// asked for but not waited for. The line settings go out at every SetCommState and are never
// waited for: a server may leave any of them unanswered (ser2net on a pty never answers
// SET-CONTROL), and the data that follows them is in order behind them on the wire.
#include <cstdio>

#include "platform/net/port_protocol.h"
#include "platform/net/telnet_codec.h"

namespace plat {
namespace net {
namespace {

// Option requests in a row with no data byte between them that end the connection. A server
// asks for a handful at its start and answers ours; hundreds are a server stuck in a loop or
// one that floods.
constexpr uint32_t kFloodRequests = 256;

const char* verb_name(uint8_t verb) {
    switch (verb) {
        case telnet::kWill:
            return "WILL";
        case telnet::kWont:
            return "WONT";
        case telnet::kDo:
            return "DO";
        default:
            return "DONT";
    }
}

class Rfc2217Protocol : public PortProtocol {
public:
    void opening(std::string* out) override { negotiation_.start(out); }
    bool ready() const override { return negotiation_.com_port_accepted(); }
    bool refused(std::string* why) const override {
        if (!negotiation_.com_port_refused()) return false;
        *why = "the server does not speak RFC 2217 (it refused COM-PORT-OPTION)";
        return true;
    }
    bool overrun(std::string* why) const override {
        if (decoder_.requests_in_a_row() < kFloodRequests) return false;
        // Short enough for the failure record's account of how a connection ended.
        char text[96];
        std::snprintf(text, sizeof(text),
                      "the far end flooded telnet negotiation: %u requests, no data, the last "
                      "IAC %s 0x%02X",
                      static_cast<unsigned>(decoder_.requests_in_a_row()),
                      verb_name(decoder_.last_verb()), decoder_.last_option());
        *why = text;
        return true;
    }
    void encode(const uint8_t* data, size_t count, std::string* out) override {
        telnet::escape(data, count, out);
    }
    void decode(const uint8_t* in, size_t count, std::string* data, std::string* reply) override {
        decoder_.feed(in, count, &negotiation_, data, reply);
    }
    void line_settings(const DCB& dcb, std::string* out) override {
        telnet::set_baudrate(dcb.BaudRate, out);
        telnet::set_byte(telnet::kSetDatasize, dcb.ByteSize, out);
        // DCB parity 0 none, 1 odd, 2 even, 3 mark, 4 space; RFC 2217 counts from 1 = none.
        telnet::set_byte(telnet::kSetParity, static_cast<uint8_t>(dcb.Parity + 1), out);
        // DCB stop bits 0 one, 1 one and a half, 2 two; RFC 2217: 1 one, 2 two, 3 one and a half.
        static const uint8_t kStops[] = {1, 3, 2};
        telnet::set_byte(telnet::kSetStopsize, dcb.StopBits < 3 ? kStops[dcb.StopBits] : 1, out);
        telnet::set_byte(telnet::kSetControl, telnet::kControlNoFlow, out);
    }
    void purge(bool input, bool output, std::string* out) override {
        if (!input && !output) return;
        const uint8_t which = input && output ? telnet::kPurgeBoth
                              : input         ? telnet::kPurgeReceive
                                              : telnet::kPurgeTransmit;
        telnet::set_byte(telnet::kPurgeData, which, out);
    }

private:
    telnet::Negotiation negotiation_;
    telnet::Decoder decoder_;
};

}  // namespace

std::unique_ptr<PortProtocol> make_rfc2217_protocol() {
    return std::unique_ptr<PortProtocol>(new Rfc2217Protocol());
}

}  // namespace net
}  // namespace plat
