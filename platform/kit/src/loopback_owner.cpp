#include "vyro/kit/loopback_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "vyro/kit/unique_fd.hpp"

namespace vyro::kit {

namespace {

constexpr std::size_t table_limit = 16u * 1024u * 1024u;

// The states of a connection whose socket a process may still hold open.
// TIME_WAIT and an orphan FIN_WAIT2 are kept by the kernel alone; a
// listener or a half-made connection is not the peer asked about.
bool held_state(unsigned state)
{
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        return true;
    default:
        return false;
    }
}

constexpr std::uint32_t held_states = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) |
                                      (1u << TCP_CLOSE_WAIT) | (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);

// Whether the kernel answered, and its answer: a socket that is not there
// (or not held) is an answer; a kernel without sock_diag is not.
struct kernel_answer {
    bool answered = false;
    std::optional<std::uint32_t> uid;
};

kernel_answer ask_kernel(tcp_end local, tcp_end remote)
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
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = held_states;
    query.request.id.idiag_sport = htons(local.port);
    query.request.id.idiag_dport = htons(remote.port);
    query.request.id.idiag_src[0] = htonl(local.address);
    query.request.id.idiag_dst[0] = htonl(remote.address);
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
    if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        nlmsgerr error{};
        std::memcpy(&error, NLMSG_DATA(header), sizeof(error));
        // No such socket: gone before the question (a kernel without the
        // exact lookup says something else, and the table is read).
        if (error.error == -ENOENT)
            return {true, std::nullopt};
        return {};
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {};
    inet_diag_msg found{};
    std::memcpy(&found, NLMSG_DATA(header), sizeof(found));
    // The socket asked about, still a connection its process holds: an
    // orphan or a TIME_WAIT entry has no inode and names uid 0.
    if (found.idiag_family != AF_INET || found.id.idiag_sport != htons(local.port) ||
        found.id.idiag_dport != htons(remote.port) || found.id.idiag_src[0] != htonl(local.address) ||
        found.id.idiag_dst[0] != htonl(remote.address) || !held_state(found.idiag_state) || found.idiag_inode == 0)
        return {true, std::nullopt};
    return {true, found.idiag_uid};
}

// A number of digits only (strtoul would also take a sign or blanks, and a
// negative number as a huge one); false past `most`.
bool parse_number(const std::string& text, int base, unsigned long most, unsigned long& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (digit < 0)
            return false;
        value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
        if (value > most)
            return false;
    }
    return true;
}

// "0100007F:1F92" is 127.0.0.1 port 8082 (the address in host byte order as
// the kernel prints it on little-endian machines, the port big-endian).
bool is_loopback_port(const std::string& field, std::uint16_t port)
{
    const auto colon = field.find(':');
    if (colon == std::string::npos || colon + 1 >= field.size())
        return false;
    const std::string address = field.substr(0, colon);
    unsigned long value = 0;
    if (!parse_number(field.substr(colon + 1), 16, 0xffff, value) || value != port)
        return false;
    return address == "0100007F" || address == "7F000001";
}

std::optional<std::uint32_t> read_table(std::string& table)
{
    unique_fd file(::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || table.size() + static_cast<std::size_t>(got) > table_limit)
            return std::nullopt;
        if (got == 0)
            return 0;
        table.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

std::optional<std::uint32_t> tcp_socket_owner_in_table(const std::string& table, std::uint16_t local_port,
                                                       std::uint16_t remote_port)
{
    std::istringstream lines(table);
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string> columns;
        std::string column;
        while (columns.size() < 10 && fields >> column)
            columns.push_back(column);
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (columns.size() < 10)
            continue;
        if (!is_loopback_port(columns[1], local_port) || !is_loopback_port(columns[2], remote_port))
            continue;
        unsigned long state = 0;
        unsigned long uid = 0;
        unsigned long inode = 0;
        if (!parse_number(columns[3], 16, 0xff, state) || !held_state(static_cast<unsigned>(state)) ||
            !parse_number(columns[7], 10, 0xffffffffUL, uid) || !parse_number(columns[9], 10, ~0UL, inode) ||
            inode == 0)
            return std::nullopt;
        return static_cast<std::uint32_t>(uid);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> tcp_socket_owner(tcp_end local, tcp_end remote)
{
    const auto kernel = ask_kernel(local, remote);
    if (kernel.answered)
        return kernel.uid;
    if (local.address != 0x7f000001u || remote.address != 0x7f000001u)
        return std::nullopt;
    std::string table;
    if (!read_table(table))
        return std::nullopt;
    return tcp_socket_owner_in_table(table, local.port, remote.port);
}

}  // namespace vyro::kit
