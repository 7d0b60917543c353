#pragma once

// The socket work the test clients share: a non-blocking TCP connection to 127.0.0.1 and a send
// that waits out a full socket buffer.

#include <string_view>

namespace pimlet::test {

// A connected, non-blocking socket to 127.0.0.1:port, or -1. `no_delay` turns Nagle off, for
// clients whose small frames must leave at once.
int connect_loopback(int port, bool no_delay);

// Sends every byte, waiting (up to 10 s at a time) while the socket buffer is full; false on an
// error or a stall.
bool send_all(int fd, std::string_view bytes);

}  // namespace pimlet::test
