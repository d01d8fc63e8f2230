// Loopback ports and sockets for tests.
#pragma once

#include <cstdint>
#include <string>

namespace morvane::testing {

// A TCP port on 127.0.0.1 that is free and that no other caller of this
// function, in any process, gets while this process lives.
uint16_t free_port();

// A blocking socket connected to 127.0.0.1:port with a 10 s receive bound,
// or -1 when nothing listens there.
int connect_to(uint16_t port);

// Sends every byte it can; a peer that closed early is not an error.
void send_all(int fd, const std::string& data);

}  // namespace morvane::testing
