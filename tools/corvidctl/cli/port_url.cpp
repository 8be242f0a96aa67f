// --port URL through a port map of one line.
#include "cli/port_url.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "os/os.h"
#include "ui/tool_error.h"

namespace corvidctl {
namespace {

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

PortUrlMap::PortUrlMap(const std::string& url, uint32_t com) {
    if (!starts_with(url, "rfc2217://") && !starts_with(url, "socket://")) {
        throw ToolError(kExitUsage,
                        "--port takes rfc2217://HOST:PORT or socket://HOST:PORT, not " + url);
    }
    write("COM" + std::to_string(com) + " " + url + "\n");
}

PortUrlMap::PortUrlMap(const std::vector<std::pair<uint32_t, std::string>>& ports) {
    std::string text;
    for (const auto& [com, url] : ports) text += "COM" + std::to_string(com) + " " + url + "\n";
    write(text);
}

void PortUrlMap::write(const std::string& text) {
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
    for (int attempt = 0; attempt < 10 && path_.empty(); ++attempt) {
        const std::string candidate = (dir / ("corvidctl-port-" + local_time_stamp() + "-" +
                                              std::to_string(std::rand() % 1000000) + ".map"))
                                          .string();
        if (write_new_private_file(candidate, text.data(), text.size())) path_ = candidate;
    }
    if (path_.empty())
        throw ToolError(kExitUsage, "cannot write the port map of the network ports");
    set_environment("CORVIDU_IO_PORT_MAP", path_);
}

PortUrlMap::~PortUrlMap() {
    std::remove(path_.c_str());
}

}  // namespace corvidctl
