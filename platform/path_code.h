// How the bytes of a path name its characters: in the ANSI code page (the driver interface's and
// the probe link's paths, as their callers expect) or in UTF-8 (the extensions' paths). On
// Windows a UTF-8 path is opened through the wide-character calls, so that any file name can
// be reached; a path that is not valid UTF-8 opens nothing. Elsewhere a path is bytes either
// way.
#pragma once

namespace plat {

enum class PathCode { Ansi, Utf8 };

}  // namespace plat
