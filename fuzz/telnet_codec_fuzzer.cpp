// Fuzz target: the telnet codec of rfc2217:// on an arbitrary stream from the server.
//
// Input: one selector byte, then the server's stream. The stream is decoded twice by a started
// negotiation: whole, and in pieces of 1 to 16 bytes whose sizes follow from the selector.
// Checked: both give the same data, answers, COM-PORT-OPTION answers and negotiation state
// (a command cut between pieces is finished by the next); the data is never longer than the
// stream; the answers are whole IAC WILL/WONT/DO/DONT commands, no more of them than the
// stream has IAC bytes, and an option the client does not speak is refused at most once on
// each side, however often it is asked for. Then the stream itself is sent as data: escaped
// and decoded again it comes back byte for byte with no answer and no request counted; and
// sent as the value of a COM-PORT-OPTION answer (code 100 + the selector's low five bits), it
// gives no data and no answer and marks that answer seen.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/net/telnet_codec.h"

namespace t = plat::net::telnet;

namespace {

struct Decoded {
    t::Negotiation negotiation;
    t::Decoder decoder;
    std::string data;
    std::string reply;
};

void start(Decoded* d) {
    std::string opening;
    d->negotiation.start(&opening);
}

void feed(Decoded* d, const uint8_t* in, size_t count) {
    d->decoder.feed(in, count, &d->negotiation, &d->data, &d->reply);
}

bool speaks(uint8_t verb, uint8_t option) {
    if (verb == t::kWont || verb == t::kWill) {
        return option == t::kOptBinary || option == t::kOptSga || option == t::kOptComPort;
    }
    return option == t::kOptBinary || option == t::kOptSga;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const uint8_t* stream = data + 1;
    const size_t count = size - 1;

    Decoded whole;
    start(&whole);
    feed(&whole, stream, count);

    Decoded pieces;
    start(&pieces);
    uint32_t x = selector * 2654435761u + 1;
    for (size_t at = 0; at < count;) {
        x = x * 1103515245u + 12345u;
        size_t piece = 1 + ((x >> 16) % 16);
        if (piece > count - at) piece = count - at;
        feed(&pieces, stream + at, piece);
        at += piece;
    }
    FUZZ_CHECK(pieces.data == whole.data);
    FUZZ_CHECK(pieces.reply == whole.reply);
    FUZZ_CHECK(pieces.decoder.answers() == whole.decoder.answers());
    FUZZ_CHECK(pieces.decoder.requests_in_a_row() == whole.decoder.requests_in_a_row());
    FUZZ_CHECK(pieces.negotiation.com_port_accepted() == whole.negotiation.com_port_accepted());
    FUZZ_CHECK(pieces.negotiation.com_port_refused() == whole.negotiation.com_port_refused());
    FUZZ_CHECK(!(whole.negotiation.com_port_accepted() && whole.negotiation.com_port_refused()));

    FUZZ_CHECK(whole.data.size() <= count);
    size_t iacs = 0;
    for (size_t i = 0; i < count; ++i) iacs += stream[i] == t::kIac;
    const std::string& reply = whole.reply;
    FUZZ_CHECK(reply.size() % 3 == 0);
    FUZZ_CHECK(reply.size() / 3 <= iacs);
    bool refused[256][2] = {};
    for (size_t i = 0; i < reply.size(); i += 3) {
        const uint8_t verb = static_cast<uint8_t>(reply[i + 1]);
        const uint8_t option = static_cast<uint8_t>(reply[i + 2]);
        FUZZ_CHECK(static_cast<uint8_t>(reply[i]) == t::kIac);
        FUZZ_CHECK(verb >= t::kWill && verb <= t::kDont);
        if (!speaks(verb, option)) {
            FUZZ_CHECK(verb == t::kWont || verb == t::kDont);
            bool& once = refused[option][verb == t::kWont ? 0 : 1];
            FUZZ_CHECK(!once);
            once = true;
        }
    }

    // The stream as the client's data, escaped on the way.
    std::string escaped;
    t::escape(stream, count, &escaped);
    Decoded back;
    start(&back);
    feed(&back, reinterpret_cast<const uint8_t*>(escaped.data()), escaped.size());
    FUZZ_CHECK(back.data == std::string(reinterpret_cast<const char*>(stream), count));
    FUZZ_CHECK(back.reply.empty());
    FUZZ_CHECK(back.decoder.requests_in_a_row() == 0);

    // The stream as the value of a COM-PORT-OPTION answer, of any length.
    const uint8_t code = static_cast<uint8_t>(t::kServerOffset + (selector & 31));
    std::string answer;
    t::com_port_command(code, stream, count, &answer);
    Decoded sub;
    start(&sub);
    feed(&sub, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    FUZZ_CHECK(sub.data.empty());
    FUZZ_CHECK(sub.reply.empty());
    FUZZ_CHECK(sub.decoder.answers() == 1u << (selector & 31));
    return 0;
}
