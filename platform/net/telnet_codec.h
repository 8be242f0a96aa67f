// The telnet layer of an RFC 2217 connection: data bytes with IAC doubled on the way out and
// undoubled on the way in, option negotiation, and the COM-PORT-OPTION subnegotiations.
//
// Pure byte work: no sockets, no clock. The decoder takes whatever the server sent, in pieces
// of any size, hands back the data bytes and keeps the commands to itself, so that a telnet
// command in the stream is never taken for a byte of the probe's frames.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {
namespace net {
namespace telnet {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

constexpr uint8_t kOptBinary = 0;
constexpr uint8_t kOptSga = 3;
constexpr uint8_t kOptComPort = 44;

// COM-PORT-OPTION commands from the client; the server answers each with its code + 100.
constexpr uint8_t kSetBaudrate = 1;
constexpr uint8_t kSetDatasize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopsize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;

constexpr uint8_t kParityNone = 1;
constexpr uint8_t kStopsizeOne = 1;
constexpr uint8_t kControlNoFlow = 1;
constexpr uint8_t kPurgeReceive = 1;   // the server's buffer of bytes from the port
constexpr uint8_t kPurgeTransmit = 2;  // the server's buffer of bytes to the port
constexpr uint8_t kPurgeBoth = 3;

// Appends `data` to `out` with every IAC doubled.
void escape(const uint8_t* data, size_t count, std::string* out);

// Appends one COM-PORT-OPTION subnegotiation: IAC SB 44 command value IAC SE, the value's IAC
// bytes doubled.
void com_port_command(uint8_t command, const uint8_t* value, size_t count, std::string* out);
// SET-BAUDRATE with its 32-bit big-endian value.
void set_baudrate(uint32_t baud, std::string* out);
// A one-byte-valued command (SET-DATASIZE, SET-PARITY, SET-STOPSIZE, SET-CONTROL, PURGE-DATA).
void set_byte(uint8_t command, uint8_t value, std::string* out);

// What the client has said about the options it speaks, and what the server has said back.
// The client offers WILL and asks DO for BINARY and SGA, and offers WILL COM-PORT-OPTION; it
// answers a request only when it changes the option's state, so that negotiation never loops
// and a server that repeats a request is answered once: every other option is refused once
// (it stays off, so no later request for it changes anything).
class Negotiation {
public:
    // The client's opening requests.
    void start(std::string* out);
    // The server's IAC `verb` `option`: appends the client's answer, if any, to `out`.
    void receive(uint8_t verb, uint8_t option, std::string* out);
    // The server said DO COM-PORT-OPTION: it speaks RFC 2217.
    bool com_port_accepted() const { return com_port_ == State::Yes; }
    // The server said DONT COM-PORT-OPTION.
    bool com_port_refused() const { return com_port_ == State::No; }

private:
    enum class State : uint8_t { Unasked, Asked, Yes, No };
    State* ours(uint8_t option);    // what we WILL
    State* theirs(uint8_t option);  // what we asked them to DO

    State our_binary_ = State::Unasked;
    State our_sga_ = State::Unasked;
    State com_port_ = State::Unasked;
    State their_binary_ = State::Unasked;
    State their_sga_ = State::Unasked;
    std::bitset<256> refused_ours_;    // options we have said WONT to
    std::bitset<256> refused_theirs_;  // options we have said DONT to
};

// Splits the server's stream into data and commands.
class Decoder {
public:
    // Decodes `count` bytes of `in`: the data bytes are appended to `data`, the answers the
    // negotiation gives to `reply`. A command cut between two pieces is finished by the next.
    void feed(const uint8_t* in, size_t count, Negotiation* negotiation, std::string* data,
              std::string* reply);
    // The COM-PORT-OPTION answers from the server seen so far (commands + 100), as a bit set
    // of their codes below 32.
    uint32_t answers() const { return answers_; }
    // The option requests (WILL, WONT, DO, DONT) since the last data byte, and the last of
    // them: a server that sends nothing but requests floods the negotiation.
    uint32_t requests_in_a_row() const { return requests_in_a_row_; }
    uint8_t last_verb() const { return last_verb_; }
    uint8_t last_option() const { return last_option_; }

private:
    enum class Mode : uint8_t { Data, Iac, Verb, Sub, SubIac };
    void end_subnegotiation();
    void data_byte(uint8_t b, std::string* data);

    Mode mode_ = Mode::Data;
    uint8_t verb_ = 0;
    std::string sub_;  // the subnegotiation being read, at most kMaxSub bytes kept
    uint32_t answers_ = 0;
    uint32_t requests_in_a_row_ = 0;
    uint8_t last_verb_ = 0;
    uint8_t last_option_ = 0;
};

}  // namespace telnet
}  // namespace net
}  // namespace plat
