#include "cli/numbers.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace corvidctl {

namespace {

// The whole of [first, last) as one number in `base`, without sign or blanks.
template <typename T>
bool whole_number(const char* first, const char* last, int base, T* value) {
    if (first == last) return false;
    auto r = std::from_chars(first, last, *value, base);
    return r.ec == std::errc() && r.ptr == last;
}

}  // namespace

bool parse_u32(const std::string& text, uint32_t* value) {
    const char* first = text.data();
    const char* last = first + text.size();
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        first += 2;
    }
    uint32_t v = 0;
    if (!whole_number(first, last, base, &v)) return false;
    *value = v;
    return true;
}

std::string hex32(uint32_t value) {
    return fmt::format("0x{:08x}", value);
}

bool parse_ipv4(const std::string& text, uint32_t* value) {
    uint32_t result = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        size_t dot = part < 3 ? text.find('.', pos) : text.size();
        if (dot == std::string::npos || dot - pos > 3) return false;
        unsigned octet = 0;
        if (!whole_number(text.data() + pos, text.data() + dot, 10, &octet) || octet > 255) {
            return false;
        }
        result |= static_cast<uint32_t>(octet) << (8 * part);
        pos = dot + 1;
    }
    *value = result;
    return true;
}

std::string format_ipv4(uint32_t value) {
    return fmt::format("{}.{}.{}.{}", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF,
                       (value >> 24) & 0xFF);
}

}  // namespace corvidctl
