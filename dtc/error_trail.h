// The error trail: the text of each thread's last DTC_* call, and the process's last one.
#pragma once

#include <cstddef>
#include <cstring>

#include "base/records.h"

// This thread's trail as it stands: "none" until the thread's first DTC_* call; replaced by
// every export but DTC_Get_Error.
const char* trail_text();

// What DTC_Get_Error hands out: this thread's trail, or the process's last trail when this
// thread has made no DTC_* call, copied into the calling thread's own buffer, which only that
// thread's next DTC_Get_Error rewrites.
const char* trail_copy_for_thread();

// Makes this thread's trail the process's last trail, when it changed since the last time.
void trail_publish();

// The frame of a DTC_* export: its trail becomes the process's last trail when it ends.
class TrailFrame {
public:
    TrailFrame() = default;
    ~TrailFrame() { trail_publish(); }
    TrailFrame(const TrailFrame&) = delete;
    TrailFrame& operator=(const TrailFrame&) = delete;
};

// The frame that every DTC_* export runs around its work.
void trail_begin_text(const char* name, size_t length);
inline void trail_begin(const char* export_name) {  // replace the trail with the export's name
    trail_begin_text(export_name, export_name != nullptr ? std::strlen(export_name) : 0);
}
// trail_begin and trail_connection in one: `named` is the export's name with "::" after it.
void trail_begin_connection(const char* named, size_t length, const IoClient* client);
template <size_t N>
inline void trail_begin_on(const char (&named)[N], const IoClient* client) {
    trail_begin_connection(named, N - 1, client);
}
void trail_append(const char* text);            // append a piece ("::", a connection string)
void trail_connection(const IoClient* client);  // append "::" and the client's conn_string
void trail_refuse();                            // append ":invalid connection parameter"
void trail_bad_selector();                      // append ":invalid function arguments"
