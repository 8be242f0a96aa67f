// Text that comes from a probe, a device or a file, made safe to show on a terminal: control
// characters (C0, DEL and the C1 range) and bytes that are no UTF-8 are shown escaped, so that a
// product string or a firmware version cannot clear the screen, move the cursor or set the window
// title.
#pragma once

#include <string>

namespace corvidctl {

// "\x1b[2J" comes out as "\\x1b[2J", a tab as "\\t", a backslash as "\\\\", a C1 control in
// UTF-8 ("\xc2\x9b") as "\\u009b"; each byte that is not part of well-formed UTF-8 (a lone
// 0x9b among them) as "\\x9b". UTF-8 letters stay as they are.
std::string escape_text(const std::string& text);

}  // namespace corvidctl
