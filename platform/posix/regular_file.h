// Opening the files that the library names, regular files only. Shared by the posix layer and
// the test double, which opens real files as well.
#pragma once

#include <cstdio>

#include "platform/platform.h"

namespace plat {
namespace posix {

// Opens `path` for reading with the stdio `mode` ("r" or "rb"). A backslash in the path is a
// directory separator. Anything but a regular file (a FIFO, a device, a directory, also behind
// a symbolic link) is refused without waiting for a writer: it is first looked at with stat(),
// then opened non-blocking and looked at again with fstat() on the descriptor, so that a file
// swapped in between is refused as well. `fault` receives why it failed, None on success.
FILE* open_regular_file(const char* path, const char* mode, OpenFault* fault);

}  // namespace posix
}  // namespace plat
