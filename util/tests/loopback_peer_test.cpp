#include "vyro/util/loopback_peer.hpp"

#include <gtest/gtest.h>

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
    "   8: 0100007F:2338 0100007F:C355 01 00000000:00000000 00:00000000 00000000  4294967296  0 107 1\n";

TEST(loopback_peer, finds_the_server_end_of_a_connection)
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
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.server) + " " + std::to_string(r.client));
        EXPECT_EQ(vyro::util::loopback_socket_owner(table, r.server, r.client), r.owner);
    }
    EXPECT_EQ(vyro::util::loopback_socket_owner("", 0x2332, 0xC350), std::nullopt);
}

}  // namespace
