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
