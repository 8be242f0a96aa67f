// The error trail: a text per thread naming that thread's last DTC_* call, the connection it
// ran on and, when it refused its arguments, why; and the process's last trail, which a thread
// that has made no DTC_* call reads.
//
// The texts start as "none" and live as long as the process: each sits in a fixed buffer that
// holds every trail but an open's with a long connection string, and moves to a heap block
// when it must grow (a thread's block is freed when the thread ends, and its text goes back to
// the fixed buffer, so a host that calls in from its own static destructors still finds one).
// Growing a text can run out of memory; the trail then keeps as much of the new text as fits in
// the room it already holds and never keeps text from an earlier call behind a new name.
//
// A call writes its own thread's trail only; when its frame ends (TrailFrame) the trail is
// copied to the process's last trail, under a short lock. DTC_Get_Error hands each thread a copy
// of its own, so that it stays as it is until that thread asks again.
#include "dtc/error_trail.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "base/fair_lock.h"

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

// Makes room for `length` characters and the zero byte, keeping what the text holds. False
// when no memory is left; the text is then as it was.
bool make_room(Text& text, char* fixed, size_t length) {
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

// Replaces `to` with the text of `from`; without memory for it, as much as fits. Inlined: every
// call's publish makes one.
__attribute__((always_inline)) inline void copy_text(Text& to, char* fixed, const Text& from) {
    size_t length = from.length;
    if (length >= to.room && !make_room(to, fixed, length)) length = to.room - 1;
    std::memcpy(to.data, from.data, length);
    to.data[length] = '\0';
    to.length = length;
}

// The process's last trail, under last_lock.
SpinLock last_lock;
char last_fixed[kFixedRoom] = "none";
Text last = {last_fixed, kFixedRoom, 4};

// This thread's trail, whether it has made a DTC_* call, whether its trail changed since it
// was last copied to the process's; and the copy that DTC_Get_Error hands out. All
// zero-initialised: no constructor runs for a thread that never calls.
thread_local char t_fixed[kFixedRoom];
thread_local Text t_trail;
thread_local bool t_called;
thread_local bool t_changed;
thread_local char t_copy_fixed[kFixedRoom];
thread_local Text t_copy;

// Frees this thread's heap blocks when it ends; set up the first time a text grows.
struct HeapRelease {
    ~HeapRelease() {
        if (t_trail.data != t_fixed) std::free(t_trail.data);
        if (t_copy.data != t_copy_fixed) std::free(t_copy.data);
        t_trail = Text{t_fixed, kFixedRoom, 0};
        t_fixed[0] = '\0';
        t_copy = Text{t_copy_fixed, kFixedRoom, 0};
        t_copy_fixed[0] = '\0';
    }
};
thread_local HeapRelease t_release;

Text& own_trail() {
    if (t_trail.data == nullptr) t_trail = Text{t_fixed, kFixedRoom, 0};
    return t_trail;
}

Text& own_copy() {
    if (t_copy.data == nullptr) t_copy = Text{t_copy_fixed, kFixedRoom, 0};
    return t_copy;
}

// Appends `length` characters of `text` to this thread's trail; when it cannot grow, appends
// the part that fits in the room already held.
void append_bounded(const char* text, size_t length) {
    Text& trail = own_trail();
    if (length >= trail.room - trail.length) {
        (void)&t_release;  // a thread whose text may move to the heap frees it at its end
        if (!make_room(trail, t_fixed, trail.length + length)) {
            length = trail.room - 1 - trail.length;
        }
    }
    std::memcpy(trail.data + trail.length, text, length);
    trail.length += length;
    trail.data[trail.length] = '\0';
}

// Appends `first` and then `second` to this thread's trail, as two append_bounded calls do, with
// one look at the room when both fit.
void append_both(const char* first, size_t first_length, const char* second, size_t second_length) {
    Text& trail = own_trail();
    const size_t length = first_length + second_length;
    if (length >= trail.room - trail.length) {
        append_bounded(first, first_length);
        append_bounded(second, second_length);
        return;
    }
    char* end = trail.data + trail.length;
    std::memcpy(end, first, first_length);
    std::memcpy(end + first_length, second, second_length);
    trail.length += length;
    trail.data[trail.length] = '\0';
}

}  // namespace

const char* trail_text() {
    return t_called ? own_trail().data : "none";
}

const char* trail_copy_for_thread() {
    Text& copy = own_copy();
    (void)&t_release;
    if (t_called) {
        copy_text(copy, t_copy_fixed, own_trail());
    } else {
        const SpinHold hold(last_lock);
        copy_text(copy, t_copy_fixed, last);
    }
    return copy.data;
}

void trail_publish() {
    if (!t_changed) return;
    t_changed = false;
    const SpinHold hold(last_lock);
    copy_text(last, last_fixed, own_trail());
}

void trail_begin_text(const char* name, size_t length) {
    // A DTC_* call starts here: the failure reason of the call before it goes too.
    failure_clear();
    Text& trail = own_trail();
    t_called = true;
    t_changed = true;
    if (length < trail.room) {
        // The name fits the room held: no look at growing.
        if (length > 0) std::memcpy(trail.data, name, length);
        trail.data[length] = '\0';
        trail.length = length;
        return;
    }
    trail.length = 0;
    trail.data[0] = '\0';
    append_bounded(name, length);
}

void trail_append(const char* text) {
    if (text != nullptr) append_bounded(text, std::strlen(text));
}

namespace {

// The length of a client's connection string. conn_string is a fixed field; never read past it
// even if it lost its zero byte.
size_t connection_length(const IoClient* client) {
    const char* conn = client->conn_string;
    size_t length = client->conn_length;
    if (length == 0 || length >= sizeof(client->conn_string) || conn[length] != '\0') {
        const void* end = std::memchr(conn, '\0', sizeof(client->conn_string));
        length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - conn)
                                : sizeof(client->conn_string);
    }
    return length;
}

}  // namespace

void trail_connection(const IoClient* client) {
    if (client == nullptr) {
        append_bounded(kConnectionMark, sizeof(kConnectionMark) - 1);
    } else {
        append_both(kConnectionMark, sizeof(kConnectionMark) - 1, client->conn_string,
                    connection_length(client));
    }
}

void trail_begin_connection(const char* named, size_t length, const IoClient* client) {
    if (client == nullptr) {
        // The name alone, then the mark that the name text ends with.
        trail_begin_text(named, length >= 2 ? length - 2 : 0);
        trail_connection(nullptr);
        return;
    }
    failure_clear();
    Text& trail = own_trail();
    t_called = true;
    t_changed = true;
    const size_t conn_length = connection_length(client);
    if (length + conn_length < trail.room) {
        // Both fit the room held: no look at growing.
        std::memcpy(trail.data, named, length);
        std::memcpy(trail.data + length, client->conn_string, conn_length);
        trail.length = length + conn_length;
        trail.data[trail.length] = '\0';
        return;
    }
    trail.length = 0;
    trail.data[0] = '\0';
    append_both(named, length, client->conn_string, conn_length);
}

void trail_refuse() {
    append_bounded(kRefusal, sizeof(kRefusal) - 1);
}

void trail_bad_selector() {
    append_bounded(kBadSelector, sizeof(kBadSelector) - 1);
}
