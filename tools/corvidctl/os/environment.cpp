// What the system services of both systems read from the environment alike.
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "os/os.h"

namespace corvidctl {

int columns_from_environment() {
    constexpr int kDefault = 80;
    if (const char* env = std::getenv("COLUMNS")) {
        std::string_view text(env);
        int columns = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), columns);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size() && columns > 0) {
            return columns;
        }
    }
    return kDefault;
}

}  // namespace corvidctl
