#include "vyro/kit/loopback_owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sstream>
#include <vector>

#include "sock_diag.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::kit {

namespace {

constexpr std::size_t table_limit = 16u * 1024u * 1024u;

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

// The loopback address as each table prints it: the kernel prints an
// address as 32-bit words in host byte order, so each has a form for a
// little-endian machine and one for a big-endian one. 127.0.0.1 is found in
// the IPv6 table too, v4-mapped, as the end of an IPv6 socket connected to
// ::ffff:127.0.0.1.
bool names_loopback(const std::string& address, loopback_address which)
{
    if (which == loopback_address::ipv6)
        return address == "00000000000000000000000001000000" || address == "00000000000000000000000000000001";
    return address == "0100007F" || address == "7F000001" || address == "0000000000000000FFFF00000100007F" ||
           address == "00000000000000000000FFFF7F000001";
}

// "0100007F:1F92" is 127.0.0.1 port 8082 (the port big-endian).
bool is_loopback_port(const std::string& field, std::uint16_t port, loopback_address which)
{
    const auto colon = field.find(':');
    if (colon == std::string::npos || colon + 1 >= field.size())
        return false;
    unsigned long value = 0;
    if (!parse_number(field.substr(colon + 1), 16, 0xffff, value) || value != port)
        return false;
    return names_loopback(field.substr(0, colon), which);
}

bool read_table(const char* path, std::string& table)
{
    unique_fd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file)
        return false;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || table.size() + static_cast<std::size_t>(got) > table_limit)
            return false;
        if (got == 0)
            return true;
        table.append(buffer, static_cast<std::size_t>(got));
    }
}

bool is_v6_loopback(const tcp_end& end)
{
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return end.address6 && *end.address6 == loopback;
}

}  // namespace

std::optional<std::uint32_t> tcp_socket_owner_in_table(const std::string& table, std::uint16_t local_port,
                                                       std::uint16_t remote_port, loopback_address address)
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
        if (!is_loopback_port(columns[1], local_port, address) || !is_loopback_port(columns[2], remote_port, address))
            continue;
        unsigned long state = 0;
        unsigned long uid = 0;
        unsigned long inode = 0;
        if (!parse_number(columns[3], 16, 0xff, state) || !detail::held_state(static_cast<unsigned>(state)) ||
            !parse_number(columns[7], 10, 0xffffffffUL, uid) || !parse_number(columns[9], 10, ~0UL, inode) ||
            inode == 0)
            return std::nullopt;
        return static_cast<std::uint32_t>(uid);
    }
    return std::nullopt;
}

tcp_end tcp_end_v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port)
{
    static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    tcp_end end;
    end.port = port;
    if (std::equal(std::begin(mapped_prefix), std::end(mapped_prefix), address.begin())) {
        end.address = (std::uint32_t(address[12]) << 24) | (std::uint32_t(address[13]) << 16) |
                      (std::uint32_t(address[14]) << 8) | std::uint32_t(address[15]);
        return end;
    }
    end.address6 = address;
    return end;
}

std::optional<std::uint32_t> tcp_socket_owner_from_tables(tcp_end local, tcp_end remote)
{
    const bool v4 =
        !local.address6 && !remote.address6 && local.address == 0x7f000001u && remote.address == 0x7f000001u;
    if (!v4 && !(is_v6_loopback(local) && is_v6_loopback(remote)))
        return std::nullopt;
    const auto address = v4 ? loopback_address::ipv4 : loopback_address::ipv6;
    const auto look_in = [&](const char* path) -> std::optional<std::uint32_t> {
        std::string table;
        if (!read_table(path, table))
            return std::nullopt;
        return tcp_socket_owner_in_table(table, local.port, remote.port, address);
    };
    // An IPv4 end's socket is in the IPv4 table, unless it is an IPv6 socket
    // connected through a v4-mapped address; ::1 only in the IPv6 one.
    if (v4) {
        if (const auto owner = look_in("/proc/net/tcp"))
            return owner;
    }
    return look_in("/proc/net/tcp6");
}

std::optional<std::uint32_t> tcp_socket_owner(tcp_end local, tcp_end remote)
{
    const auto kernel = detail::diag_lookup(local, remote, false);
    if (kernel.answered)
        return kernel.found ? std::optional<std::uint32_t>(kernel.found->idiag_uid) : std::nullopt;
    return tcp_socket_owner_from_tables(local, remote);
}

}  // namespace vyro::kit
