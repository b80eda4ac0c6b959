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
// Threads: thread-safe (one getsockopt on the caller's socket).

#include <cstdint>
#include <optional>

namespace vyro::kit {

// How far the peer of the connected TCP socket `socket` lets us send: the
// bytes it has acknowledged since the connection opened (the handshake not
// counted) plus the receive window it last advertised (0 on a kernel that
// does not report it, before Linux 5.19). Empty when `socket` is not a TCP
// socket or the kernel does not count acknowledged bytes (before 4.1).
std::optional<std::uint64_t> tcp_send_edge(int socket);

}  // namespace vyro::kit
