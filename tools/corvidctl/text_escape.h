// Text that comes from a probe, a device or a file, made safe to show on a terminal: control
// characters (C0, DEL and the C1 range) are shown escaped, so that a product string or a
// firmware version cannot clear the screen, move the cursor or set the window title.
#pragma once

#include <string>

namespace corvidctl {

// "\x1b[2J" comes out as "\\x1b[2J", a tab as "\\t", a backslash as "\\\\"; UTF-8 letters
// stay as they are.
std::string escape_text(const std::string& text);

}  // namespace corvidctl
