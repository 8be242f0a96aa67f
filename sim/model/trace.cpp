// The decoded trace: one line per frame, and one per run of break bytes from the host.
//
//   break: 56 zero bytes
//   host> seq=3 len=20 CMD_WRITE_MSG offset=0 length=8 flags=0x0009 | 00 C8 00 ...
//   <probe seq=7 len=14 CMD_WRITE_MSG status=0x0000 value=0x00000000 | 00 00 00 00 00 00
//   host> invalid (bad sync) len=10 | 01 99 66 ...
//
// A break line starts with neither "host>" nor "<probe" and has no " | ": readers that take
// frames by their direction skip it. A run the host wrote at once may arrive in pieces, one
// line each.
// Valid frames show their payload after " | ", every byte of it; invalid host frames show
// every byte received. A fault applied to the exchange is named before the separator as
// "fault=<kind>"; a reply whose link status is not 0 shows "link_status=0x....".
#include <cstdio>

#include "sim/model/model_internal.h"

namespace corvid_sim {

namespace {

using detail::get_be16;
using detail::get_be32;

void append(std::string& line, const char* format, unsigned long a = 0, unsigned long b = 0,
            unsigned long c = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b, c);
    line += text;
}

bool is_transfer(uint16_t code) {
    return code == 0x00C8 || code == 0x00C9 || code == 0x00CA;
}

// The fields of a request, by command.
void describe_request(std::string& line, const std::vector<uint8_t>& p) {
    if (p.size() < 2) {
        line += " (no command)";
        return;
    }
    const uint16_t code = get_be16(p.data());
    line += ' ';
    line += command_name(code);
    if (std::string(command_name(code)) == "CMD_UNKNOWN") append(line, "(0x%04lx)", code);
    if (is_transfer(code)) {
        if (p.size() >= 12) {
            append(line, " offset=%lu length=%lu", get_be32(p.data() + 2), get_be32(p.data() + 6));
            append(line, " flags=0x%04lx", get_be16(p.data() + 10));
        }
        return;
    }
    if (p.size() < 10) return;
    const uint32_t first = get_be32(p.data() + 2);
    const uint32_t second = get_be32(p.data() + 6);
    switch (code) {
        case 0x0002:
        case 0x000B:
        case 0x000D:
            append(line, " address=0x%08lx count=%lu", first, second);
            break;
        case 0x000A:
            append(line, " address=0x%08lx", first);
            break;
        case 0x000C:
            append(line, " address=0x%08lx length=%lu", first, second);
            if (p.size() >= 14) append(line, " sum=0x%08lx", get_be32(p.data() + 10));
            break;
        case 0x0014:
            append(line, " entry=0x%08lx", first);
            break;
        case 0x0016:
            append(line, " load=0x%08lx", first);
            break;
        default:
            break;
    }
}

void describe_reply(std::string& line, const Frame& frame) {
    const std::vector<uint8_t>& p = frame.payload;
    line += ' ';
    line += command_name(frame.reply_to);
    if (p.size() < 2) {
        line += " (no status)";
        return;
    }
    append(line, " status=0x%04lx", get_be16(p.data()));
    if (is_transfer(frame.reply_to) && p.size() >= 6) {
        append(line, " value=0x%08lx data=%lu", get_be32(p.data() + 2), p.size() - 6);
    } else {
        append(line, " data=%lu", p.size() - 2);
    }
}

}  // namespace

namespace detail {

std::string hex_bytes(const uint8_t* data, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

std::string describe_break_run(size_t count) {
    std::string line = "break:";
    append(line, " %lu zero bytes", count);
    return line;
}

}  // namespace detail

std::string ProbeModel::describe(const Frame& frame) {
    std::string line = frame.from_host ? "host>" : "<probe";
    if (frame.from_host && !frame.valid) {
        line += " invalid (" + frame.problem + ")";
        append(line, " len=%lu", frame.bytes.size());
        line += " | " + detail::hex_bytes(frame.bytes.data(), frame.bytes.size());
        return line;
    }
    append(line, " seq=%lu len=%lu", frame.seq, frame.length);
    if (frame.status != 0) append(line, " link_status=0x%04lx", frame.status);
    if (frame.from_host) {
        describe_request(line, frame.payload);
    } else {
        describe_reply(line, frame);
    }
    if (!frame.fault.empty()) line += " fault=" + frame.fault;
    line += " | " + detail::hex_bytes(frame.payload.data(), frame.payload.size());
    return line;
}

const char* command_name(uint16_t command) {
    switch (command) {
        case 0x0002:
            return "CMD_WRITE_MEMORY";
        case 0x000A:
            return "CMD_ERASE_FLASH";
        case 0x000B:
            return "CMD_WRITE_FLASH";
        case 0x000C:
            return "CMD_VERIFY_FLASH";
        case 0x000D:
            return "CMD_READ_FLASH";
        case 0x000E:
            return "CMD_QUERY_FLASH";
        case 0x0014:
            return "CMD_START_APPLICATION";
        case 0x0015:
            return "CMD_GET_FIRMWARE_VERSION";
        case 0x0016:
            return "CMD_GET_ENTRY_POINT";
        case 0x0018:
            return "CMD_GET_FEATURE_ARRAY";
        case 0x00C8:
            return "CMD_WRITE_MSG";
        case 0x00C9:
            return "CMD_READ_MSG";
        case 0x00CA:
            return "CMD_EMPTY_MSG";
        default:
            return "CMD_UNKNOWN";
    }
}

}  // namespace corvid_sim
