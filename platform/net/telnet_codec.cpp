// The telnet layer of an RFC 2217 connection.
#include "platform/net/telnet_codec.h"

namespace plat {
namespace net {
namespace telnet {
namespace {

// Builds and reads the telnet bytes around a serial data stream. Outgoing data goes through
// escape, and settings go through com_port_command, which frames a value that escape has doubled.
// Incoming bytes go through Decoder::feed, a state machine that takes one byte at a time, hands
// option requests to Negotiation::receive and collects subnegotiations for end_subnegotiation.
// Negotiation keeps one state for each option and side; start() marks them Asked, so the server's
// replies to the opening requests draw no further answer. Output is appended to the caller's
// strings, never cleared.
constexpr size_t kMaxSub = 64;  // longer subnegotiations are read to their end but cut here

void command(uint8_t verb, uint8_t option, std::string* out) {
    out->push_back(static_cast<char>(kIac));
    out->push_back(static_cast<char>(verb));
    out->push_back(static_cast<char>(option));
}

}  // namespace

void escape(const uint8_t* data, size_t count, std::string* out) {
    for (size_t i = 0; i < count; ++i) {
        out->push_back(static_cast<char>(data[i]));
        // A lone 255 would read as the start of a command at the far end; the doubled one stands
        // for a single data byte.
        if (data[i] == kIac) out->push_back(static_cast<char>(kIac));
    }
}

void com_port_command(uint8_t command_code, const uint8_t* value, size_t count, std::string* out) {
    out->push_back(static_cast<char>(kIac));
    out->push_back(static_cast<char>(kSb));
    out->push_back(static_cast<char>(kOptComPort));
    out->push_back(static_cast<char>(command_code));
    // Only the value is escaped, as the IAC bytes of the frame must stay single. Data size 8 goes
    // out as 255 250 44 2 8 255 240.
    escape(value, count, out);
    out->push_back(static_cast<char>(kIac));
    out->push_back(static_cast<char>(kSe));
}

void set_baudrate(uint32_t baud, std::string* out) {
    // High byte first: 115200 is 0x0001C200, sent as 0 1 194 0.
    const uint8_t value[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                              static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
    com_port_command(kSetBaudrate, value, sizeof(value), out);
}

void set_byte(uint8_t command_code, uint8_t value, std::string* out) {
    com_port_command(command_code, &value, 1, out);
}

// ---- negotiation ----

Negotiation::State* Negotiation::ours(uint8_t option) {
    switch (option) {
        case kOptBinary:
            return &our_binary_;
        case kOptSga:
            return &our_sga_;
        case kOptComPort:
            return &com_port_;
        default:
            return nullptr;
    }
}

Negotiation::State* Negotiation::theirs(uint8_t option) {
    switch (option) {
        case kOptBinary:
            return &their_binary_;
        case kOptSga:
            return &their_sga_;
        // COM-PORT-OPTION has no state on this side, so a server that offers WILL for it gets
        // DONT.
        default:
            return nullptr;
    }
}

void Negotiation::start(std::string* out) {
    command(kWill, kOptBinary, out);
    command(kDo, kOptBinary, out);
    command(kWill, kOptSga, out);
    command(kDo, kOptSga, out);
    command(kWill, kOptComPort, out);
    // A second start() would put com_port_ back to Asked, and com_port_accepted() would be false
    // until the server answers again.
    our_binary_ = our_sga_ = com_port_ = State::Asked;
    their_binary_ = their_sga_ = State::Asked;
}

void Negotiation::receive(uint8_t verb, uint8_t option, std::string* out) {
    switch (verb) {
        case kDo:
        case kDont: {
            State* state = ours(option);
            const bool wanted = verb == kDo;
            if (state == nullptr) {
                // Off, and staying off: refused once; a DONT changes nothing.
                if (wanted && !refused_ours_.test(option)) {
                    command(kWont, option, out);
                    refused_ours_.set(option);
                }
                return;
            }
            const State next = wanted ? State::Yes : State::No;
            // Our own request answered, or a state that changes: answer only the latter.
            if (*state != State::Asked && *state != next) {
                command(wanted ? kWill : kWont, option, out);
            }
            *state = next;
            return;
        }
        case kWill:
        case kWont: {
            State* state = theirs(option);
            const bool offered = verb == kWill;
            if (state == nullptr) {
                if (offered && !refused_theirs_.test(option)) {
                    command(kDont, option, out);
                    refused_theirs_.set(option);
                }
                return;
            }
            const State next = offered ? State::Yes : State::No;
            if (*state != State::Asked && *state != next) {
                command(offered ? kDo : kDont, option, out);
            }
            *state = next;
            return;
        }
        default:
            return;
    }
}

// ---- decoding ----

void Decoder::end_subnegotiation() {
    // The option and the command code must both be there; a shorter subnegotiation, or one for
    // another option, is dropped.
    if (sub_.size() >= 2 && static_cast<uint8_t>(sub_[0]) == kOptComPort) {
        const uint8_t code = static_cast<uint8_t>(sub_[1]);
        // Code 101 sets bit 1. The limit of 32 keeps the shift within the width of answers_; the
        // value bytes are not looked at.
        if (code >= kServerOffset && code - kServerOffset < 32) {
            answers_ |= 1u << (code - kServerOffset);
        }
    }
    sub_.clear();
}

void Decoder::data_byte(uint8_t b, std::string* data) {
    data->push_back(static_cast<char>(b));
    requests_in_a_row_ = 0;
}

void Decoder::feed(const uint8_t* in, size_t count, Negotiation* negotiation, std::string* data,
                   std::string* reply) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = in[i];
        switch (mode_) {
            case Mode::Data:
                if (b == kIac) {
                    mode_ = Mode::Iac;
                } else {
                    data_byte(b, data);
                }
                break;
            case Mode::Iac:
                if (b == kIac) {
                    data_byte(kIac, data);
                    mode_ = Mode::Data;
                } else if (b >= kWill && b <= kDont) {
                    verb_ = b;
                    mode_ = Mode::Verb;
                } else if (b == kSb) {
                    sub_.clear();
                    mode_ = Mode::Sub;
                } else {
                    mode_ = Mode::Data;  // NOP, GA and the other two-byte commands
                }
                break;
            case Mode::Verb:
                negotiation->receive(verb_, b, reply);
                if (requests_in_a_row_ < UINT32_MAX) ++requests_in_a_row_;
                last_verb_ = verb_;
                last_option_ = b;
                mode_ = Mode::Data;
                break;
            case Mode::Sub:
                if (b == kIac) {
                    mode_ = Mode::SubIac;
                } else if (sub_.size() < kMaxSub) {
                    sub_.push_back(static_cast<char>(b));
                }
                break;
            case Mode::SubIac:
                if (b == kIac) {
                    if (sub_.size() < kMaxSub) sub_.push_back(static_cast<char>(kIac));
                    mode_ = Mode::Sub;
                } else {
                    // IAC SE ends it; any other command after IAC ends it as well.
                    end_subnegotiation();
                    mode_ = Mode::Data;
                }
                break;
        }
    }
}

}  // namespace telnet
}  // namespace net
}  // namespace plat
