#include "numbers.h"

#include <fmt/format.h>

namespace corvidctl {

namespace {

int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v < base ? v : -1;
}

}  // namespace

bool parse_u32(const std::string& text, uint32_t* value) {
    int base = 10;
    size_t pos = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        pos = 2;
    }
    if (pos >= text.size()) return false;
    uint64_t result = 0;
    for (; pos < text.size(); ++pos) {
        int d = digit_value(text[pos], base);
        if (d < 0) return false;
        result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (result > 0xFFFFFFFFull) return false;
    }
    *value = static_cast<uint32_t>(result);
    return true;
}

std::string hex32(uint32_t value) {
    return fmt::format("0x{:08x}", value);
}

bool parse_ipv4(const std::string& text, uint32_t* value) {
    uint32_t result = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        size_t start = pos;
        uint32_t octet = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            octet = octet * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
        }
        if (pos == start || octet > 255) return false;
        result |= octet << (8 * part);
    }
    if (pos != text.size()) return false;
    *value = result;
    return true;
}

std::string format_ipv4(uint32_t value) {
    return fmt::format("{}.{}.{}.{}", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF,
                       (value >> 24) & 0xFF);
}

}  // namespace corvidctl
