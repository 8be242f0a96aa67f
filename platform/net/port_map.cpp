// The port map.
#include "platform/net/port_map.h"

#include <algorithm>
#include <cstdio>

#include "platform/net/mapped_ports.h"

namespace plat {
namespace net {
namespace {

// Turns the text of a port map into a list of COM numbers with their URLs, and looks numbers up in
// that list. read_port_map loads the text and hands it to parse_port_map, which passes each line
// to read_line; that splits it into words, checks the first with parse_com and the second with
// parse_port_url. A bad line does not stop the reading: it is skipped, and only the first one
// leaves a sentence in first_problem. Entries keep the URL as text, and its parsed parts are
// dropped.
constexpr size_t kMaxMapBytes = 1u << 20;  // a map is a few lines; more is not read
constexpr size_t kMaxUrl = 500;            // fits the listing's device path with room to spare
constexpr unsigned kMaxCom = 255;          // the port value carries the COM number in 8 bits

// A carriage return counts as blank, so the '\r' of a CRLF line end never sticks to the URL.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// "COMn", n from 1 to 255, no sign, no leading zero; "com" in any case.
bool parse_com(const std::string& word, unsigned* com) {
    // Three letters and one to three digits; the bound keeps n at 999 or less, so the sum below
    // cannot overflow.
    if (word.size() < 4 || word.size() > 6) return false;
    for (int i = 0; i < 3; ++i) {
        // Setting bit 0x20 folds ASCII upper case to lower: 'C' 0x43 becomes 'c' 0x63.
        if ((word[i] | 0x20) != "com"[i]) return false;
    }
    if (word[3] == '0') return false;
    unsigned n = 0;
    for (size_t i = 3; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return false;
        n = n * 10 + static_cast<unsigned>(word[i] - '0');
    }
    if (n < 1 || n > kMaxCom) return false;
    *com = n;
    return true;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        // Trailing blanks leave i equal to start. No empty word is ever stored, which read_line
        // relies on when it looks at words[0][0].
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Why `line` maps nothing; empty when it maps `*com` to `*url`, or says nothing at all.
std::string read_line(const std::string& line, unsigned* com, std::string* url) {
    const std::vector<std::string> words = words_of(line);
    if (words.empty() || words[0][0] == '#') return "";
    if (!parse_com(words[0], com))
        return "\"" + words[0].substr(0, 16) + "\" is not COM1 to COM255";
    if (words.size() < 2) return "no URL after " + words[0];
    // A '#' after the URL opens no comment: it counts as a further word, and the line is ignored.
    if (words.size() > 2) return "more than a COM port and a URL";
    PortUrl parsed;
    if (!parse_port_url(words[1], &parsed)) {
        return "not a rfc2217://HOST:PORT or socket://HOST:PORT URL";
    }
    *url = words[1];
    return "";
}

}  // namespace

// The scheme must be in lower case. *out may be partly filled when the result is false, so use it
// only on true.
bool parse_port_url(const std::string& url, PortUrl* out) {
    static const char kRfc2217[] = "rfc2217://";
    static const char kSocket[] = "socket://";
    std::string rest;
    if (url.size() > kMaxUrl) return false;
    if (url.compare(0, sizeof(kRfc2217) - 1, kRfc2217) == 0) {
        out->scheme = Scheme::Rfc2217;
        rest = url.substr(sizeof(kRfc2217) - 1);
    } else if (url.compare(0, sizeof(kSocket) - 1, kSocket) == 0) {
        out->scheme = Scheme::Socket;
        rest = url.substr(sizeof(kSocket) - 1);
    } else {
        return false;
    }
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            return false;
        }
        // For "[fe80::1]:3007" close is 8, the host is the 7 characters "fe80::1", and colon is 9.
        out->host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.find(':');
        // A second colon means an IPv6 address without brackets, where the port could not be told
        // from the address.
        if (colon == std::string::npos || rest.find(':', colon + 1) != std::string::npos) {
            return false;
        }
        out->host = rest.substr(0, colon);
    }
    if (out->host.empty()) return false;
    for (char c : out->host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '_';
        if (!ok) return false;
    }
    const std::string digits = rest.substr(colon + 1);
    // Five digits give at most 99999, which fits unsigned; the range check must come before the
    // cast to 16 bits.
    if (digits.empty() || digits.size() > 5 || digits[0] == '0') return false;
    unsigned port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port < 1 || port > 65535) return false;
    out->port = static_cast<uint16_t>(port);
    return true;
}

PortMap parse_port_map(const std::string& text, const std::string& name) {
    PortMap map;
    size_t start = 0;
    unsigned number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Blank and '#' lines count too, so the number matches what an editor shows.
        ++number;
        unsigned com = 0;
        std::string url;
        std::string why = read_line(line, &com, &url);
        // A mapping also leaves why empty but fills url; both empty means a line that says
        // nothing.
        if (why.empty() && url.empty()) continue;
        if (why.empty()) {
            // The first mapping of a COM number wins, which keeps the numbers in entries unique.
            if (mapped_url(map, com) == nullptr) {
                map.entries.push_back(MapEntry{com, url});
                continue;
            }
            why = "COM" + std::to_string(com) + " is mapped by an earlier line";
        }
        if (map.first_problem.empty()) {
            map.first_problem = name + " line " + std::to_string(number) + " ignored: " + why;
        }
    }
    return map;
}

PortMap read_port_map(const std::string& path) {
    OpenFault fault = OpenFault::None;
    FILE* file = open_port_map(path, &fault);
    if (file == nullptr) {
        PortMap map;
        if (fault == OpenFault::NotRegular)
            map.first_problem = path + " ignored: not a regular file";
        return map;
    }
    // One byte past the bound tells a map that ends there from one cut there.
    std::string text;
    char buffer[4096];
    while (text.size() <= kMaxMapBytes) {
        const size_t n =
            std::fread(buffer, 1, std::min(sizeof(buffer), kMaxMapBytes + 1 - text.size()), file);
        if (n == 0) break;
        text.append(buffer, n);
    }
    std::fclose(file);
    if (text.size() > kMaxMapBytes) {
        PortMap map;
        map.first_problem = path + " ignored: larger than 1 MiB";
        return map;
    }
    return parse_port_map(text, path);
}

// The pointer leads into map.entries: it is valid only while the map lives and its entries are
// unchanged.
const std::string* mapped_url(const PortMap& map, unsigned com) {
    for (const MapEntry& e : map.entries) {
        if (e.com == com) return &e.url;
    }
    return nullptr;
}

}  // namespace net
}  // namespace plat
