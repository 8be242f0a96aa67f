// --port URL: a network port (rfc2217://HOST:PORT or socket://HOST:PORT) for one command. The
// library opens a network port for a COM number that its port map names; this writes a map of
// one line for the command's COM number to a file of its own, names it in CORVIDU_IO_PORT_MAP
// for this process, and removes it at the end. The network ports of a fleet manifest get a map
// of several lines the same way.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvidctl {

class PortUrlMap {
public:
    // Throws ToolError (kExitUsage) for a URL of another scheme, or when the file cannot be
    // written.
    PortUrlMap(const std::string& url, uint32_t com);
    // One line per COM number and URL.
    explicit PortUrlMap(const std::vector<std::pair<uint32_t, std::string>>& ports);
    ~PortUrlMap();
    PortUrlMap(const PortUrlMap&) = delete;
    PortUrlMap& operator=(const PortUrlMap&) = delete;

private:
    void write(const std::string& text);
    std::string path_;
};

}  // namespace corvidctl
