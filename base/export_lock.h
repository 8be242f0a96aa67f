// One call at a time: the library-wide lock that every export holds for its whole run.
//
// The library keeps process-wide state (the error trail, the InstanceTable, the command and
// transfer buffers, each link's frame buffer), so two calls must never run inside it at once,
// whatever connection or link they concern. Every export constructs an ExportGuard first; an
// export that calls another export takes the lock again on the same thread (it is recursive).
// The one place that lets it go is the waiting mode of a readiness poll, between its polls.
#pragma once

#include <cstdint>

struct IoClient;

class ExportGuard {
public:
    ExportGuard() noexcept;
    ~ExportGuard();
    ExportGuard(const ExportGuard&) = delete;
    ExportGuard& operator=(const ExportGuard&) = delete;
};

// Sleeps `ms` milliseconds with the lock let go entirely, so that other threads' calls run
// meanwhile, and takes it back as deep as it was held. False when a call closed `client`
// during the sleep: the caller must not touch the client again. Called without the lock held
// (a test that drives the transport directly), it simply sleeps.
bool sleep_unlocked(const IoClient* client, uint32_t ms);

// Ends every wait of sleep_unlocked on `client`. The close of a connection calls it, under the
// lock, before it frees the client.
void end_waits_on(const IoClient* client);
