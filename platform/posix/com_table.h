// The COM numbers of the probes found on USB, kept in a small table on disk so that a number,
// once given, stays with its probe and never moves to another.
#pragma once

#include <string>
#include <vector>

namespace plat {
namespace posix {

// The table: CORVIDU_IO_COM_TABLE when set; else the system-wide /var/lib/corvidu_io/
// com-numbers when that folder exists and this user may write in it; else the user's
// $XDG_STATE_HOME/corvidu_io/com-numbers ($HOME/.local/state without XDG_STATE_HOME), over the
// system-wide table as `base` when that exists but is this user's to read only: its numbers
// come first, and the user's table records the numbers given beyond them. An empty path
// where there is none.
struct ComTable {
    std::string path;
    bool writable;
    std::string base;  // a table read beneath `path`, never written; empty for none
};
ComTable com_table();

// COM numbers for the keys of the ttys attached now (see com_key), in their order, through
// com_table(): the number the table holds for a key; a key new to the table takes its hash
// into 1..255, or the next number after it that the table holds for no key, and the table
// records it. Once all 255 are held, a new key takes over the number of a key that is not
// attached now. 0 for a key left without a number (a key given twice, or more than 255
// attached), which is reported in the debug output, as is a number that could not be recorded.
// A key new to the table is numbered in key order, so that the outcome does not depend on the
// order that sysfs lists the ttys in.
std::vector<unsigned> com_numbers(const std::vector<std::string>& keys);
std::vector<unsigned> com_numbers_in(const ComTable& table, const std::vector<std::string>& keys);

}  // namespace posix
}  // namespace plat
