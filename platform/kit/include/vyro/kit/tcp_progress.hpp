#pragma once
// How much of what was written to a TCP connection its peer has taken.
//
// A server writing a backlog to a slow reader cannot tell from its own send
// queue whether the reader takes anything: its writes wait in the kernel
// (megabytes on loopback), and its queue empties in bursts whenever the
// kernel makes room, or stays full while new messages keep coming. Nor is
// what the peer acknowledged enough: once everything is sent, the peer's
// process may still be reading megabytes out of its own receive buffer.
// The kernel knows how far the peer lets it send: the bytes the peer
// acknowledged plus the room it advertises. That edge moves on as the
// peer's process reads (the peer advertises room again once it has read a
// good part of what it held) and stands still while it reads nothing,
// whatever is written meanwhile.
//
// That edge stands still, though, while the peer reads in small pieces out
// of a large receive buffer: it advertises room again only once it has read
// a sixteenth of the buffer or so. Where the peer is a socket of this
// machine the kernel can be asked exactly how much its process has read.
//
// Threads: thread-safe (a getsockopt on the caller's socket; the peer's
// question opens and closes a netlink socket of its own).

#include <chrono>
#include <cstdint>
#include <optional>

namespace vyro::kit {

// How far the peer of the connected TCP socket `socket` lets us send: the
// bytes it has acknowledged since the connection opened (the handshake not
// counted) plus the receive window it last advertised (0 on a kernel that
// does not report it, before Linux 5.19). Empty when `socket` is not a TCP
// socket or the kernel does not count acknowledged bytes (before 4.1).
std::optional<std::uint64_t> tcp_send_edge(int socket);

// How many bytes the process at the other end of the TCP connection
// `socket` has read out of its own socket since the connection opened:
// what its socket received less what waits in it unread (sock_diag). Moves
// on with every read, however small. Empty when the other end is not a
// socket of this machine that a process holds open as a connection, or the
// kernel does not tell (sock_diag's tcp_info counts received bytes since
// Linux 4.1).
std::optional<std::uint64_t> tcp_peer_read(int socket);

// How long ago the last data segment arrived at the connected TCP socket
// `socket` (the kernel's count, in milliseconds): bytes that wait unread in
// it have all been there at least this long. Empty when `socket` is not a
// TCP socket.
std::optional<std::chrono::milliseconds> tcp_since_last_received(int socket);

// Whether the peer of the connected socket `socket` has hung up: it sent
// its end of the stream, the connection was reset, or (a peer of this
// machine) no process holds its socket any more, though what it had left
// to send has not all arrived. Asked without reading, whatever the socket
// still holds unread; false while the peer may still send.
bool tcp_peer_hung_up(int socket);

}  // namespace vyro::kit
