// The handles that the posix layer has handed out: open COM ports and device sets. A handle is
// the address of its record; a call with a handle that is not (or no longer) registered as the
// kind it needs fails instead of touching memory.
#pragma once

namespace plat {
namespace posix {

enum class HandleKind { Port };

void add_handle(void* record, HandleKind kind);
// False when `record` was not registered as `kind`.
bool remove_handle(void* record, HandleKind kind);
// `handle` when it is registered as `kind`, else null.
void* registered(const void* handle, HandleKind kind);

}  // namespace posix
}  // namespace plat
