// Ctrl-C while corvidctl works on probes. The first Ctrl-C (SIGINT or SIGTERM; Ctrl-C or
// Ctrl-Break on Windows) asks every long operation running on an open link or connection to
// stop at its next request boundary (CVIO_CancelOperation, CVIO_CancelConnectionOperation): the
// library's call then returns cancelled, its failure record saying what the probe holds, and
// no further call begins, so that each probe's line can say what its flash holds and the
// command ends with exit 130. A second Ctrl-C ends the process at once, in the middle of a
// request if need be.
//
// The handler only counts and asks the library (both safe in a signal handler). A cancel is not
// kept for a call that has not yet begun, so the thread that watches a call asks again while
// the call runs (cancel_running_operations).
#pragma once

#include "corvidu_io.h"
#include "os/os.h"

namespace corvidctl {

// While one lives, Ctrl-C is counted and cancels as above instead of ending the process. They
// nest; the count is the process's own and is never reset.
class InterruptWatch {
public:
    InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    InterruptCatch catch_;
};

// How many Ctrl-C came so far.
int interrupts();

// Asks the operations running on every open link and connection to stop. Safe anywhere.
void cancel_running_operations();

// The links and connections that a Ctrl-C cancels on: each from its open until just before its
// close. A full board (more than a rack's worth) leaves the link out.
void note_open(ZQ_Link link);
void note_closing(ZQ_Link link);
void note_open(DTC_Handle handle);
void note_closing(DTC_Handle handle);

}  // namespace corvidctl
