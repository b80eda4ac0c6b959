#pragma once
// Who owns the other end of a loopback TCP connection.
//
// A client of a local server must not trust a server that another user
// started on the port it expects. The kernel's table of IPv4 TCP sockets
// (/proc/net/tcp) names the owner of every socket; the server's end of our
// connection is the entry whose local address is our peer's and whose remote
// address is ours.

#include <cstdint>
#include <optional>
#include <string>

namespace vyro::util {

// The uid of the socket in `table` (the text of /proc/net/tcp) whose local
// port is `server_port` and whose remote port is `client_port`, both on
// 127.0.0.1; empty when no line matches or the table does not parse.
std::optional<std::uint32_t> loopback_socket_owner(const std::string& table, std::uint16_t server_port,
                                                   std::uint16_t client_port);

// The same, reading /proc/net/tcp (at most 16 MB of it).
std::optional<std::uint32_t> loopback_socket_owner(std::uint16_t server_port, std::uint16_t client_port);

}  // namespace vyro::util
