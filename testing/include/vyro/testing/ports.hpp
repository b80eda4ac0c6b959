#pragma once
// Loopback ports for tests: one nobody listens on right now (a server
// started on it a moment later may lose it to another program; a test that
// needs it bound retries with another), and the address of such a port, for
// a client that must find nothing listening there.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vyro::testing {

// A port on 127.0.0.1 that was free when asked; 0 when none could be had.
inline std::uint16_t free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// "http://127.0.0.1:<a free port>": a connection there is refused.
inline std::string refused_url() { return "http://127.0.0.1:" + std::to_string(free_loopback_port()); }

}  // namespace vyro::testing
