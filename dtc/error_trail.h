// The process-wide text of the last DTC_* call.
#pragma once

#include "base/records.h"

// The trail as it stands: "none" from load; replaced by every export but DTC_Get_Error. Its
// storage is never freed.
const char* trail_text();

// What DTC_Get_Error hands out: the trail copied into the calling thread's own buffer, which
// only that thread's next DTC_Get_Error rewrites. Called under the library-wide lock.
const char* trail_copy_for_thread();

// The frame that every DTC_* export runs around its work.
void trail_begin(const char* export_name);      // replace the trail with the export's name
void trail_append(const char* text);            // append a piece ("::", a connection string)
void trail_connection(const IoClient* client);  // append "::" and the client's conn_string
void trail_refuse();                            // append ":invalid connection parameter"
void trail_bad_selector();                      // append ":invalid function arguments"
