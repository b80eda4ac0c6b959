#include "vyro/kit/loopback_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vyro/kit/unique_fd.hpp"

namespace {

// Lines in the form of Linux's /proc/net/tcp (x86-64, 6.1).
const char* const table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2332 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 100 1\n"
    "   1: 0100007F:2332 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 101 1\n"
    "   2: 0100007F:C350 0100007F:2332 01 00000000:00000000 00:00000000 00000000     0        0 102 1\n"
    "   3: 0100007F:2333 0100007F:C351 01 00000000:00000000 00:00000000 00000000 notanumber   0 103 1\n"
    "   4: 0A00000B:2334 0100007F:C352 01 00000000:00000000 00:00000000 00000000    77        0 104 1\n"
    "   5: 0100007F:2335\n"
    // Numbers that a loose reading takes: a sign wraps round to a small uid.
    "   6: 0100007F:2336 0100007F:C353 01 00000000:00000000 00:00000000 00000000 -18446744073709551615 0 105 1\n"
    "   7: 0100007F:+2337 0100007F:C354 01 00000000:00000000 00:00000000 00000000  1000        0 106 1\n"
    "   8: 0100007F:2338 0100007F:C355 01 00000000:00000000 00:00000000 00000000  4294967296  0 107 1\n"
    // Closed by its process: the kernel keeps it and names uid 0.
    "   9: 0100007F:2339 0100007F:C356 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n"
    "  10: 0100007F:233A 0100007F:C357 05 00000000:00000000 00:00000000 00000000  1000        0 0 1\n"
    "  11: 0100007F:233B 0100007F:C358 08 00000000:00000000 00:00000000 00000000  1001        0 108 1\n"
    "  12: 0100007F:233C 0100007F:C359 01 00000000:00000000 00:00000000 00000000  1002        0\n";

TEST(loopback_owner, finds_the_server_end_of_a_connection)
{
    struct row {
        std::uint16_t server;
        std::uint16_t client;
        std::optional<std::uint32_t> owner;
    };
    const row rows[] = {
        {0x2332, 0xC350, 1000u},         // the accepted socket, not the listener (remote 0) nor our end
        {0xC350, 0x2332, 0u},            // the other direction is the client's own socket
        {0x2333, 0xC351, std::nullopt},  // an owner that is not a number
        {0x2334, 0xC352, std::nullopt},  // not on 127.0.0.1
        {0x2335, 0, std::nullopt},       // a cut line
        {0x2399, 0xC350, std::nullopt},  // no such socket
        {0x2336, 0xC353, std::nullopt},  // a negative owner
        {0x2337, 0xC354, std::nullopt},  // a port with a sign
        {0x2338, 0xC355, std::nullopt},  // an owner past 32 bits
        {0x2339, 0xC356, std::nullopt},  // TIME_WAIT: no process holds it
        {0x233A, 0xC357, std::nullopt},  // an orphan (no inode)
        {0x233B, 0xC358, 1001u},         // closed by the other end, still held
        {0x233C, 0xC359, std::nullopt},  // no inode column
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.server) + " " + std::to_string(r.client));
        EXPECT_EQ(vyro::kit::tcp_socket_owner_in_table(table, r.server, r.client), r.owner);
    }
    EXPECT_EQ(vyro::kit::tcp_socket_owner_in_table("", 0x2332, 0xC350), std::nullopt);
}

// Lines in the form of /proc/net/tcp6: ::1, a v4-mapped 127.0.0.1 and a
// v4-mapped address that is not loopback.
const char* const table6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:2332 00000000000000000000000001000000:C350 01 00000000:00000000 "
    "00:00000000 00000000  1000        0 200 1\n"
    "   1: 0000000000000000FFFF00000100007F:2333 0000000000000000FFFF00000100007F:C351 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 201 1\n"
    "   2: 0000000000000000FFFF00000B00000A:2334 0000000000000000FFFF00000100007F:C352 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 202 1\n"
    "   3: 00000000000000000000000000000001:2335 00000000000000000000000000000001:C353 01 00000000:00000000 "
    "00:00000000 00000000  1003        0 203 1\n";

TEST(loopback_owner, reads_the_ipv6_table_for_the_address_asked)
{
    using vyro::kit::loopback_address;
    struct row {
        std::uint16_t server;
        std::uint16_t client;
        loopback_address address;
        std::optional<std::uint32_t> owner;
    };
    const row rows[] = {
        {0x2332, 0xC350, loopback_address::ipv6, 1000u},
        {0x2332, 0xC350, loopback_address::ipv4, std::nullopt},  // ::1 is not 127.0.0.1
        {0x2333, 0xC351, loopback_address::ipv4, 1001u},         // v4-mapped 127.0.0.1
        {0x2333, 0xC351, loopback_address::ipv6, std::nullopt},
        {0x2334, 0xC352, loopback_address::ipv4, std::nullopt},  // mapped, but 10.0.0.11
        {0x2335, 0xC353, loopback_address::ipv6, 1003u},         // ::1 as a big-endian machine prints it
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.server) + " " + std::to_string(r.client));
        EXPECT_EQ(vyro::kit::tcp_socket_owner_in_table(table6, r.server, r.client, r.address), r.owner);
    }
}

// A live connection on 127.0.0.1: each end is held by this process; once
// the client lets its socket go, what the kernel keeps of it has no owner.
TEST(loopback_owner, names_the_holder_of_a_live_socket_only)
{
    using vyro::kit::unique_fd;
    unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto server_port = ntohs(address.sin_port);

    unique_fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    unique_fd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    sockaddr_in mine{};
    length = sizeof mine;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &length), 0);
    const auto client_port = ntohs(mine.sin_port);

    const vyro::kit::tcp_end client_end{INADDR_LOOPBACK, client_port};
    const vyro::kit::tcp_end server_end{INADDR_LOOPBACK, server_port};
    EXPECT_EQ(vyro::kit::tcp_socket_owner(client_end, server_end), static_cast<std::uint32_t>(::geteuid()));
    EXPECT_EQ(vyro::kit::tcp_socket_owner(server_end, client_end), static_cast<std::uint32_t>(::geteuid()));
    // No such connection (the ports the other way round name nothing).
    EXPECT_EQ(vyro::kit::tcp_socket_owner({INADDR_LOOPBACK, server_port}, {INADDR_LOOPBACK, server_port}),
              std::nullopt);

    // The client closes first: its end lingers in FIN_WAIT2, then TIME_WAIT,
    // held by nobody; the server's end is still ours.
    client.reset();
    EXPECT_EQ(vyro::kit::tcp_socket_owner(client_end, server_end), std::nullopt);
    EXPECT_EQ(vyro::kit::tcp_socket_owner(server_end, client_end), static_cast<std::uint32_t>(::geteuid()));
    accepted.reset();
    EXPECT_EQ(vyro::kit::tcp_socket_owner(client_end, server_end), std::nullopt);
}

// The end a socket address names, as a server's caller makes it.
vyro::kit::tcp_end end_of(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        return vyro::kit::tcp_end_v6(bytes, ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return {ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port)};
}

sockaddr_storage address_of(int family, const char* text)
{
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &v4.sin_addr);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text, &v6.sin6_addr);
    }
    return address;
}

socklen_t size_of(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// IPv6 loopback and v4-mapped addresses: the server's view of the client
// (its accepted socket's two ends, whatever their family) places the
// client's socket, whose family may differ from the server's.
TEST(loopback_owner, places_clients_on_ipv6_and_v4_mapped_addresses)
{
    using vyro::kit::unique_fd;
    struct row {
        const char* name;
        int server_family;
        const char* server_address;
        int client_family;
        const char* client_address;  // where the client connects
    };
    const row rows[] = {
        {"IPv6 client to ::ffff:127.0.0.1, IPv4 server", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
        {"IPv4 client, IPv6 server on ::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
        {"IPv6 client and server on ::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
        {"::1", AF_INET6, "::1", AF_INET6, "::1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        unique_fd listener(::socket(r.server_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listener);
        auto address = address_of(r.server_family, r.server_address);
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size_of(address)) != 0) {
            // A machine without IPv6 has no ::1.
            EXPECT_EQ(std::string("::1"), r.server_address) << std::strerror(errno);
            continue;
        }
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        const auto server_port = end_of(address).port;

        unique_fd client(::socket(r.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(client);
        auto target = address_of(r.client_family, r.client_address);
        reinterpret_cast<sockaddr_in&>(target).sin_port = htons(server_port);  // same offset in sockaddr_in6
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&target), size_of(target)), 0)
            << std::strerror(errno);
        unique_fd accepted(::accept(listener.get(), nullptr, nullptr));
        ASSERT_TRUE(accepted);

        sockaddr_storage local{};
        sockaddr_storage remote{};
        length = sizeof local;
        ASSERT_EQ(::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
        length = sizeof remote;
        ASSERT_EQ(::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&remote), &length), 0);
        const auto server_end = end_of(local);
        const auto client_end = end_of(remote);
        // Both ways of asking: the kernel's socket lookup and its tables.
        for (const auto lookup : {&vyro::kit::tcp_socket_owner, &vyro::kit::tcp_socket_owner_from_tables}) {
            EXPECT_EQ(lookup(client_end, server_end), static_cast<std::uint32_t>(::geteuid()));
            EXPECT_EQ(lookup(server_end, client_end), static_cast<std::uint32_t>(::geteuid()));
            auto elsewhere = client_end;
            elsewhere.port = server_port;
            EXPECT_EQ(lookup(elsewhere, server_end), std::nullopt) << "no such connection";
        }

        client.reset();
        EXPECT_EQ(vyro::kit::tcp_socket_owner(client_end, server_end), std::nullopt) << "a client that let go";
        EXPECT_EQ(vyro::kit::tcp_socket_owner_from_tables(client_end, server_end), std::nullopt)
            << "a client that let go";
    }
}

TEST(loopback_owner, a_v4_mapped_address_is_its_ipv4_end)
{
    const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    const auto end = vyro::kit::tcp_end_v6(mapped, 80);
    EXPECT_FALSE(end.address6.has_value());
    EXPECT_EQ(0x7f000001u, end.address);
    EXPECT_EQ(80, end.port);
    const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const auto v6 = vyro::kit::tcp_end_v6(loopback, 81);
    ASSERT_TRUE(v6.address6.has_value());
    EXPECT_EQ(loopback, *v6.address6);
}

}  // namespace
