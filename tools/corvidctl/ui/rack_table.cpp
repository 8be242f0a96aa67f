#include "ui/rack_table.h"

#include <fmt/format.h>

namespace corvidctl {

namespace {

// Where DETAIL begins: PORT (7), SERIAL (20) and RESULT (7), a space after each.
constexpr size_t kDetailColumn = 7 + 1 + 20 + 1 + 7 + 1;
// Narrower than this, DETAIL is not wrapped: a column of a few letters helps nobody.
constexpr size_t kLeastDetail = 20;

// Bytes of `text` from `at` that fit `room` columns, not ending inside a UTF-8 sequence.
size_t fitting(const std::string& text, size_t at, size_t room) {
    size_t n = std::min(room, text.size() - at);
    while (n > 1 && at + n < text.size() &&
           (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) {
        --n;
    }
    return n;
}

// `text` in lines of at most `first` columns, then `rest`: broken at the last space that fits.
std::vector<std::string> wrap(const std::string& text, size_t first, size_t rest) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t room = lines.empty() ? first : rest;
        if (text.size() - at <= room) {
            lines.push_back(text.substr(at));
            break;
        }
        size_t cut = text.rfind(' ', at + room);
        size_t next = cut + 1;
        if (cut == std::string::npos || cut <= at) {
            cut = at + fitting(text, at, room);
            next = cut;
        }
        lines.push_back(text.substr(at, cut - at));
        at = next;
        while (at < text.size() && text[at] == ' ') ++at;
    }
    if (lines.empty()) lines.emplace_back();
    return lines;
}

}  // namespace

std::vector<std::string> rack_table(const std::vector<TableRow>& rows, size_t width) {
    std::vector<std::string> out;
    out.push_back(fmt::format("{:<7} {:<20} {:<7} {}", "PORT", "SERIAL", "RESULT", "DETAIL"));
    // One column short of the width: a line that fills it would wrap on some terminals.
    const size_t usable = width > 0 ? width - 1 : 0;
    for (const TableRow& r : rows) {
        const std::string head = fmt::format("{:<7} {:<20} {:<7} ", r.port, r.serial, r.result);
        const bool fits = width == 0 || head.size() + r.detail.size() <= usable;
        if (fits || usable < head.size() + kLeastDetail || usable < kDetailColumn + kLeastDetail) {
            out.push_back(head + r.detail);
            continue;
        }
        const std::vector<std::string> lines =
            wrap(r.detail, usable - head.size(), usable - kDetailColumn);
        out.push_back(head + lines.front());
        for (size_t i = 1; i < lines.size(); ++i) {
            out.push_back(std::string(kDetailColumn, ' ') + lines[i]);
        }
    }
    return out;
}

}  // namespace corvidctl
