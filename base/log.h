// Logging of the driver interface: lines go to the debugger output when the connection's
// verbose level is at least the line's level.
#pragma once

#include <cstdint>

#include "base/records.h"

constexpr uint32_t kLogError = 1;   // "ERR:" and "CMD_ERR:" lines
constexpr uint32_t kLogEntry = 2;   // "CMD:" lines
constexpr uint32_t kLogDetail = 3;  // "MSG:" and "IO :" lines

// Writes a fixed line when `verbose` >= `level`.
void log_emit(const char* text);  // hands a line to the debug output

inline void log_line(uint32_t verbose, uint32_t level, const char* text) {
    if (text != nullptr && verbose >= level) log_emit(text);
}

// Formats into the client's log_text (bounded by its size) and writes it when the client's
// verbose >= level. The format codes are those of the C library printf; callers that print a
// handle use log_handle_hex to get the 64-bit lower-case form.
void log_client(IoClient* client, uint32_t level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Whether a line of `level` goes out for `client`: a check cheaper than a call that formats
// nothing, for the lines of the calls that run for every chunk.
inline bool log_wanted(const IoClient* client, uint32_t level) {
    return client != nullptr && client->verbose >= level;
}

// A handle as a 64-bit number: a 32-bit address widened with its top bit repeated.
uint64_t log_handle_value(const void* handle);
