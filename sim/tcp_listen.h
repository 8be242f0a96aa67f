// corvid-sim on a raw TCP socket: the listening socket, one host at a time.
#pragma once

#include <string>

namespace corvid_sim_tcp {

// Listens on "HOST:PORT" (PORT 0: a free port); the descriptor, or -1 with *error. *bound says
// where it listens ("127.0.0.1:40123").
int listen_on(const std::string& host_port, std::string* bound, std::string* error);

// The next host, waited for until *stop is set (then -1). TCP_NODELAY set, non-blocking.
int accept_host(int listener, volatile int* stop);

// A host that comes while another is served is told so and closed.
void refuse_waiting(int listener);

}  // namespace corvid_sim_tcp
