#include "peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "vyro/util/loopback_peer.hpp"

namespace vyro::api::detail {

peer_owner_lookup::peer_owner_lookup()
{
    m_socket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

peer_owner_lookup::~peer_owner_lookup()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

std::uint32_t peer_owner_lookup::owner(std::uint32_t server_address, std::uint16_t server_port,
                                       std::uint32_t client_address, std::uint16_t client_port)
{
    if (auto uid = _ask_kernel(server_address, server_port, client_address, client_port))
        return *uid;
    if (client_address == INADDR_LOOPBACK && server_address == INADDR_LOOPBACK)
        if (auto uid = vyro::util::loopback_socket_owner(client_port, server_port))
            return *uid;
    return unknown_owner;
}

std::optional<std::uint32_t> peer_owner_lookup::_ask_kernel(std::uint32_t server_address, std::uint16_t server_port,
                                                            std::uint32_t client_address, std::uint16_t client_port)
{
    if (m_socket < 0)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof(query);
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = ++m_sequence;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    // The client's socket: its source is the client end.
    query.request.id.idiag_sport = htons(client_port);
    query.request.id.idiag_dport = htons(server_port);
    query.request.id.idiag_src[0] = htonl(client_address);
    query.request.id.idiag_dst[0] = htonl(server_address);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_socket, &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(query)))
        return std::nullopt;
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        // The kernel answers at once; the bound only keeps a broken answer
        // from stalling the server thread.
        pollfd ready{m_socket, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            return std::nullopt;
        const ssize_t got = ::recv(m_socket, answer, sizeof(answer), 0);
        if (got <= 0)
            return std::nullopt;
        auto length = static_cast<unsigned int>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            // An answer to an earlier query that timed out.
            if (header->nlmsg_seq != m_sequence)
                continue;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;
            inet_diag_msg found{};
            std::memcpy(&found, NLMSG_DATA(header), sizeof(found));
            return found.idiag_uid;
        }
    }
}

}  // namespace vyro::api::detail
