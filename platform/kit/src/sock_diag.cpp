#include "sock_diag.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "vyro/kit/unique_fd.hpp"

namespace vyro::kit::detail {

namespace {

constexpr std::uint32_t held_states = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) |
                                      (1u << TCP_CLOSE_WAIT) | (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);

// The INET_DIAG_INFO attribute among those after the socket's description.
std::string info_attribute(const nlmsghdr* header)
{
    const auto* first = reinterpret_cast<const char*>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(inet_diag_msg));
    int length = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* attribute = reinterpret_cast<const rtattr*>(first); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == INET_DIAG_INFO)
            return std::string(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute));
    }
    return std::string();
}

}  // namespace

bool held_state(unsigned state) { return state < 32 && (held_states & (1u << state)) != 0; }

namespace {

// The address fields of an inet_diag_sockid for one end: an IPv4 end in
// the first word, or as the kernel reports a v4-mapped socket's.
void put_address(const tcp_end& end, bool mapped, __be32 (&field)[4])
{
    if (end.address6) {
        std::memcpy(field, end.address6->data(), sizeof field);
    } else if (mapped) {
        field[0] = field[1] = 0;
        field[2] = htonl(0xffffu);
        field[3] = htonl(end.address);
    } else {
        field[0] = htonl(end.address);
        field[1] = field[2] = field[3] = 0;
    }
}

// Whether the socket the kernel described has exactly these ends: an IPv4
// end is found on an AF_INET socket, or on an AF_INET6 one in its
// v4-mapped form.
bool same_ends(const inet_diag_msg& found, const tcp_end& local, const tcp_end& remote)
{
    if (found.id.idiag_sport != htons(local.port) || found.id.idiag_dport != htons(remote.port))
        return false;
    const bool v6 = local.address6.has_value();
    if (v6 != remote.address6.has_value())
        return false;
    if (found.idiag_family == AF_INET)
        return !v6 && found.id.idiag_src[0] == htonl(local.address) && found.id.idiag_dst[0] == htonl(remote.address);
    if (found.idiag_family != AF_INET6)
        return false;
    __be32 src[4];
    __be32 dst[4];
    put_address(local, true, src);
    put_address(remote, true, dst);
    return std::memcmp(src, found.id.idiag_src, sizeof src) == 0 &&
           std::memcmp(dst, found.id.idiag_dst, sizeof dst) == 0;
}

}  // namespace

diag_socket diag_lookup(tcp_end local, tcp_end remote, bool with_info)
{
    unique_fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag)
        return {};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof(query);
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = 1;
    // IPv4 ends are asked of AF_INET: the kernel finds a v4-mapped AF_INET6
    // socket by them too (and reports it as AF_INET6).
    query.request.sdiag_family = local.address6 ? AF_INET6 : AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = held_states;
    query.request.idiag_ext = with_info ? static_cast<std::uint8_t>(1u << (INET_DIAG_INFO - 1)) : 0;
    query.request.id.idiag_sport = htons(local.port);
    query.request.id.idiag_dport = htons(remote.port);
    put_address(local, false, query.request.id.idiag_src);
    put_address(remote, false, query.request.id.idiag_dst);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(query)))
        return {};
    alignas(nlmsghdr) char answer[8192];
    // The kernel answers at once; the bound only keeps a broken answer
    // from stalling the caller's thread.
    pollfd ready{diag.get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0)
        return {};
    const ssize_t got = ::recv(diag.get(), answer, sizeof(answer), 0);
    if (got <= 0)
        return {};
    auto length = static_cast<unsigned int>(got);
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    if (!NLMSG_OK(header, length))
        return {};
    diag_socket result;
    if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        nlmsgerr error{};
        std::memcpy(&error, NLMSG_DATA(header), sizeof(error));
        // No such socket: gone before the question (a kernel without the
        // exact lookup says something else, and the caller looks elsewhere).
        result.answered = error.error == -ENOENT;
        return result;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {};
    result.answered = true;
    inet_diag_msg found{};
    std::memcpy(&found, NLMSG_DATA(header), sizeof(found));
    if (!same_ends(found, local, remote) || !held_state(found.idiag_state) || found.idiag_inode == 0)
        return result;
    result.found = found;
    if (with_info)
        result.info = info_attribute(header);
    return result;
}

}  // namespace vyro::kit::detail
