#pragma once
// Loopback ports that a test holds for as long as it needs them.
//
// A port picked by binding port 0 and closed again may be picked by the next
// test a moment later: a server started on it fails to bind, and a client that
// expects "nothing listens here" is answered by a stranger. A held_port keeps
// its socket bound, never listening, for its whole life:
// - nobody else is handed the port (a bind to port 0 skips it, and so does
//   the local port of an outgoing connection);
// - a connection to it is refused by the kernel;
// - a server of the test that sets SO_REUSEADDR before it binds (the API
//   server, the content server, nginx) may bind it and listen on it while it is
//   held, for a server that cannot bind port 0 and report the port it got.
//   Servers that can do that should: they need no held port.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vyro::testing {

class held_port {
public:
    // A port the system picks; throws when none can be had.
    held_port() : held_port(0)
    {
        if (!ok())
            throw std::runtime_error(std::string("no loopback port can be held: ") + std::strerror(errno));
    }
    // Exactly `port` (not 0), when nobody holds it: check ok().
    explicit held_port(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        socklen_t length = sizeof address;
        // Bound before SO_REUSEADDR is set, so that a port somebody else
        // holds is never shared; set afterwards, so that a server of the test
        // may bind it too.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            const int error = errno;
            ::close(m_fd);
            m_fd = -1;
            errno = error;
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    held_port(held_port&& other) noexcept : m_fd(other.m_fd), m_port(other.m_port)
    {
        other.m_fd = -1;
        other.m_port = 0;
    }
    held_port& operator=(held_port&& other) noexcept
    {
        if (this != &other) {
            release();
            m_fd = other.m_fd;
            m_port = other.m_port;
            other.m_fd = -1;
            other.m_port = 0;
        }
        return *this;
    }
    held_port(const held_port&) = delete;
    held_port& operator=(const held_port&) = delete;
    ~held_port() { release(); }

    bool ok() const { return m_fd >= 0; }
    // Makes the port busy: it listens from now on (and never accepts), so
    // that a server fails to bind it and a client's connection waits in its
    // backlog. False when not held or when listen fails.
    bool listen() { return m_fd >= 0 && ::listen(m_fd, 1) == 0; }
    // 0 when not held.
    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>".
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_port = 0;
    }

    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// Two held ports p and p + 1, for a server given a range of two; throws when
// no such pair can be had.
struct held_pair {
    held_port first;
    held_port second;
};
inline held_pair held_consecutive_ports()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        held_port first;
        if (first.port() == 65535)
            continue;
        held_port second(static_cast<std::uint16_t>(first.port() + 1));
        if (second.ok())
            return {std::move(first), std::move(second)};
    }
    throw std::runtime_error("no two consecutive loopback ports can be held");
}

// A port nothing listens on, for a client that must be refused; hold it for
// the test's life.
inline held_port refused_port() { return held_port(); }

}  // namespace vyro::testing
