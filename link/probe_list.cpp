// The listing of the attached probes: the discovery walk run to its end, each probe's friendly
// name turned into UTF-8.
#include "link/probe_list.h"

#include <cstring>

namespace {

// Appends the UTF-8 form of one code point if it fits with room left for the terminator.
bool put_utf8(char* out, size_t size, size_t* used, uint32_t code) {
    char bytes[4];
    size_t n = 0;
    if (code < 0x80) {
        bytes[n++] = static_cast<char>(code);
    } else if (code < 0x800) {
        bytes[n++] = static_cast<char>(0xC0 | (code >> 6));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        bytes[n++] = static_cast<char>(0xE0 | (code >> 12));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        bytes[n++] = static_cast<char>(0xF0 | (code >> 18));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    }
    if (*used + n >= size) return false;
    std::memcpy(out + *used, bytes, n);
    *used += n;
    return true;
}

// UTF-16 to UTF-8, always terminated; a lone surrogate becomes U+FFFD.
void to_utf8(const plat::WCHAR* text, char* out, size_t size) {
    size_t used = 0;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t code = static_cast<uint16_t>(text[i]);
        if (code >= 0xD800 && code < 0xDC00) {
            const uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                code = 0xFFFD;
            }
        } else if (code >= 0xDC00 && code < 0xE000) {
            code = 0xFFFD;
        }
        if (!put_utf8(out, size, &used, code)) break;
    }
    out[used] = '\0';
}

struct Listing {
    CVIO_ProbeInfo* entries;
    uint32_t capacity;
    uint32_t count;
};

bool add_to_listing(const ProbeSighting& probe, void* context) {
    Listing* listing = static_cast<Listing*>(context);
    if (listing->count < listing->capacity) {
        CVIO_ProbeInfo& entry = listing->entries[listing->count];
        entry.index = probe.position;
        entry.com_number = probe.com_number;
        entry.present = probe.present ? 1u : 0u;
        to_utf8(probe.friendly_name, entry.friendly_name, sizeof(entry.friendly_name));
    }
    ++listing->count;
    return true;
}

}  // namespace

int32_t list_probes(CVIO_ProbeInfo* entries, uint32_t capacity, uint32_t* count) {
    if (count == nullptr || (entries == nullptr && capacity != 0)) return -1;
    *count = 0;
    Listing listing = {entries, capacity, 0};
    visit_probes(add_to_listing, &listing);
    *count = listing.count;
    return 0;
}
