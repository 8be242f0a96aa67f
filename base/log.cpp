// Logging of the driver interface: each line has a level (1 errors, 2 entry lines, 3 details)
// and goes to the debugger output when the connection's verbose level reaches it. Lines with
// values are formatted into the connection's log_text, never past its size.
#include "base/log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

void log_emit(const char* text) {
    plat::OutputDebugStringA(text);
}

void log_client(IoClient* client, uint32_t level, const char* format, ...) {
    if (client == nullptr || format == nullptr || client->verbose < level) return;
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(client->log_text, sizeof(client->log_text), format, args);
    va_end(args);
    if (written < 0) client->log_text[0] = '\0';
    plat::OutputDebugStringA(client->log_text);
}

uint64_t log_handle_value(const void* handle) {
    // Through the signed pointer-sized integer: a 32-bit address keeps its top bit in the
    // upper half, as the 64-bit print of a handle on Windows shows it.
    const intptr_t address = reinterpret_cast<intptr_t>(handle);
    return static_cast<uint64_t>(static_cast<int64_t>(address));
}
