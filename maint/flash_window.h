// Flash requests in flight: the runs of flash requests of a firmware update and an application
// store (the erases and programs, a store's verifies), sent up to the link's flash window ahead
// of their replies. With a window of 1 each run is the one-at-a-time exchange it always was.
#pragma once

#include <cstdint>

#include "link/probe_link.h"
#include "maint/cancelled.h"
#include "maint/progress.h"

// The sectors covering `state->size` bytes from `state->address` erased, then `image`
// programmed over them in 256-byte chunks (the size a multiple of 256), reporting each sector
// and chunk once its reply has come, and counting them into *state. 0 when every reply said
// done; -1 at the first failure, or at a cancel (the record then says what *state holds), with
// no further request sent.
int32_t flash_erase_and_program(ProbeLink* link, const uint8_t* image, FlashState* state,
                                Progress progress);

// One CMD_VERIFY_FLASH per 4096-byte stretch of the state's range (the last one possibly
// shorter), against the byte sums of `image`; each reported once its reply came and counted as
// verified.
int32_t flash_verify_stretches(ProbeLink* link, const uint8_t* image, FlashState* state,
                               Progress progress);
