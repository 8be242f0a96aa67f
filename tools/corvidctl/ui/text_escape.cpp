#include "ui/text_escape.h"

#include <fmt/format.h>

#include <cstdint>

namespace corvidctl {

namespace {

// The length of the well-formed UTF-8 character at text[i] (2 to 4 bytes, its lead byte at
// 0xC2 or above), 0 when the bytes there are none: a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF or a sequence cut short.
size_t utf8_length(const std::string& text, size_t i, uint32_t* code_point) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    *code_point = cp;
    return length;
}

}  // namespace

std::string escape_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A terminal may take a lone byte 0x80 to 0x9F as a C1 control (0x9B is CSI), and
            // bytes that are no UTF-8 as whatever its own decoder makes of them.
            uint32_t cp = 0;
            const size_t length = utf8_length(text, i, &cp);
            if (length == 0) {
                out += fmt::format("\\x{:02x}", c);
            } else if (cp <= 0x9F) {
                // U+0080 to U+009F: the C1 controls, CSI and OSC among them.
                out += fmt::format("\\u{:04x}", cp);
                i += length - 1;
            } else {
                out.append(text, i, length);
                i += length - 1;
            }
        }
    }
    return out;
}

}  // namespace corvidctl
