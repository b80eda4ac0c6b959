// Attacks on the server's memory by client processes of other users: many
// connections each announce a message of nearly the message limit at once
// (its first frame and its continuation's header in one write, or behind
// the upgrade request in the handshake's write), so that the websocket
// library would reserve every message whole as it reads the header. What
// the library reserves is charged first: the process grows by no more than
// its users are charged for, each user holds at most its share and one
// message, and root is answered meanwhile. Under an address-space cap
// (a server in a process of its own) the reservations that fail close
// their own connections, and the server goes on answering root.
#include "vyro/api/server.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "memory_sampler.hpp"
#include "metered_socket.hpp"
#include "server_impl.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using std::chrono::seconds;

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;
constexpr int client_timeout = 300;
// The attack's first frame: this many letters, then the continuation's
// header claiming the rest of the message.
constexpr std::size_t first_frame = 1000;
// Set in the environment of the process that runs a capped server.
const char* const capped_host_variable = "VYRO_API_CAPPED_HOST";

// Full size: each user's 64 connections, the product's share and message
// limit. Scaled for a loaded two-core machine under the sanitizers: 8
// connections, messages and share a quarter and an eighth of those.
struct attack_size {
    int connections;
    std::size_t message;
    std::size_t share;
};

attack_size attack_size_now()
{
    return testing::full_scale() ? attack_size{64, 32000000, 128 * mib} : attack_size{8, 8000000, 16 * mib};
}

server_parameters with_attack_bounds(server_parameters p)
{
    const auto size = attack_size_now();
    p.max_connections_per_user = static_cast<std::size_t>(size.connections) + 16;
    p.max_message_bytes = size.message;
    p.max_bytes_per_user = size.share;
    // Dozens of python clients starting beside other tests send their
    // upgrade seconds after their connect.
    p.handshake_timeout = std::chrono::minutes(5);
    return p;
}

// What one user's attack may make the server hold: its share, the one
// message let past it, and per connection what one read brought in.
std::size_t most_per_user()
{
    const auto size = attack_size_now();
    return size.share + size.message + static_cast<std::size_t>(size.connections) * 64 * kib;
}

// One attacker process per user, each with its connections open and its
// frames sent; it closes them when told ("go"). How many connections each
// holds (a capped server may close some before their 101).
std::vector<std::unique_ptr<testing::child>> start_attackers(std::uint16_t port, const std::vector<uid_t>& uids,
                                                             bool with_handshake, std::vector<std::size_t>* opened)
{
    const auto size = attack_size_now();
    std::vector<std::unique_ptr<testing::child>> attackers;
    for (const auto uid : uids)
        attackers.push_back(testing::start_client_as(
            uid, {"split_hold", std::to_string(port), std::to_string(size.connections), std::to_string(first_frame),
                  std::to_string(size.message - first_frame), with_handshake ? "1" : "0"}));
    for (auto& attacker : attackers)
        opened->push_back(testing::number_after(attacker->read_until("READY", seconds(client_timeout)), "READY "));
    return attackers;
}

void stop_attackers(std::vector<std::unique_ptr<testing::child>>& attackers)
{
    for (auto& attacker : attackers)
        attacker->write_line("go");
    for (auto& attacker : attackers)
        attacker->wait();
}

struct attack_case {
    std::size_t users;
    bool with_handshake;
};

std::string name_of(const attack_case& c)
{
    return std::to_string(c.users) + (c.users == 1 ? " user, " : " users, ") +
           (c.with_handshake ? "frames in the handshake's write" : "first frame and continuation in one write");
}

// The measure the test below holds the server to: a reservation no page of
// which is touched, as the library's for a message announced and never
// sent, counts in full (a resident set alone would not move).
TEST(memory_measure, counts_a_reservation_no_page_of_which_is_touched)
{
    constexpr std::size_t reserved = 96 * mib;
    static char* volatile kept = nullptr;
    const testing::memory_use before;
    kept = static_cast<char*>(std::malloc(reserved));
    ASSERT_NE(nullptr, kept);
    EXPECT_GE(testing::memory_use().growth_since(before), reserved);
    std::free(kept);
    kept = nullptr;
    EXPECT_LT(testing::memory_use().growth_since(before), reserved);
}

class exhaustion_test : public testing::other_users_fixture {
protected:
    server_parameters parameters() override { return with_attack_bounds(other_users_fixture::parameters()); }
};

// One and three users, their connections announcing messages whole in
// either write: at every moment the process has grown by at most 64 MiB
// more than its users were charged for (the library's reservations were
// charged before they were made), each user holds at most its share and
// one message, root's fresh connections are greeted and answered within a
// second, and every charge comes back when the attackers go.
TEST_F(exhaustion_test, messages_announced_whole_by_many_connections_are_charged_before_the_server_takes_them)
{
    const auto size = attack_size_now();
    const std::size_t claim = size.message - first_frame;
    const int probes = testing::full_scale() ? 10 : 3;
    for (const attack_case c :
         {attack_case{1, false}, attack_case{1, true}, attack_case{3, false}, attack_case{3, true}}) {
        SCOPED_TRACE(name_of(c));
        const std::size_t before = impl().held_bytes();
        testing::memory_sampler memory(impl());
        std::vector<std::size_t> opened;
        auto attackers = start_attackers(m_port, vyro::testing::unused_uids(c.users), c.with_handshake, &opened);
        for (std::size_t i = 0; i < attackers.size(); ++i)
            EXPECT_EQ(static_cast<std::size_t>(size.connections), opened[i]) << testing::last_lines(*attackers[i]);
        // Each user has at least one message charged whole: its connections
        // past that wait for room, paused.
        EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() >= before + c.users * claim; },
                                              seconds(client_timeout)))
            << "charged " << impl().held_bytes() - before << " bytes for " << c.users * size.connections
            << " messages of " << size.message << " bytes";
        testing::probe_every_second(m_port, {0}, probes, name_of(c));
        EXPECT_LE(impl().held_bytes(), before + c.users * most_per_user());
        stop_attackers(attackers);
        EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() <= before + 64 * kib; },
                                              seconds(client_timeout)))
            << impl().held_bytes() - before << " bytes still held";
        memory.stop();
        EXPECT_LE(memory.uncharged_peak(), testing::memory_slack) << memory.describe();
        EXPECT_LE(memory.held_peak(), before + c.users * most_per_user()) << memory.describe();
        ::testing::Test::RecordProperty(
            "memory_mib " + std::to_string(c.users) + (c.with_handshake ? " handshake" : " one_write"),
            "grew " + std::to_string(memory.growth_peak() / mib) + " held " + std::to_string(memory.held_peak() / mib) +
                " uncharged " + std::to_string(memory.uncharged_peak() / mib));
    }
    // Waiting is not refusing.
    EXPECT_FALSE(m_log.contains("passes the server's total")) << testing::last_warnings(m_log);
}

// --- under an address-space cap, in a process of its own --------------------------

// What the capped server's address space may grow by: enough for the idle
// server's own work (root's probes, a thread's stack of 8 MiB), a fraction
// of what one user's attack reserves. On top of it glibc serves a block
// that mmap was refused from the reserve of the I/O thread's arena (up to
// 64 MiB that the address space already counts), so the attacks are sized
// to reserve well past both.
constexpr std::size_t capped_room = 32 * mib;

// The server of the capped test, its users' shares as large as their
// connections' messages when scaled (so that the cap, not a share, is what
// their reservations meet): started, a memory sampler running, its address
// space capped at what it uses plus capped_room, its port printed ("PORT
// <n>"); once a line comes on its standard input it checks that every
// charge came back, lifts the cap, and prints how many handlers failed
// ("FAILED <n>": the reservations the cap refused) and its memory
// ("MEMORY ...").
class capped_host : public testing::server_fixture {
protected:
    void SetUp() override
    {
        if (!std::getenv(capped_host_variable))
            GTEST_SKIP() << "run by exhaustion_under_a_cap only";
        server_fixture::SetUp();
        m_serving = true;
        vyro::kit::logger_manager::instance().set_level(vyro::kit::log_info);
    }
    void TearDown() override
    {
        if (m_serving)
            server_fixture::TearDown();
    }
    server_parameters parameters() override
    {
        auto p = with_attack_bounds(server_fixture::parameters());
        const auto size = attack_size_now();
        if (!testing::full_scale())
            p.max_bytes_per_user = static_cast<std::size_t>(size.connections) * size.message;
        return p;
    }

private:
    bool m_serving = false;
};

TEST_F(capped_host, serve_under_an_address_space_cap)
{
    const std::size_t failed_before = detail::metered_socket_connection::failed_handlers().load();
    testing::memory_sampler memory(impl());
    rlimit uncapped{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_AS, &uncapped));
    rlimit capped = uncapped;
    capped.rlim_cur = testing::address_space_bytes() + capped_room;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_AS, &capped));
    std::printf("PORT %u\n", static_cast<unsigned>(m_port));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    // The attackers are gone: what they held comes back, then the cap
    // goes, so that stopping the server is not what is tested.
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() <= 64 * kib; }, seconds(client_timeout)))
        << impl().held_bytes() << " bytes still held";
    ASSERT_EQ(0, ::setrlimit(RLIMIT_AS, &uncapped));
    memory.stop();
    EXPECT_LE(memory.uncharged_peak(), testing::memory_slack) << memory.describe();
    std::printf("FAILED %zu\n", detail::metered_socket_connection::failed_handlers().load() - failed_before);
    std::printf("MEMORY %s\n", memory.describe().c_str());
    std::fflush(stdout);
}

// Three users' attacks in both writes against a server whose address space
// is capped below what the attacks reserve: the library's reservations
// fail (std::bad_alloc in its read handler), each closes its own
// connection and gives back what it held, and the server stays up, root's
// fresh connections greeted and answered within a second; it then ends
// cleanly.
TEST(exhaustion_under_a_cap, failed_reservations_close_their_connections_and_root_is_answered)
{
    if (!testing::can_run_as_nobody())
        GTEST_SKIP() << "the attackers run as other users: this needs root and setpriv";
#if defined(VYRO_API_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtimes reserve terabytes of shadow memory, so no address-space cap can be set, "
                    "and AddressSanitizer's operator new ends the process when an allocation fails "
                    "(allocator_may_return_null covers malloc only); admission_attack_test injects the failures "
                    "there, and this runs in a build without sanitizers";
#endif
    const std::size_t users = 3;
    testing::child host({"/proc/self/exe", "--gtest_filter=capped_host.serve_under_an_address_space_cap"},
                        {std::string(capped_host_variable) + "=1"});
    const std::string port_line = host.read_until("PORT ", seconds(client_timeout));
    ASSERT_FALSE(port_line.empty()) << testing::last_lines(host);
    const auto port = static_cast<std::uint16_t>(testing::number_after(port_line, "PORT "));

    for (const bool with_handshake : {false, true}) {
        SCOPED_TRACE(name_of({users, with_handshake}));
        std::vector<std::size_t> opened;
        auto attackers = start_attackers(port, vyro::testing::unused_uids(users), with_handshake, &opened);
        testing::probe_every_second(port, {0}, testing::full_scale() ? 10 : 3, name_of({users, with_handshake}));
        stop_attackers(attackers);
    }
    host.write_line("stop");
    const std::string failed_line = host.read_until("FAILED ", seconds(client_timeout));
    ASSERT_FALSE(failed_line.empty()) << testing::last_lines(host, 30);
    // The cap was met, or the test showed nothing.
    EXPECT_LE(1u, testing::number_after(failed_line, "FAILED ")) << testing::last_lines(host, 30);
    ::testing::Test::RecordProperty("failed_handlers", failed_line);
    ::testing::Test::RecordProperty("capped_memory", host.read_until("MEMORY ", seconds(client_timeout)));
    EXPECT_FALSE(host.read_until("[  PASSED  ] 1 test", seconds(client_timeout)).empty())
        << testing::last_lines(host, 30);
    EXPECT_EQ(0, host.wait());
}

}  // namespace
}  // namespace vyro::api
