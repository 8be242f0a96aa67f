// The error trail: a text per thread naming that thread's last DTC_* call, the connection it
// ran on and, when it refused its arguments, why; and the process's last trail, which a thread
// that has made no DTC_* call reads.
//
// The texts start as "none" and live as long as the process: each sits in a fixed buffer that
// holds every trail but an open's with a long connection string, and moves to a heap block
// when it must grow (a thread's blocks are freed when the thread ends, and its texts go back to
// the fixed buffers, so a host that calls in from its own static destructors still finds one).
// Growing a text can run out of memory; the trail then keeps as much of the new text as fits in
// the room it already holds and never keeps text from an earlier call behind a new name.
//
// A call writes its own thread's trail only. Each thread has two texts that take turns: the
// thread writes one while the other shows the trail of its last finished call. When a call's
// frame ends (TrailFrame) the text it wrote becomes the shown one, and the thread becomes the
// one whose shown text is the process's last trail; no text is copied for that. A thread that
// reads the process's last trail copies the shown text of that thread under the thread's short
// lock, which a call takes only to change which text is shown. When the thread ends, its shown
// text is copied to the process's own, which is read from then on. DTC_Get_Error hands each
// thread a copy of its own trail, so that it stays as it is until that thread asks again.
#include "dtc/error_trail.h"

#include <atomic>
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

// Replaces `to` with the text of `from`; without memory for it, as much as fits.
void copy_text(Text& to, char* fixed, const Text& from) {
    size_t length = from.length;
    if (length >= to.room && !make_room(to, fixed, length)) length = to.room - 1;
    std::memcpy(to.data, from.data, length);
    to.data[length] = '\0';
    to.length = length;
}

// One thread's trail: two texts taking turns, texts[own] the trail as it stands and
// texts[shown] that of the thread's last finished call, which other threads may copy. Only the
// thread itself writes here; `shown` changes, and another thread copies texts[shown], only
// under `lock`. Constant-initialised: nothing runs for a thread that never calls.
struct ThreadTrail {
    SpinLock lock;
    Text texts[2] = {};
    char fixed[2][kFixedRoom] = {};
    unsigned own = 0;
    unsigned shown = 0;
    bool called = false;   // it has made a DTC_* call
    bool changed = false;  // texts[own] was written since the last call's frame ended
    bool ended = false;    // the thread's end has come: its calls copy their trail out
};

thread_local ThreadTrail t_self;
// The copy that DTC_Get_Error hands out. Zero-initialised.
thread_local char t_copy_fixed[kFixedRoom];
thread_local Text t_copy;

// The process's last trail: the shown text of last_thread, or, when that is null (before any
// call's frame ended, or after the thread ended), `last`. Both change under last_lock; the
// thread that last_thread names may look at it without the lock to see that it is itself.
SpinLock last_lock;
std::atomic<ThreadTrail*> last_thread{nullptr};
char last_fixed[kFixedRoom] = "none";
Text last = {last_fixed, kFixedRoom, 4};

Text& text_at(ThreadTrail& self, unsigned which) {
    Text& text = self.texts[which];
    if (text.data == nullptr) text = Text{self.fixed[which], kFixedRoom, 0};
    return text;
}

// When the thread ends: hands its shown trail over to the process's own when it is the last,
// then frees its heap blocks. Set up the first time a text grows or the thread's trail becomes
// the process's last.
struct ThreadEnd {
    ~ThreadEnd() {
        ThreadTrail& self = t_self;
        {
            const SpinHold hold(last_lock);
            if (last_thread.load(std::memory_order_relaxed) == &self) {
                copy_text(last, last_fixed, text_at(self, self.shown));
                last_thread.store(nullptr, std::memory_order_relaxed);
            }
        }
        self.ended = true;
        for (unsigned which = 0; which < 2; ++which) {
            Text& text = text_at(self, which);
            if (text.data != self.fixed[which]) std::free(text.data);
            text = Text{self.fixed[which], kFixedRoom, 0};
            self.fixed[which][0] = '\0';
        }
        if (t_copy.data != nullptr && t_copy.data != t_copy_fixed) std::free(t_copy.data);
        t_copy = Text{t_copy_fixed, kFixedRoom, 0};
        t_copy_fixed[0] = '\0';
    }
};
thread_local ThreadEnd t_end;

// The text that a new call's trail replaces: never the shown one.
Text& fresh_text(ThreadTrail& self) {
    if (self.own == self.shown) self.own ^= 1u;
    return text_at(self, self.own);
}

// The text that a piece is appended to: the trail as it stands, moved off the shown text first
// when no call began since the last frame ended.
Text& text_to_extend(ThreadTrail& self) {
    if (self.own == self.shown) {
        const unsigned other = self.own ^ 1u;
        copy_text(text_at(self, other), self.fixed[other], text_at(self, self.own));
        self.own = other;
    }
    return text_at(self, self.own);
}

// Appends `length` characters of `text` to the thread's trail `trail`; when it cannot grow,
// appends the part that fits in the room already held.
void append_bounded(ThreadTrail& self, Text& trail, const char* text, size_t length) {
    if (length >= trail.room - trail.length) {
        (void)&t_end;  // a thread whose text may move to the heap frees it at its end
        if (!make_room(trail, self.fixed[self.own], trail.length + length)) {
            length = trail.room - 1 - trail.length;
        }
    }
    std::memcpy(trail.data + trail.length, text, length);
    trail.length += length;
    trail.data[trail.length] = '\0';
}

// Appends `first` and then `second`, as two append_bounded calls do, with one look at the room
// when both fit.
void append_both(ThreadTrail& self, Text& trail, const char* first, size_t first_length,
                 const char* second, size_t second_length) {
    const size_t length = first_length + second_length;
    if (length >= trail.room - trail.length) {
        append_bounded(self, trail, first, first_length);
        append_bounded(self, trail, second, second_length);
        return;
    }
    char* end = trail.data + trail.length;
    std::memcpy(end, first, first_length);
    std::memcpy(end + first_length, second, second_length);
    trail.length += length;
    trail.data[trail.length] = '\0';
}

void append_piece(const char* text, size_t length) {
    ThreadTrail& self = t_self;
    append_bounded(self, text_to_extend(self), text, length);
}

// Starts a call's trail: the failure reason of the call before it goes too.
Text& begin_call(ThreadTrail& self) {
    failure_clear();
    self.called = true;
    self.changed = true;
    return fresh_text(self);
}

// The thread's trail becomes the process's last (its shown text is read from now on).
__attribute__((noinline)) void become_last(ThreadTrail& self) {
    (void)&t_end;  // the thread's end hands its trail over
    const SpinHold hold(last_lock);
    last_thread.store(&self, std::memory_order_relaxed);
}

// After the thread's end: its trail is copied to the process's own, which is read from then on.
__attribute__((noinline)) void publish_copy(ThreadTrail& self) {
    const SpinHold hold(last_lock);
    copy_text(last, last_fixed, text_at(self, self.own));
    last_thread.store(nullptr, std::memory_order_relaxed);
}

}  // namespace

const char* trail_text() {
    ThreadTrail& self = t_self;
    return self.called ? text_at(self, self.own).data : "none";
}

const char* trail_copy_for_thread() {
    ThreadTrail& self = t_self;
    if (t_copy.data == nullptr) t_copy = Text{t_copy_fixed, kFixedRoom, 0};
    (void)&t_end;
    if (self.called) {
        copy_text(t_copy, t_copy_fixed, text_at(self, self.own));
        return t_copy.data;
    }
    const SpinHold hold(last_lock);
    ThreadTrail* owner = last_thread.load(std::memory_order_relaxed);
    if (owner != nullptr) {
        const SpinHold shown(owner->lock);
        copy_text(t_copy, t_copy_fixed, owner->texts[owner->shown]);
    } else {
        copy_text(t_copy, t_copy_fixed, last);
    }
    return t_copy.data;
}

void trail_publish() {
    ThreadTrail& self = t_self;
    if (!self.changed) return;
    self.changed = false;
    if (self.ended) {
        publish_copy(self);
        return;
    }
    {
        const SpinHold hold(self.lock);
        self.shown = self.own;
    }
    if (last_thread.load(std::memory_order_relaxed) != &self) become_last(self);
}

void trail_begin_text(const char* name, size_t length) {
    ThreadTrail& self = t_self;
    Text& trail = begin_call(self);
    if (length < trail.room) {
        // The name fits the room held: no look at growing.
        if (length > 0) std::memcpy(trail.data, name, length);
        trail.data[length] = '\0';
        trail.length = length;
        return;
    }
    trail.length = 0;
    trail.data[0] = '\0';
    append_bounded(self, trail, name, length);
}

void trail_append(const char* text) {
    if (text != nullptr) append_piece(text, std::strlen(text));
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
    ThreadTrail& self = t_self;
    Text& trail = text_to_extend(self);
    if (client == nullptr) {
        append_bounded(self, trail, kConnectionMark, sizeof(kConnectionMark) - 1);
    } else {
        append_both(self, trail, kConnectionMark, sizeof(kConnectionMark) - 1, client->conn_string,
                    connection_length(client));
    }
}

namespace {

// trail_begin_connection's other cases: no connection, or a text longer than the room held.
__attribute__((noinline)) void begin_name_alone(const char* named, size_t length) {
    // The name alone, then the mark that the name text ends with.
    trail_begin_text(named, length >= 2 ? length - 2 : 0);
    trail_connection(nullptr);
}

__attribute__((noinline)) void begin_long(ThreadTrail& self, Text& trail, const char* named,
                                          size_t length, const IoClient* client) {
    trail.length = 0;
    trail.data[0] = '\0';
    append_both(self, trail, named, length, client->conn_string, connection_length(client));
}

}  // namespace

void trail_begin_connection(const char* named, size_t length, const IoClient* client) {
    if (client == nullptr) {
        begin_name_alone(named, length);
        return;
    }
    ThreadTrail& self = t_self;
    Text& trail = begin_call(self);
    constexpr size_t kField = sizeof(client->conn_string);
    if (length + kField >= trail.room) {
        begin_long(self, trail, named, length, client);
        return;
    }
    // The whole connection-string field is copied (a fixed size, so no call), and the text
    // ends where the string does.
    const size_t conn_length = connection_length(client);
    std::memcpy(trail.data, named, length);
    std::memcpy(trail.data + length, client->conn_string, kField);
    trail.length = length + conn_length;
    trail.data[trail.length] = '\0';
}

void trail_refuse() {
    append_piece(kRefusal, sizeof(kRefusal) - 1);
}

void trail_bad_selector() {
    append_piece(kBadSelector, sizeof(kBadSelector) - 1);
}
