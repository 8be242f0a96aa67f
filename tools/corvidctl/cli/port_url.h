// --port URL: a network port (rfc2217://HOST:PORT or socket://HOST:PORT) for one command. The
// library opens a network port for a COM number that its port map names; this writes a map of
// one line for the command's COM number to a file of its own, names it in CORVIDU_IO_PORT_MAP
// for this process, and removes it at the end.
#pragma once

#include <cstdint>
#include <string>

namespace corvidctl {

class PortUrlMap {
public:
    // Throws ToolError (kExitUsage) for a URL of another scheme, or when the file cannot be
    // written.
    PortUrlMap(const std::string& url, uint32_t com);
    ~PortUrlMap();
    PortUrlMap(const PortUrlMap&) = delete;
    PortUrlMap& operator=(const PortUrlMap&) = delete;

private:
    std::string path_;
};

}  // namespace corvidctl
