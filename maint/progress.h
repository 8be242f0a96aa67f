// Progress of the long maintenance operations (firmware update, application store, download).
// The exports leave the hook unset; the command-line tool sets it for its progress bars.
#pragma once

#include <cstdint>

enum class ProgressPhase { Erase, Program, Verify, Download, Done };

// `done` and `total` are bytes (or sectors for Erase) of the phase.
using ProgressHook = void (*)(void* context, ProgressPhase phase, uint32_t done, uint32_t total);

void set_progress_hook(ProgressHook hook, void* context);
void report_progress(ProgressPhase phase, uint32_t done, uint32_t total);
