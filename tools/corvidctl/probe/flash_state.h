// What a flash range holds after a long operation stopped, told from the progress it had
// reported and the library's reason: the words of the messages after a failure, a timeout or
// Ctrl-C.
#pragma once

#include <cstdint>
#include <string>

#include "corvidu_io.h"
#include "probe/call_watch.h"

namespace corvidctl {

// "0x00000000-0x00030000".
std::string flash_range(uint32_t start, uint64_t size);

// The state of the range [start, start + size) when the operation was cut short at `p`:
// "0x00000000-0x00030000 partly programmed; run it again".
std::string cut_short_state(uint32_t start, uint64_t size, const ProgressState& p);

// The state after the operation failed at `p` with the library's reason `f`: a failure before
// the first sector was erased ("refused before anything was erased: the flash is unchanged")
// is told apart from one that left the range erased or partly programmed.
std::string failed_state(uint32_t start, uint64_t size, const ProgressState& p,
                         const CVIO_Failure& f);

}  // namespace corvidctl
