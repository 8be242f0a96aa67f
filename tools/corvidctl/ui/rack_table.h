// The table that sums up a command on several probes: PORT, SERIAL, RESULT and DETAIL, one row
// per probe. Within a width the DETAIL column is wrapped at spaces, its further lines under its
// first (a word longer than the room is cut into pieces), so that no line is longer than the
// width; with no width each row is one line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace corvidctl {

struct TableRow {
    std::string port, serial, result, detail;
};

// The header and the rows, each line without its line ending. `width` 0: no limit.
std::vector<std::string> rack_table(const std::vector<TableRow>& rows, size_t width);

}  // namespace corvidctl
