#pragma once
// Which local user opened a connection to one of our loopback servers: the
// holder of the client's end of the socket, asked of the kernel (see
// vyro/kit/loopback_owner.hpp). A client that is gone before the question
// (closed, lingering in TIME_WAIT, or raced) has no owner: its connection
// is refused, never counted as some user's, root's least of all.
//
// Threads: any.

#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace vyro::api::detail {

// The account of connections that belong to no local user: the detached
// connections of fuzzing, which no socket stands behind.
constexpr std::uint32_t unknown_owner = 0xffffffffu;
// The account broadcast frames are charged to: shared by the deliveries of
// every subscriber, they are no one user's.
constexpr std::uint32_t broadcast_owner = 0xfffffffeu;

// The uid holding the other end of `socket`'s connection (IPv4, IPv6 or
// v4-mapped: a client's AF_INET6 socket connected to ::ffff:127.0.0.1 is
// its user's); empty when the socket or its peer is gone, or the kernel
// cannot place it.
std::optional<std::uint32_t> peer_owner(boost::asio::ip::tcp::socket& socket);

}  // namespace vyro::api::detail
