// Why the last library call failed, as the library tells it (CVIO_GetLastFailure), in the
// words and the JSON of corvidctl's messages.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "corvidu_io.h"

namespace corvidctl {

// The reason recorded on the calling thread. Call it right after the failed call, on the
// thread that made it.
CVIO_Failure last_failure();

bool has_reason(const CVIO_Failure& f);
// "no_such_port", "access_denied", ... ("none" for CVIO_REASON_NONE).
const char* reason_name(int32_t reason);
// The library's sentence, or empty.
std::string reason_text(const CVIO_Failure& f);
// The reason as a JSON object (null when none is recorded).
nlohmann::json reason_json(const CVIO_Failure& f);
// "the call's name returned rc" followed by ": the reason" when one is known.
std::string call_failed(const char* call, int32_t rc, const CVIO_Failure& f);

}  // namespace corvidctl
