/*
 * Looks up the user id the kernel's IPv4 socket table lists for a pair of loopback ports. The
 * overload taking only ports reads /proc/net/tcp whole and hands the text to the overload taking a
 * table, which does the parsing and needs no file. A failed open or read, an oversized table, no
 * matching row or an unreadable id all come out as an empty optional.
 */
#include "vyro/util/loopback_peer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace vyro::util {

namespace {

// At most 16 MiB of table is held; a longer one gives no answer, not a search of its first part.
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
        // "1F92" in base 16 runs 1, 31, 505, 8082. The limit is checked after each digit, so the
        // value is at or below `most` before the next multiplication.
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
    // The second spelling is the same address as a big-endian machine prints it.
    return address == "0100007F" || address == "7F000001";
}

}  // namespace

std::optional<std::uint32_t> loopback_socket_owner(const std::string& table, std::uint16_t server_port,
                                                   std::uint16_t client_port)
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
        while (columns.size() < 8 && fields >> column)
            columns.push_back(column);
        // sl local rem st tx:rx tr:when retrnsmt uid
        if (columns.size() < 8)
            continue;
        if (!is_loopback_port(columns[1], server_port) || !is_loopback_port(columns[2], client_port))
            continue;
        unsigned long uid = 0;
        // A matching row whose id does not parse ends the search; later rows are not tried.
        if (!parse_number(columns[7], 10, 0xffffffffUL, uid))
            return std::nullopt;
        return static_cast<std::uint32_t>(uid);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> loopback_socket_owner(std::uint16_t server_port, std::uint16_t client_port)
{
    const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string table;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // The negative case is tested first, as the cast would turn -1 into a huge size.
        if (got < 0 || table.size() + static_cast<std::size_t>(got) > table_limit) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        table.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return loopback_socket_owner(table, server_port, client_port);
}

}  // namespace vyro::util
