/*
 * Proves that a held port refuses connections until the test itself binds a server to it, and that
 * processes picking ports side by side do not collide. Small socket helpers bind and connect on
 * the loopback address. For the concurrent case, forked children run the picking loop and send
 * their counters back through one pipe each; the parent reaps every child before reading its pipe,
 * then expects every sum to be zero.
 */
#include "vyro/testing/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyro/testing/process.hpp"

namespace {

using vyro::testing::held_port;

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// errno of a connection to the port, 0 when it was answered.
int connect_to(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    const auto address = loopback(port);
    // errno is taken before close, which may overwrite it.
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

// A server as ours bind one: SO_REUSEADDR, then bind and listen. -1 on
// failure.
int listen_on(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const auto address = loopback(port);
    // The chain stops at the first failing step, so the branch below may hold a valid descriptor
    // or -1.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Crosses a pipe as raw bytes between forked copies of this program, so it must stay free of
// pointers, strings and containers.
struct tally {
    int servers_unbound = 0;
    int refused_answered = 0;
    int served_refused = 0;
};

// One process's picks: each binds a server on a held port (and one on port
// 0, reporting what it got), keeps a few "refused" ports held and connects to
// them while the other processes do the same.
tally pick(int picks)
{
    tally t;
    std::array<held_port, 4> refused;
    for (int i = 0; i < picks; ++i) {
        // The slots are reused in a ring: i = 4 replaces the port taken at i = 0, so earlier picks
        // stay held while later ones are made.
        refused[static_cast<std::size_t>(i) % refused.size()] = vyro::testing::refused_port();
        held_port for_server;
        const int server = listen_on(for_server.port());
        // Port 0 lets the kernel choose, which tests its own choice against the held ports too.
        const int own = listen_on(0);
        if (server < 0 || own < 0)
            ++t.servers_unbound;
        else if (connect_to(for_server.port()) != 0)
            ++t.served_refused;
        // Checked while both servers still listen, so a server that landed on one of these ports
        // would answer and be counted.
        for (const auto& port : refused)
            if (port.ok() && connect_to(port.port()) != ECONNREFUSED)
                ++t.refused_answered;
        if (server >= 0)
            ::close(server);
        if (own >= 0)
            ::close(own);
    }
    return t;
}

TEST(held_port, is_refused_and_lent_to_a_server_of_the_test_only)
{
    held_port port;
    ASSERT_TRUE(port.ok());
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(port.port()), port.url());
    EXPECT_EQ(ECONNREFUSED, connect_to(port.port()));
    EXPECT_FALSE(held_port(port.port()).ok()) << "a held port is nobody else's to hold";

    const int server = listen_on(port.port());
    ASSERT_GE(server, 0) << "a server of the test binds the port it was handed";
    // Nothing calls accept: the kernel completes the handshake for a listening socket.
    EXPECT_EQ(0, connect_to(port.port()));
    ::close(server);
    EXPECT_EQ(ECONNREFUSED, connect_to(port.port())) << "refused again once the server is gone";

    // Saved before the move, after which `port` no longer holds anything.
    const auto number = port.port();
    held_port moved = std::move(port);
    EXPECT_EQ(number, moved.port());
    EXPECT_FALSE(port.ok());

    auto pair = vyro::testing::held_consecutive_ports();
    EXPECT_EQ(pair.first.port() + 1, pair.second.port());
}

TEST(held_port, sixteen_processes_picking_at_once_never_share_a_port)
{
    constexpr int processes = 16;
    constexpr int picks = 2000;
    std::vector<std::pair<pid_t, int>> children;
    // All children are started before the first is reaped, so their picks overlap.
    for (int n = 0; n < processes; ++n) {
        int out[2];
        ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit; returning would carry on with the test runner in a
        // second process.
        if (pid == 0) {
            ::close(out[0]);
            const tally t = pick(picks);
            const bool written = ::write(out[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
            ::_exit(written ? 0 : 1);
        }
        ::close(out[1]);
        children.emplace_back(pid, out[0]);
    }
    tally total;
    for (const auto& [pid, fd] : children) {
        // Reaped first, with a deadline: its tally fits in the pipe, and the
        // read after its end cannot block.
        int code = -1;
        // A failed reap is recorded and leaves code at -1, so the remaining children are still
        // collected.
        try {
            code = vyro::testing::detail::reap(pid, std::chrono::milliseconds(120000),
                                               "the picking process " + std::to_string(pid));
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        tally t;
        const bool read_all = ::read(fd, &t, sizeof t) == static_cast<ssize_t>(sizeof t);
        ::close(fd);
        EXPECT_TRUE(read_all && code == 0) << "process " << pid << " ended with " << code;
        total.servers_unbound += t.servers_unbound;
        total.refused_answered += t.refused_answered;
        total.served_refused += t.served_refused;
    }
    EXPECT_EQ(0, total.servers_unbound) << "servers that could not bind";
    EXPECT_EQ(0, total.refused_answered) << "connections to a \"refused\" port that were not refused";
    EXPECT_EQ(0, total.served_refused) << "servers on a held port that refused their client";
}

}  // namespace
