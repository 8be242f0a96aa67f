// The error trail: one process-wide text naming the last DTC_* call, the connection it ran on
// and, when it refused its arguments, why.
//
// The text starts as "none" and lives as long as the library is loaded. Every export but
// DTC_Get_Error replaces it at entry. Growing the text can run out of memory; the trail then
// keeps as much of the new text as fits in the memory it already holds and never keeps text
// from an earlier call behind a new name.
#include "dtc/error_trail.h"

#include <cstring>
#include <new>

#include "base/failure.h"

namespace {

constexpr char kConnectionMark[] = "::";
constexpr char kRefusal[] = ":invalid connection parameter";
constexpr char kBadSelector[] = ":invalid function arguments";

// Appends `length` characters of `text`; when the text cannot grow, appends the part that fits
// in the capacity already held (which needs no allocation).
void append_bounded(std::string& trail, const char* text, size_t length) noexcept {
    try {
        trail.append(text, length);
    } catch (const std::bad_alloc&) {
        size_t room = trail.capacity() - trail.size();
        trail.append(text, length < room ? length : room);
    } catch (...) {
        // std::length_error cannot happen for texts this short; keep the trail as it stands.
    }
}

}  // namespace

std::string& error_trail() {
    // "none" fits in the string's own storage: building it never allocates or throws.
    static std::string trail("none");
    return trail;
}

void trail_begin(const char* export_name) {
    // A DTC_* call starts here: the failure reason of the call before it goes too.
    failure_clear();
    std::string& trail = error_trail();
    trail.clear();
    if (export_name != nullptr) {
        append_bounded(trail, export_name, std::strlen(export_name));
    }
}

void trail_append(const char* text) {
    if (text != nullptr) {
        append_bounded(error_trail(), text, std::strlen(text));
    }
}

void trail_connection(const IoClient* client) {
    std::string& trail = error_trail();
    append_bounded(trail, kConnectionMark, sizeof(kConnectionMark) - 1);
    if (client != nullptr) {
        // conn_string is a fixed field; never read past it even if it lost its zero byte.
        const char* conn = client->conn_string;
        const void* end = std::memchr(conn, '\0', sizeof(client->conn_string));
        size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - conn)
                                       : sizeof(client->conn_string);
        append_bounded(trail, conn, length);
    }
}

void trail_refuse() {
    append_bounded(error_trail(), kRefusal, sizeof(kRefusal) - 1);
}

void trail_bad_selector() {
    append_bounded(error_trail(), kBadSelector, sizeof(kBadSelector) - 1);
}
