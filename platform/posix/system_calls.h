// What the files of the posix layer share from its system calls.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace plat {
namespace posix {

// Milliseconds of the monotonic clock.
uint64_t monotonic_ms();
// Sets the calling thread's last error, as GetLastError gives it.
void set_last_error(DWORD error);

}  // namespace posix
}  // namespace plat
