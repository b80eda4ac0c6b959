#pragma once
// How much of what was written to a TCP connection its peer has taken.
//
// A server writing a backlog to a slow reader cannot tell from its own send
// queue whether the reader takes anything: its writes wait in the kernel
// (megabytes on loopback), and its queue empties in bursts whenever the
// kernel makes room, or stays full while new messages keep coming. The
// kernel counts the bytes the peer has acknowledged since the connection
// opened. Once the peer's receive buffer is full it acknowledges only what
// its process reads, so the count grows while, and only while, the peer
// takes bytes, whatever is written meanwhile.
//
// Threads: thread-safe (one getsockopt on the caller's socket).

#include <cstdint>
#include <optional>

namespace vyro::kit {

// The bytes the peer of the connected TCP socket `socket` has acknowledged
// since the connection opened (the handshake not counted); empty when
// `socket` is not a TCP socket or the kernel does not keep the count.
std::optional<std::uint64_t> tcp_bytes_taken(int socket);

}  // namespace vyro::kit
