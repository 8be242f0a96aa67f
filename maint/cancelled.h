// What an operation that a cancel stopped leaves in the probe, said in its failure record
// (CVIO_REASON_CANCELLED). Each returns -1, the operation's failure result.
#pragma once

#include <cstdint>

#include "link/probe_link.h"

// A flash operation (firmware update, application store) stopped before its next request:
// `erased` bytes erased from `address` (whole sectors), `written` bytes of its `size` programmed
// from there, `verified` of them confirmed by their byte sums.
struct FlashState {
    uint32_t address;
    uint32_t size;
    uint32_t erased;
    uint32_t written;
    uint32_t verified;
};
int32_t flash_cancelled(ProbeLink* link, const FlashState& state);

// The configuration sector's rewrite, stopped before its erase (the sector holds what it held)
// or after it was written back whole (it holds the new sector, not read back).
enum class SectorPoint { BeforeErase, WrittenBack };
int32_t sector_cancelled(ProbeLink* link, SectorPoint point);

// A download stopped before its next request: `written` of its `length` bytes written to memory
// from `load_address`, the application not started.
int32_t download_cancelled(ProbeLink* link, uint32_t load_address, uint32_t written,
                           uint32_t length);
