// The frame that every DTC_* export but DTC_Get_Error runs its steps in: refused from inside a
// progress callback; otherwise the error trail begins with the export's name and becomes the
// process's last trail when the export ends; an export on a connection holds the connection
// (and its probe link's lock) for the call, and its trail names the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/export_lock.h"
#include "corvidu_io.h"
#include "dtc/connection.h"
#include "dtc/error_trail.h"
#include "transport/connection_use.h"

// Why a call on a connection does not go on; the trail ends with the reason's text.
enum class Refusal {
    kNone,        // the call goes on
    kConnection,  // ":invalid connection parameter"
    kArguments,   // ":invalid function arguments"
};

// The usual checks: a live connection, or a live connection with a probe link. A check that
// answers true or false refuses with kConnection.
inline bool needs_connection(const IoClient* client) {
    return client != nullptr;
}
inline bool needs_link(const IoClient* client) {
    return connection_has_link(client);
}

// The trail of a refused call: the export's name (`length` characters of `name`) and the reason.
// Out of line: the accepted call's path stays short.
__attribute__((noinline, cold)) inline void trail_refused(const char* name, size_t length,
                                                          Refusal refusal) {
    trail_begin_text(name, length);
    if (refusal == Refusal::kConnection) {
        trail_refuse();
    } else {
        trail_bad_selector();
    }
}

// The frame of a DTC_* export that works on no connection: the trail is `name`, then body()
// and its result (void for DTC_IO_Close). DTC_ERR_REFUSED from inside a progress callback.
template <typename Body>
inline auto on_call(const char* name, Body body) -> decltype(body()) {
    using Result = decltype(body());
    if (refused_inside_callback()) {
        if constexpr (std::is_void_v<Result>) {
            return;
        } else {
            return DTC_ERR_REFUSED;
        }
    }
    const TrailFrame frame;
    trail_begin(name);
    return body();
}

// The frame of a DTC_* export on the connection that `handle` names. `named` is the export's
// name with "::" after it. check(client) (the client null when the handle names no live
// connection) says whether the call goes on, as a Refusal or as true or false: refused, the trail
// is the name and the reason and the export returns `refused`; accepted, the trail is the name,
// "::" and the connection string, and body(client) gives the result. DTC_ERR_REFUSED from inside a
// progress callback.
template <size_t N, typename Check, typename Body>
inline int32_t on_connection(const char (&named)[N], DTC_Handle handle, int32_t refused,
                             Check check, Body body) {
    static_assert(N > 3, "the export's name and \"::\"");
    if (refused_inside_callback()) return DTC_ERR_REFUSED;
    const TrailFrame frame;
    const ClientUse use(handle);
    if constexpr (std::is_same_v<decltype(check(use.client())), bool>) {
        if (!check(static_cast<const IoClient*>(use.client()))) {
            trail_refused(named, N - 3, Refusal::kConnection);
            return refused;
        }
    } else {
        const Refusal refusal = check(static_cast<const IoClient*>(use.client()));
        if (refusal != Refusal::kNone) {
            trail_refused(named, N - 3, refusal);
            return refused;
        }
    }
    IoClient* const client = use.client();
    trail_begin_on(named, client);
    return body(client);
}
