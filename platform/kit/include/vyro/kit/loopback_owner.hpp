#pragma once
// Which local user holds the socket of a TCP connection on this machine.
//
// A loopback server charges what a client makes it hold to the client's
// user, and a loopback client must not trust a server another user started
// on the port it expects: both ask who holds the socket at the other end.
// The kernel is asked the whole question: the socket must exist, be held
// open by a process (a closed socket lingering in FIN_WAIT or TIME_WAIT has
// no owner, and the kernel names uid 0 for it), and be a connection, not a
// listener or a half-made one. The answer comes from sock_diag (an exact
// lookup by addresses and ports); where that is not to be had, from the
// kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6, at most
// 16 MB of each, loopback only: 127.0.0.1, ::1 and ::ffff:127.0.0.1).
//
// Threads: thread-safe (each call opens and closes its own socket).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vyro::kit {

// One end of a TCP connection: an IPv4 address in host byte order, or an
// IPv6 one (address6, in network byte order; `address` is then unused).
// A v4-mapped IPv6 address (::ffff:a.b.c.d) names the same connection as
// the IPv4 end a.b.c.d, whichever family the sockets at either end have:
// tcp_end_v6 makes it that IPv4 end.
struct tcp_end {
    tcp_end() = default;
    tcp_end(std::uint32_t address_v4, std::uint16_t port_number) : address(address_v4), port(port_number) {}

    std::uint32_t address = 0x7f000001u;
    std::uint16_t port = 0;
    std::optional<std::array<std::uint8_t, 16>> address6;
};

// The end at an IPv6 address (network byte order); v4-mapped: IPv4.
tcp_end tcp_end_v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port);

// The uid holding the socket whose local end is `local` and whose remote
// end is `remote` (IPv4, IPv6 or v4-mapped: a client's AF_INET6 socket
// connected to ::ffff:127.0.0.1 is found from the server's IPv4 ends); empty
// when there is no such socket, when its process has let it go, or when the
// kernel cannot be asked (the tables answer for loopback ends only).
std::optional<std::uint32_t> tcp_socket_owner(tcp_end local, tcp_end remote);

// The same question put to the kernel's tables alone (what tcp_socket_owner
// falls back on): both ends 127.0.0.1 (in either table) or both ::1.
std::optional<std::uint32_t> tcp_socket_owner_from_tables(tcp_end local, tcp_end remote);

// Which loopback address a table's line must name at both ends: 127.0.0.1
// (in /proc/net/tcp, or v4-mapped in /proc/net/tcp6) or ::1.
enum class loopback_address { ipv4, ipv6 };

// The same question put to `table`, the text of /proc/net/tcp or
// /proc/net/tcp6: the line whose local and remote fields name `address`
// with these ports, in a state of a connection its process holds, with an
// inode (a socket some process has open); empty when no line matches or the
// line does not parse.
std::optional<std::uint32_t> tcp_socket_owner_in_table(const std::string& table, std::uint16_t local_port,
                                                       std::uint16_t remote_port,
                                                       loopback_address address = loopback_address::ipv4);

}  // namespace vyro::kit
