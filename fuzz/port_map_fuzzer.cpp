// Fuzz target: the port map on arbitrary contents.
//
// Input: one selector byte, then the map's text. The text is parsed as the file "fuzz.map".
// Checked: every mapping maps COM1 to COM255, no COM number twice, in the order of the lines,
// each from a line of exactly two words, "COMn" (any case) and its URL; the URL parses, and
// composed again from its scheme, host and port it parses to the same; the first problem, when
// there is one, names a line of the text. The first word of each line is also tried as a URL:
// one that parses, composed again, parses to the same scheme, host and port.
//
// Then the map is read from a file as the library reads it. The selector says how: 1 the text
// at the end of a file of exactly 1 MiB, a sparse hole before it (read whole: the same map as
// the file's bytes parse to); 2 the same, one byte longer (refused whole, so that no line cut at
// the bound is used); 3 the path of a directory (refused as not a regular file, at once); any
// other value the text as it stands (the same map as parsed). The two megabyte cases are taken
// only for a text whose length is a multiple of 64 (the empty one too), else the text is read
// as it stands: each reads and parses a megabyte, some 30 ms under the sanitizers, and the
// mutator makes the selectors 1 and 2 often, so that this way most inputs still run at the
// parser's speed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/net/port_map.h"

namespace net = plat::net;

namespace {

constexpr size_t kBound = 1u << 20;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line + " ") {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return words;
}

bool names_com(const std::string& word, unsigned com) {
    const std::string want = "com" + std::to_string(com);
    if (word.size() != want.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = i < 3 ? static_cast<char>(word[i] | 0x20) : word[i];
        if (c != want[i]) return false;
    }
    return true;
}

// A URL that parses, composed again from its scheme, host and port, parses to the same.
void check_url_composes_back(const std::string& url) {
    net::PortUrl parsed;
    if (!net::parse_port_url(url, &parsed)) return;
    FUZZ_CHECK(!parsed.host.empty());
    FUZZ_CHECK(parsed.port >= 1);
    const bool v6 = parsed.host.find(':') != std::string::npos;
    const std::string again =
        std::string(parsed.scheme == net::Scheme::Rfc2217 ? "rfc2217://" : "socket://") +
        (v6 ? "[" + parsed.host + "]" : parsed.host) + ":" + std::to_string(parsed.port);
    net::PortUrl reparsed;
    FUZZ_CHECK(net::parse_port_url(again, &reparsed));
    FUZZ_CHECK(reparsed.scheme == parsed.scheme && reparsed.host == parsed.host &&
               reparsed.port == parsed.port);
}

bool same_map(const net::PortMap& a, const net::PortMap& b) {
    if (a.entries.size() != b.entries.size() || a.first_problem != b.first_problem) return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        if (a.entries[i].com != b.entries[i].com || a.entries[i].url != b.entries[i].url) {
            return false;
        }
    }
    return true;
}

// A file of `text` ending at byte `end`, zeros (a hole) before it.
void write_ending_at(const std::string& path, const std::string& text, size_t end) {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fseek(f, static_cast<long>(end - text.size()), SEEK_SET) == 0);
    FUZZ_CHECK(text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size());
    FUZZ_CHECK(std::fclose(f) == 0);
    FUZZ_CHECK(truncate(path.c_str(), static_cast<off_t>(end)) == 0);  // no text: the hole only
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    const net::PortMap map = net::parse_port_map(text, "fuzz.map");
    const std::vector<std::string> lines = lines_of(text);
    size_t line = 0;
    for (size_t i = 0; i < map.entries.size(); ++i) {
        const net::MapEntry& e = map.entries[i];
        FUZZ_CHECK(e.com >= 1 && e.com <= 255);
        for (size_t j = 0; j < i; ++j) FUZZ_CHECK(map.entries[j].com != e.com);
        FUZZ_CHECK(net::mapped_url(map, e.com) == &e.url);
        // The next line of two words, this COM port and this URL.
        bool found = false;
        for (; line < lines.size() && !found; ++line) {
            const std::vector<std::string> words = words_of(lines[line]);
            found = words.size() == 2 && names_com(words[0], e.com) && words[1] == e.url;
        }
        FUZZ_CHECK(found);
        net::PortUrl parsed;
        FUZZ_CHECK(net::parse_port_url(e.url, &parsed));
        check_url_composes_back(e.url);
    }
    if (!map.first_problem.empty()) {
        static const char kStart[] = "fuzz.map line ";
        FUZZ_CHECK(map.first_problem.compare(0, sizeof(kStart) - 1, kStart) == 0);
        const unsigned number = static_cast<unsigned>(
            std::strtoul(map.first_problem.c_str() + sizeof(kStart) - 1, nullptr, 10));
        FUZZ_CHECK(number >= 1 && number <= lines.size());
    }
    for (const std::string& l : lines) {
        const std::vector<std::string> words = words_of(l);
        if (!words.empty()) check_url_composes_back(words[0]);
    }

    const std::string path = fuzz_support::work_dir() + "ports.map";
    const bool megabyte = text.size() % 64 == 0;
    switch (selector == 3 || megabyte ? selector : 0) {
        case 1: {
            write_ending_at(path, text, kBound);
            std::string whole(kBound - text.size(), '\0');
            whole += text;
            const net::PortMap read = net::read_port_map(path);
            FUZZ_CHECK(same_map(read, net::parse_port_map(whole, path)));
            break;
        }
        case 2: {
            write_ending_at(path, text, kBound + 1);
            const net::PortMap read = net::read_port_map(path);
            FUZZ_CHECK(read.entries.empty());
            FUZZ_CHECK(read.first_problem == path + " ignored: larger than 1 MiB");
            break;
        }
        case 3: {
            const std::string dir = fuzz_support::work_dir() + "map.d";
            mkdir(dir.c_str(), 0700);
            const net::PortMap read = net::read_port_map(dir);
            FUZZ_CHECK(read.entries.empty());
            FUZZ_CHECK(read.first_problem == dir + " ignored: not a regular file");
            break;
        }
        default: {
            FUZZ_CHECK(fuzz_support::write_file(path, text));
            const net::PortMap read = net::read_port_map(path);
            FUZZ_CHECK(same_map(read, net::parse_port_map(text, path)));
            break;
        }
    }
    unlink(path.c_str());
    return 0;
}
