// Opening the files that the library names, regular files only. Shared by the posix layer and
// the test double, which opens real files as well.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace plat {

// The link capture's file on Linux and in the test double: its descriptor.
struct CaptureFile {
    int fd;
};

namespace posix {

// Opens `path` for reading with the stdio `mode` ("r" or "rb"). A backslash in the path is a
// directory separator. Anything but a regular file (a FIFO, a device, a directory, also behind
// a symbolic link) is refused without waiting for a writer: it is first looked at with stat(),
// then opened non-blocking and looked at again with fstat() on the descriptor, so that a file
// swapped in between is refused as well. `fault` receives why it failed, None on success.
FILE* open_regular_file(const char* path, const char* mode, OpenFault* fault);

// The link capture's file: makes `path` (a backslash a separator, as above), or empties the
// regular file there, for writing, and gives its descriptor, or -1. Never waits: the open is
// non-blocking, so that a FIFO with no reader or a device is refused (NotRegular) at once, as is
// anything that fstat() does not show as a regular file; only a regular file is emptied.
// `created` says whether the file is new. `fault` receives why it failed, None on success.
int create_regular_file(const char* path, bool* created, OpenFault* fault);
// Writes `count` bytes at `offset`, going on after a partial write; `done` the bytes written.
// False when not all were written (a full disk, a write error).
bool write_at(int fd, uint64_t offset, const void* data, uint32_t count, uint32_t* done);
// The path with its backslashes turned into separators, for remove() and the like.
std::string local_path(const char* path);

}  // namespace posix
}  // namespace plat
