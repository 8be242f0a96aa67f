// Faults on demand, written as text for the command line:
//
//   cmd=0x00C8,nth=2,kind=refuse,status=1
//   cmd=any,nth=1,kind=delay,delay=1500,repeat
//   cmd=CMD_READ_FLASH,kind=short_payload,length=30
//
// Keys: cmd (a code, a command name, or "any"), nth (1-based occurrence), kind, status,
// length, cut, delay (milliseconds), repeat (also every later occurrence). Kinds: refuse,
// no_reply, garble_sync, repeat_seq, wrong_length, cut_short, link_status, delay,
// status_with_data, short_payload.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/model/model_internal.h"

namespace corvid_sim {

namespace {

struct KindName {
    const char* name;
    FaultKind kind;
};

// The table serves both directions: parse_pair() finds the kind for a text, fault_name() the text
// for a kind. A kind without a row here cannot be chosen by text.
const KindName kKinds[] = {
    {"refuse", FaultKind::Refuse},
    {"no_reply", FaultKind::NoReply},
    {"garble_sync", FaultKind::GarbleSync},
    {"repeat_seq", FaultKind::RepeatSeq},
    {"wrong_length", FaultKind::WrongLength},
    {"cut_short", FaultKind::CutShort},
    {"link_status", FaultKind::LinkStatus},
    {"delay", FaultKind::Delay},
    {"status_with_data", FaultKind::StatusWithData},
    {"short_payload", FaultKind::ShortPayload},
};

// Base 0 lets the prefix choose the radix: "200" and "0xC8" both give 200, while "010" gives 8.
// `max` is inclusive, and *out is written only on success.
bool parse_number(const std::string& text, unsigned long max, unsigned long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // strtoul stops at the first character it cannot use, so "12ms" leaves `end` at 'm' and is
    // refused. It also accepts a minus sign and negates in unsigned arithmetic, hence the test for
    // '-'.
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
    *out = v;
    return true;
}

bool parse_command(const std::string& text, uint16_t* out) {
    if (text == "any") {
        *out = 0xFFFF;
        return true;
    }
    // Names are found by asking command_name() for each code up to 0xFF; a higher code has to be
    // given as a number. "CMD_UNKNOWN" is kept out because it names no single command.
    for (unsigned code = 0; code < 0x100; ++code) {
        if (text == command_name(static_cast<uint16_t>(code)) && text != "CMD_UNKNOWN") {
            *out = static_cast<uint16_t>(code);
            return true;
        }
    }
    unsigned long v = 0;
    if (!parse_number(text, 0xFFFF, &v)) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// Stores one key's value in *f. A key given twice keeps the later value, and whether a key suits
// the chosen kind is not checked.
bool parse_pair(const std::string& key, const std::string& value, Fault* f) {
    unsigned long v = 0;
    if (key == "cmd") return parse_command(value, &f->command);
    if (key == "kind") {
        for (const KindName& k : kKinds) {
            if (value == k.name) {
                f->kind = k.kind;
                return true;
            }
        }
        return false;
    }
    if (key == "nth") {
        // Occurrences count from 1, so 0 is refused; the upper limit keeps the cast to int in
        // range.
        if (!parse_number(value, 0x7FFFFFFF, &v) || v == 0) return false;
        f->occurrence = static_cast<int>(v);
    } else if (key == "status") {
        if (!parse_number(value, 0xFFFF, &v)) return false;
        f->status = static_cast<uint16_t>(v);
    } else if (key == "length") {
        if (!parse_number(value, 0xFFFF, &v)) return false;
        f->length = static_cast<uint16_t>(v);
    } else if (key == "cut") {
        if (!parse_number(value, 0xFFFF, &v)) return false;
        f->cut = v;
    } else if (key == "delay") {
        if (!parse_number(value, 0xFFFFFFFFul, &v)) return false;
        f->delay_ms = static_cast<uint32_t>(v);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Parses into a local Fault, so *out stays untouched when any item is refused. Keys left out keep
// the defaults of Fault.
bool parse_fault(const std::string& text, Fault* out) {
    if (!out) return false;
    Fault f;
    size_t start = 0;
    // With <=, an empty text or a trailing comma still yields one empty item, which has no '=' and
    // is refused: "repeat," fails on its second pass with start = 7.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        if (item == "repeat") {
            f.repeat = true;
        } else {
            const size_t eq = item.find('=');
            if (eq == std::string::npos) return false;
            if (!parse_pair(item.substr(0, eq), item.substr(eq + 1), &f)) return false;
        }
        start = comma + 1;
    }
    *out = f;
    return true;
}

namespace detail {

const char* fault_name(FaultKind kind) {
    for (const KindName& k : kKinds) {
        if (k.kind == kind) return k.name;
    }
    return "fault";
}

}  // namespace detail

}  // namespace corvid_sim
