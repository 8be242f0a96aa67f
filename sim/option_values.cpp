// Option values as both corvid-sim programs read them.
#include "sim/option_values.h"

#include <cerrno>
#include <cstdlib>

namespace corvid_sim_options {

bool parse_unsigned(const std::string& text, unsigned long max, unsigned long* out) {
    // strtoul would read an empty text as 0 and wrap a negative number to a large one. *out is
    // written only on success.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it, so an old error would look like a new
    // one.
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

bool parse_features(const std::string& text, std::vector<uint32_t>* out) {
    out->clear();
    if (text.empty()) return true;
    size_t start = 0;
    // Reaching the size exactly means a trailing comma: "1,2," leaves an empty last word, which
    // fails. Words read before a failure stay in *out.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        unsigned long v = 0;
        if (!parse_unsigned(text.substr(start, comma - start), 0xFFFFFFFFul, &v)) return false;
        out->push_back(static_cast<uint32_t>(v));
        start = comma + 1;
    }
    return true;
}

bool parse_milliseconds(const std::string& text, uint64_t max_ms, uint64_t* out_us) {
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const auto digits_only = [](const std::string& s) {
        for (const char c : s) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    if (whole.empty() || whole.size() > 6 || !digits_only(whole)) return false;
    if (point != std::string::npos && (fraction.empty() || fraction.size() > 3)) return false;
    if (!digits_only(fraction)) return false;
    uint64_t us = std::strtoull(whole.c_str(), nullptr, 10) * 1000u;
    uint64_t scale = 100;
    for (const char c : fraction) {
        us += static_cast<uint64_t>(c - '0') * scale;
        scale /= 10;
    }
    if (us > max_ms * 1000u) return false;
    *out_us = us;
    return true;
}

bool parse_flash_timing(const std::string& text, uint64_t* erase_us, uint64_t* program_us,
                        std::string* error) {
    uint64_t erase = 0;
    uint64_t program = 0;
    bool seen_erase = false;
    bool seen_program = false;
    size_t start = 0;
    bool ok = !text.empty();
    while (ok && start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "erase" && !seen_erase) {
            seen_erase = true;
            ok = parse_milliseconds(value, kMostFlashTimingMs, &erase);
        } else if (key == "program" && !seen_program) {
            seen_program = true;
            ok = parse_milliseconds(value, kMostFlashTimingMs, &program);
        } else {
            ok = false;
        }
        start = comma + 1;
    }
    if (!ok) {
        *error = "bad flash timing \"" + text +
                 "\": erase=MS,program=MS, each once, MS from 0 to " +
                 std::to_string(kMostFlashTimingMs) + " (e.g. 0.4 or 45)";
        return false;
    }
    *erase_us = erase;
    *program_us = program;
    return true;
}

bool split_host_port(const std::string& host_port, std::string* host, std::string* port,
                     std::string* error) {
    // The last colon divides, so "[::1]:80" gives ::1 and 80. The port is not checked to be a
    // number.
    const size_t colon = host_port.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == host_port.size()) {
        *error = "--listen takes HOST:PORT, not " + host_port;
        return false;
    }
    *host = host_port.substr(0, colon);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
    }
    *port = host_port.substr(colon + 1);
    return true;
}

}  // namespace corvid_sim_options
