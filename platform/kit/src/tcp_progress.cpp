#include "vyro/kit/tcp_progress.hpp"

// The C library's tcp_info stops short of the acknowledged-bytes count;
// the kernel's own header has it (and is not to be mixed with
// <netinet/tcp.h>).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "sock_diag.hpp"

namespace vyro::kit {

std::optional<std::uint64_t> tcp_send_edge(int socket)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return std::nullopt;
    // An older kernel answers with a shorter structure (zeroes past it).
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
        return std::nullopt;
    return info.tcpi_bytes_acked + info.tcpi_snd_wnd;
}

std::optional<std::chrono::milliseconds> tcp_since_last_received(int socket)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof(info.tcpi_last_data_recv))
        return std::nullopt;
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

namespace {

std::optional<tcp_end> socket_end(int socket, bool peer)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int got = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0)
        return std::nullopt;
    if (address.ss_family == AF_INET && length == sizeof(sockaddr_in)) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return tcp_end{ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port)};
    }
    if (address.ss_family == AF_INET6 && length == sizeof(sockaddr_in6)) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        return tcp_end_v6(bytes, ntohs(v6.sin6_port));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> tcp_peer_read(int socket)
{
    const auto local = socket_end(socket, false);
    const auto remote = socket_end(socket, true);
    if (!local || !remote)
        return std::nullopt;
    // The peer's socket: its local end is our remote one.
    const auto peer = detail::diag_lookup(*remote, *local, true);
    if (!peer.found || peer.info.size() < offsetof(tcp_info, tcpi_bytes_received) + sizeof(std::uint64_t))
        return std::nullopt;
    tcp_info info{};
    std::memcpy(&info, peer.info.data(), std::min(peer.info.size(), sizeof(info)));
    // Both come from one call of the kernel's, the unread bytes first: a
    // segment arriving in between makes the count look larger, and
    // segments arrive only while the send edge moves on anyway.
    const std::uint64_t unread = peer.found->idiag_rqueue;
    return info.tcpi_bytes_received - std::min<std::uint64_t>(unread, info.tcpi_bytes_received);
}

bool tcp_peer_hung_up(int socket)
{
    pollfd watched{};
    watched.fd = socket;
    watched.events = POLLRDHUP;
    if (::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        return true;
    // A peer that left with bytes still unsent (our side took no more)
    // sends its end only after them, which may be minutes later: its
    // process is gone all the same. A peer of this machine (both ends at
    // one address) is asked of the kernel: no process holds its socket.
    const auto local = socket_end(socket, false);
    const auto remote = socket_end(socket, true);
    if (!local || !remote || local->address != remote->address || local->address6 != remote->address6)
        return false;
    const auto peer = detail::diag_lookup(*remote, *local, false);
    return peer.answered && !peer.found;
}

}  // namespace vyro::kit
