// The kernel's table of TCP sockets (/proc/net/tcp) as the websocket client
// reads it to learn who owns the server it reached. The first four bytes are
// the server's and the client's port (big-endian); the rest is the table.
//
// Besides crashes: an owner found is the uid column of a line of the table
// whose local and remote fields name 127.0.0.1 and those ports (the line
// found again by a plain reading of the table here).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "vyro/kit/loopback_owner.hpp"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "loopback peer: %s\n", what);
        std::abort();
    }
}

// Whether some line after the first has, as fields 2, 3 and 8, the loopback
// address with these ports (any case, any leading zeros) and this uid.
bool table_says(const std::string& table, std::uint16_t server, std::uint16_t client, std::uint32_t uid)
{
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> columns;
        std::string column;
        while (columns.size() < 8 && fields >> column)
            columns.push_back(column);
        if (columns.size() < 8)
            continue;
        auto names = [](const std::string& field, std::uint16_t port) {
            const auto colon = field.find(':');
            if (colon == std::string::npos)
                return false;
            const std::string address = field.substr(0, colon);
            if (address != "0100007F" && address != "7F000001")
                return false;
            const std::string digits = field.substr(colon + 1);
            if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return false;
            const auto first = digits.find_first_not_of('0');
            if (first == std::string::npos)
                return port == 0;
            // More than four significant digits is past any port.
            return digits.size() - first <= 4 && std::stoul(digits.substr(first), nullptr, 16) == port;
        };
        const auto& uid_text = columns[7];
        if (uid_text.empty() || uid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto digits = uid_text.find_first_not_of('0');
        const bool same_uid = digits == std::string::npos
                                  ? uid == 0
                                  : uid_text.size() - digits <= 10 && std::stoull(uid_text.substr(digits)) == uid;
        if (names(columns[1], server) && names(columns[2], client) && same_uid)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const auto server = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    const auto client = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
    const std::string table(reinterpret_cast<const char*>(data) + 4, size - 4);
    const auto owner = vyro::kit::tcp_socket_owner_in_table(table, server, client);
    if (owner)
        check(table_says(table, server, client, *owner), "an owner that no line of the table names");
    return 0;
}
