#pragma once
// Which local user opened a connection to one of our loopback servers.
//
// The kernel answers for one socket at a time (sock_diag, an exact lookup
// by address and ports, not a walk through every socket); where that is not
// to be had, the table of TCP sockets (/proc/net/tcp) is read instead.
//
// Threads: one lookup object per server thread; lookups on it run on that
// thread only.

#include <cstdint>
#include <optional>

namespace vyro::api::detail {

// The owner a connection gets when the kernel cannot name one (the client
// has gone already): all such connections share one account.
constexpr std::uint32_t unknown_owner = 0xffffffffu;

class peer_owner_lookup {
public:
    peer_owner_lookup();
    ~peer_owner_lookup();
    peer_owner_lookup(const peer_owner_lookup&) = delete;
    peer_owner_lookup& operator=(const peer_owner_lookup&) = delete;

    // The uid owning the client end of the IPv4 TCP connection whose server
    // end is (server_address, server_port) and whose client end is
    // (client_address, client_port); addresses and ports in host order.
    // unknown_owner when neither the kernel nor the table names it.
    std::uint32_t owner(std::uint32_t server_address, std::uint16_t server_port, std::uint32_t client_address,
                        std::uint16_t client_port);

private:
    std::optional<std::uint32_t> _ask_kernel(std::uint32_t server_address, std::uint16_t server_port,
                                             std::uint32_t client_address, std::uint16_t client_port);
    int m_socket = -1;
    std::uint32_t m_sequence = 0;
};

}  // namespace vyro::api::detail
