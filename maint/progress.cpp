// The progress hook of the long maintenance operations. Unset unless a tool sets it.
#include "maint/progress.h"

namespace {

ProgressHook progress_hook = nullptr;
void* progress_context = nullptr;

}  // namespace

void set_progress_hook(ProgressHook hook, void* context) {
    progress_hook = hook;
    progress_context = context;
}

void report_progress(ProgressPhase phase, uint32_t done, uint32_t total) {
    if (progress_hook != nullptr) progress_hook(progress_context, phase, done, total);
}
