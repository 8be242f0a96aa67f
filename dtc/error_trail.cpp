// The error trail: one process-wide text naming the last DTC_* call, the connection it ran on
// and, when it refused its arguments, why.
//
// The text starts as "none" and lives as long as the process: it sits in a static buffer that
// holds every trail but an open's with a long connection string, and moves to a heap block
// when it must grow; no destructor ever frees it, so a host that calls in from its own static
// destructors still finds it. Growing the text can run out of memory; the trail then keeps as
// much of the new text as fits in the room it already holds and never keeps text from an
// earlier call behind a new name.
//
// DTC_Get_Error hands each thread a copy of its own, so that no caller reads text that another
// thread's call is rewriting.
#include "dtc/error_trail.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"

namespace {

constexpr char kConnectionMark[] = "::";
constexpr char kRefusal[] = ":invalid connection parameter";
constexpr char kBadSelector[] = ":invalid function arguments";

// Room of the fixed buffers, the zero byte included: the longest trail of a call on an open
// connection (a 25-character name, "::", 31 characters of connection string and a 27-character
// reason) fits with room to spare.
constexpr size_t kFixedRoom = 256;

// A text in a fixed buffer that moves to a heap block when it must grow.
struct Text {
    char* data;
    size_t room;    // bytes of data, the zero byte included
    size_t length;  // characters before the zero byte
};

char trail_fixed[kFixedRoom] = "none";
Text trail = {trail_fixed, kFixedRoom, 4};

thread_local char copy_fixed[kFixedRoom];
// A thread whose copy outgrew copy_fixed keeps its heap block for its lifetime.
thread_local char* copy_heap = nullptr;
thread_local size_t copy_heap_room = 0;

// Makes room for `length` characters and the zero byte, keeping what the text holds. False
// when no memory is left; the text is then as it was.
bool make_room(Text& text, const char* fixed, size_t length) {
    if (length < text.room) return true;
    if (length >= SIZE_MAX / 4) return false;
    size_t room = text.room;
    while (room <= length) room *= 2;
    char* bigger = static_cast<char*>(std::malloc(room));
    if (bigger == nullptr) return false;
    std::memcpy(bigger, text.data, text.length + 1);
    if (text.data != fixed) std::free(text.data);
    text.data = bigger;
    text.room = room;
    return true;
}

// Appends `length` characters of `text`; when the trail cannot grow, appends the part that fits
// in the room already held.
void append_bounded(const char* text, size_t length) {
    if (!make_room(trail, trail_fixed, trail.length + length)) {
        length = trail.room - 1 - trail.length;
    }
    std::memcpy(trail.data + trail.length, text, length);
    trail.length += length;
    trail.data[trail.length] = '\0';
}

}  // namespace

const char* trail_text() {
    return trail.data;
}

const char* trail_copy_for_thread() {
    char* copy = copy_heap != nullptr ? copy_heap : copy_fixed;
    size_t room = copy_heap != nullptr ? copy_heap_room : kFixedRoom;
    if (trail.length >= room) {
        char* bigger = static_cast<char*>(std::malloc(trail.room));
        if (bigger != nullptr) {
            std::free(copy_heap);
            copy_heap = bigger;
            copy_heap_room = trail.room;
            copy = bigger;
            room = trail.room;
        }
    }
    // Without memory for a longer copy the thread gets as much of the trail as its copy holds.
    const size_t length = trail.length < room ? trail.length : room - 1;
    std::memcpy(copy, trail.data, length);
    copy[length] = '\0';
    return copy;
}

void trail_begin(const char* export_name) {
    // A DTC_* call starts here: the failure reason of the call before it goes too.
    failure_clear();
    trail.length = 0;
    trail.data[0] = '\0';
    if (export_name != nullptr) append_bounded(export_name, std::strlen(export_name));
}

void trail_append(const char* text) {
    if (text != nullptr) append_bounded(text, std::strlen(text));
}

void trail_connection(const IoClient* client) {
    append_bounded(kConnectionMark, sizeof(kConnectionMark) - 1);
    if (client != nullptr) {
        // conn_string is a fixed field; never read past it even if it lost its zero byte.
        const char* conn = client->conn_string;
        const void* end = std::memchr(conn, '\0', sizeof(client->conn_string));
        size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - conn)
                                       : sizeof(client->conn_string);
        append_bounded(conn, length);
    }
}

void trail_refuse() {
    append_bounded(kRefusal, sizeof(kRefusal) - 1);
}

void trail_bad_selector() {
    append_bounded(kBadSelector, sizeof(kBadSelector) - 1);
}
