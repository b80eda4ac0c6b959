// Attacks on what the server lets a client make it hold and do, run by
// client processes of another user: frames that reach the websocket library
// in the same read as the frame or handshake before them are charged before
// the library reserves for them, frames past the message limit are refused
// by the server before the library reads their header, and no client's
// failure ends a server thread.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api_test_support.hpp"
#include "codec_workers.hpp"
#include "memory_sampler.hpp"
#include "metered_socket.hpp"
#include "server_impl.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;
constexpr int client_timeout = 120;

class admission_attack_test : public testing::other_users_fixture {
protected:
    void SetUp() override
    {
        testing::other_users_fixture::SetUp();
        m_connections = testing::full_scale() ? 64 : 8;
    }
    server_parameters parameters() override
    {
        auto p = testing::other_users_fixture::parameters();
        p.max_connections_per_user = 80;
        // Two of its messages fill the scaled share; the full-size attack
        // meets the product's.
        if (!testing::full_scale())
            p.max_bytes_per_user = 64 * mib;
        return p;
    }
    void routes(testing::test_endpoint& e) override
    {
        e.register_get_handler("/echo",
                               [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); });
    }
    // A fresh client of root, greeted (its handshake read and answered)
    // and its GET of the server's own route answered within a second, or
    // within what the machine makes of one at that moment (answer_bound:
    // probe_every_second's one round, timed by the client from its
    // connect, beside a lone reference).
    void expect_root_answered(const std::string& when) { testing::probe_every_second(m_port, {0}, 1, when); }
    int m_connections = 8;
};

// One user's connections each send a message's first 1,000 bytes and the
// header of a 31,999,000-byte continuation in one write (after the 101, or
// with the upgrade request itself), then nothing more. The library
// reserves the whole continuation as soon as it reads that header: each
// such reservation is charged first, so the user's charge passes a whole
// message at once, and stays within its share and one message; the
// connections past that wait, paused, for room.
TEST_F(admission_attack_test,
       continuations_read_with_their_first_frame_or_handshake_are_charged_before_they_are_reserved)
{
    const std::size_t claim = 31999000;
    const std::size_t share = impl().limits().max_bytes_per_user;
    const std::size_t most = share + impl().limits().max_message_bytes + m_connections * 64 * kib;
    for (const bool with_handshake : {false, true}) {
        SCOPED_TRACE(with_handshake ? "frames in the handshake's write" : "frames in one write after the 101");
        const std::size_t before = impl().held_bytes();
        auto attacker = testing::start_client_as(testing::attacker_uid,
                                                 {"split_hold", std::to_string(m_port), std::to_string(m_connections),
                                                  "1000", std::to_string(claim), with_handshake ? "1" : "0"});
        EXPECT_EQ("READY " + std::to_string(m_connections), attacker->read_until("READY", seconds(client_timeout)))
            << testing::last_lines(*attacker);
        // At least one message (its user's one past the share) had room for
        // its whole continuation.
        EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() >= before + claim; }, seconds(30)))
            << "charged " << impl().held_bytes() - before << " bytes for " << m_connections << " continuations";
        EXPECT_LE(impl().held_bytes(), before + most);
        expect_root_answered(with_handshake ? "handshake" : "one write");
        EXPECT_LE(impl().held_bytes(), before + most);
        attacker->write_line("go");
        attacker->wait();
        EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() <= before + 64 * kib; }, seconds(30)))
            << impl().held_bytes() - before << " bytes still held";
        // Waiting is not refusing.
        EXPECT_FALSE(m_log.contains("passes the server's total")) << testing::last_warnings(m_log);
    }
}

// One user's 64 connections each send a message's first 100 bytes, the
// header of a continuation announcing 2^64 - 50 bytes and zeros behind it
// as fast as the server takes them. The library's own check of that
// continuation wraps (100 + 2^64 - 50 is 50), and it then appended every
// byte that followed, uncharged (4.27 GB resident for one connection, with
// 100 bytes charged). The server refuses each at that header: every
// connection is closed 1009, and the process grows by no more than its
// users are charged and 64 MiB. Each connection sends at most 8 MiB, so
// that a server that lets them through is seen growing, not run out of
// memory.
TEST_F(admission_attack_test, continuations_whose_length_wraps_the_message_are_closed_1009_before_they_are_read)
{
    const int connections = 64;
    const std::size_t before = impl().held_bytes();
    testing::memory_sampler memory(impl());
    auto attacker = testing::start_client_as(testing::attacker_uid,
                                             {"continuations", std::to_string(m_port), std::to_string(connections),
                                              "100", std::to_string(~std::uint64_t{0} - 49), std::to_string(8 * mib),
                                              std::to_string(client_timeout)});
    EXPECT_EQ("OPEN " + std::to_string(connections), attacker->read_until("OPEN", seconds(client_timeout)))
        << testing::last_lines(*attacker);
    const std::string done = attacker->read_until("DONE", seconds(2 * client_timeout));
    memory.stop();
    EXPECT_EQ("DONE {\"1009\": " + std::to_string(connections) + "}", done) << testing::last_lines(*attacker) << "\n"
                                                                            << testing::last_warnings(m_log);
    EXPECT_LE(memory.uncharged_peak(), testing::memory_slack) << memory.describe();
    EXPECT_TRUE(m_log.contains("takes its message past max_message_bytes")) << testing::last_warnings(m_log);
    attacker->write_line("go");
    attacker->wait();
    expect_root_answered("after the attack");
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() <= before + 64 * kib; }, seconds(30)))
        << impl().held_bytes() - before << " bytes still held";
}

// An allocation failure where a client's input made the server allocate
// (the library's read handler, a codec worker's decoding, the posts that
// take the decoding to the workers and back) closes that one connection;
// the I/O thread and the workers go on answering others.
TEST_F(admission_attack_test, a_failing_read_or_decode_closes_its_connection_and_the_server_goes_on)
{
    struct failure_case {
        const char* name;
        std::atomic<int>& counter;
        std::size_t padding;  // bytes of a member nobody reads in the GET
    };
    const failure_case cases[] = {
        {"a read handler", detail::metered_socket_connection::failing_reads(), 0},
        {"a decoding on the workers", detail::codec_workers::failing_jobs(), 64 * kib},
        {"a decoding's post to the workers", detail::codec_workers::failing_posts(), 64 * kib},
        // Decoded, its message cannot reach the I/O thread: before, its
        // connection was held unread for good, neither answered nor closed.
        {"a decoding's hand-back to the I/O thread", server::impl::failing_hand_backs(), 64 * kib},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json get = {
            {"msgId", "failing"}, {"verb", "GET"}, {"path", "/echo"}, {"origin", std::string(c.padding, 'a')}};
        auto victim = testing::start_session_as(
            testing::attacker_uid, m_port,
            {{"protocols", {"json"}},
             {"timeout", client_timeout},
             {"steps",
              json::array(
                  {{{"recv", 1}}, {{"event", "ready"}}, {{"wait_stdin", true}}, {{"send", get}}, {{"recv", 1}}})}});
        ASSERT_EQ("EVENT ready", victim->read_until("EVENT", seconds(client_timeout))) << testing::last_lines(*victim);
        c.counter.store(1);
        victim->write_line("go");
        EXPECT_EQ("CLOSED", victim->read_until("CLOSED", seconds(client_timeout)).substr(0, 6))
            << testing::last_lines(*victim);
        EXPECT_EQ(0, c.counter.load()) << "the failure was injected";
        c.counter.store(0);
        expect_root_answered(c.name);
        EXPECT_TRUE(m_log.contains("failed")) << testing::last_warnings(m_log);
    }
}

}  // namespace
}  // namespace vyro::api
