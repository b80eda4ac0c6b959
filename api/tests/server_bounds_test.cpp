// What one local client can make the server hold: memory in unfinished
// frames, connections, time, routes, subscriptions and forwarded requests;
// and how long a client may take nothing of what is written to it.
// Attackers run as uid 65534.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using V = vyro::protocol::Message_Verb;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::hello_step;
using testing::sync_step;

// Lines of a child that start with `prefix`.
std::size_t count_lines(const testing::child& client, const std::string& prefix)
{
    std::size_t count = 0;
    for (const auto& line : client.lines())
        if (line.compare(0, prefix.size(), prefix) == 0)
            ++count;
    return count;
}

class bounds_test : public testing::clients_as_other_users_fixture {
protected:
    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        p.max_connections = 8;
        p.handshake_timeout = milliseconds(800);
        p.message_timeout = milliseconds(800);
        p.idle_timeout = milliseconds(800);
        p.pong_timeout = milliseconds(800);
        p.max_routes_per_connection = 5;
        p.max_subscriptions_per_connection = 5;
        p.max_pending_per_connection = 3;
        return p;
    }

    void routes(testing::test_endpoint& e) override
    {
        // Gives broadcasts on the events path their payload's type.
        e.register_handler_for(
            V::Message_Verb_BROADCAST, events,
            [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); },
            std::make_shared<vyro::protocol::api::remote_router_connection>());
    }

    // A json client that subscribes to the events, says "ready" and then
    // runs `reading`; its library holds one frame, so that what it has not
    // read waits in the server and the kernels.
    std::unique_ptr<testing::child> subscriber(const json& reading)
    {
        const json steps = testing::subscriber_steps(events, reading);
        auto client = testing::start_session(
            m_port, {{"protocols", {"json"}}, {"timeout", 120}, {"max_queue", 1}, {"steps", steps}});
        EXPECT_EQ("EVENT ready", client->read_until("EVENT", seconds(120)));
        return client;
    }

    const std::string events = "/test/events";

    // Sends `count` broadcasts of `bytes` on the events path; true once
    // each has completed at both endpoints it reaches (the handler above
    // and the server's subscribers).
    bool broadcast(int count, std::size_t bytes)
    {
        vyro::protocol::api::remote_router_connection payload;
        payload.set_uid(std::string(bytes, 'e'));
        testing::collector sent;
        for (int i = 0; i < count; ++i)
            the_router().send_message(vyro::router::make_envelope(V::Message_Verb_BROADCAST, events, &payload),
                                      sent.callback());
        return sent.wait_for_count(2 * static_cast<std::size_t>(count), seconds(60));
    }

    // A json client that answers one sync after a line on its input.
    std::unique_ptr<testing::child> waiting_client()
    {
        auto client = testing::start_session(m_port, {{"protocols", {"json"}},
                                                      {"steps", json::array({{{"recv", 1}},
                                                                             {{"event", "ready"}},
                                                                             {{"wait_stdin", true}},
                                                                             sync_step("asked"),
                                                                             {{"recv", 1}},
                                                                             {{"close", true}}})}});
        EXPECT_EQ("EVENT ready", client->read_until("EVENT"));
        return client;
    }
};

// The same limits, but a handshake time-out long enough to tell a refused
// connection from one that timed out.
class cap_test : public bounds_test {
protected:
    server_parameters parameters() override
    {
        auto p = bounds_test::parameters();
        p.handshake_timeout = std::chrono::seconds(10);
        return p;
    }
};

TEST_F(cap_test, connections_past_the_cap_are_refused_while_the_others_are_served)
{
    auto served = waiting_client();
    ASSERT_EQ(1u, impl().live_connection_count());
    // Twenty sockets of another user that never say anything: six fill
    // what the cap leaves the users other than root (two of the eight are
    // root's room) and wait for the handshake time-out; the others are
    // closed on arrival.
    auto crowd = testing::start_client({"tcp", std::to_string(m_port), "20"}, true);
    ASSERT_EQ("OPEN 20", crowd->read_until("OPEN"));
    for (int gone = 0; gone < 14; ++gone)
        ASSERT_NE("", crowd->read_until("GONE", std::chrono::seconds(20)));
    EXPECT_TRUE(m_log.contains("refusing a connection"));
    EXPECT_EQ(7u, impl().live_connection_count());
    // Root's room: another of its clients gets in past the others (which
    // may have reached their handshake time-out by now on a loaded machine).
    auto second = waiting_client();
    second->write_line("ask");
    EXPECT_EQ("asked", testing::frame_of(second->read_until("FRAME"))["msgId"]);

    // The client inside is served meanwhile.
    served->write_line("ask");
    const auto answer = testing::frame_of(served->read_until("FRAME"));
    EXPECT_EQ("asked", answer["msgId"]);
    EXPECT_EQ("SUCCESS", answer["result"]["code"]);

    // The six that got in leave at their handshake time-out; the places
    // they free take new clients.
    ASSERT_NE("", crowd->read_until("DONE", std::chrono::seconds(60)));
    EXPECT_EQ(20u, count_lines(*crowd, "GONE"));
    auto next = waiting_client();
    next->write_line("ask");
    EXPECT_EQ("asked", testing::frame_of(next->read_until("FRAME"))["msgId"]);
}

TEST_F(bounds_test, slow_handshakes_slow_messages_and_silence_are_cut_by_their_time_outs)
{
    struct row {
        const char* what;
        std::vector<std::string> arguments;
        std::string cut;  // the client's line once the server has cut it
    };
    const std::string port = std::to_string(m_port);
    const row rows[] = {
        {"a socket that never sends its handshake", {"tcp", port, "1"}, "GONE"},
        {"a message begun and never finished", {"raw", port, "slow_frame", "-", "json"}, "EOF"},
        {"a connection that answers no ping", {"raw", port, "silent", "-", "json"}, "EOF"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto attacker = testing::start_client(r.arguments, true);
        const auto began = std::chrono::steady_clock::now();
        const auto line = attacker->read_until(r.cut.substr(0, 4), std::chrono::seconds(30));
        ASSERT_EQ(r.cut, line.substr(0, r.cut.size())) << "never cut\n" << testing::last_lines(*attacker);
        const auto elapsed = std::chrono::steady_clock::now() - began;
        EXPECT_GE(elapsed, milliseconds(600));
        EXPECT_LT(elapsed, std::chrono::seconds(20 * testing::slowdown));
    }
    EXPECT_TRUE(m_log.contains("message is still arriving"));

    // A client that answers pings stays however quiet it is.
    auto quiet = waiting_client();
    ASSERT_FALSE(vyro::testing::eventually([&] { return impl().live_connection_count() == 0; }, milliseconds(3000)));
    quiet->write_line("ask");
    EXPECT_EQ("asked", testing::frame_of(quiet->read_until("FRAME"))["msgId"]);
}

// Time-outs longer than the time the reader below needs to read, unseen,
// the part of its receive buffer that it reads without advertising room
// again (up to half of it: some megabytes at 2 MiB/s).
class backlog_test : public bounds_test {
protected:
    server_parameters parameters() override
    {
        auto p = bounds_test::parameters();
        p.idle_timeout = std::chrono::milliseconds(3000);
        p.pong_timeout = std::chrono::milliseconds(3000);
        return p;
    }
};

TEST_F(backlog_test, a_subscriber_taking_its_backlog_slowly_stays_and_one_taking_nothing_is_cut)
{
    // Both are root's and have said nothing since they subscribed. The one
    // that reads takes 2 MiB a second of megabytes queued for it: its ping
    // waits seconds behind them, far past the pong's time, yet it is never
    // closed while it takes bytes. The other stops taking once its buffers
    // are full: it is pinged and closed within the idle and pong times.
    // It waits for the first broadcast however late the test sends it on a
    // loaded machine, and takes the backlog as long as its frames keep
    // coming: the quiet that ends it is far past the half second a frame
    // takes it, for the server makes and sends megabyte frames slowly on a
    // loaded machine or under a sanitizer.
    auto taker = subscriber({{{"recv_path", events}},
                             {{"recv_until_quiet", {{"rate", 2 * 1024 * 1024}, {"quiet", 10 * testing::slowdown}}}},
                             sync_step("after"),
                             {{"recv_path", s_remote_router_connections}},
                             {{"event", "still open"}},
                             {{"close", true}}});
    auto staller = subscriber({{{"wait_stdin", true}}, {{"expect_close", true}}});
    const auto began = std::chrono::steady_clock::now();

    ASSERT_TRUE(broadcast(12, 1000 * 1000));

    const char* const cut = "no answer to a ping";
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_log.contains(cut); }, seconds(30 * testing::slowdown)))
        << "the subscriber that takes nothing was never cut";
    EXPECT_GE(std::chrono::steady_clock::now() - began, impl().limits().pong_timeout);

    std::string outcome;
    do
        outcome = taker->read_line(seconds(120));
    while (outcome.rfind("FRAME", 0) == 0);
    ASSERT_EQ("EVENT still open", outcome) << "the subscriber taking its backlog was closed";
    std::size_t received = 0;
    for (const auto& line : taker->lines())
        received += line.rfind("FRAME {\"size\"", 0) == 0 ? 1 : 0;
    EXPECT_GT(received, 2u);
    EXPECT_EQ(1u, m_log.count(cut));
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().live_connection_count() == 0; }, seconds(30)));
    staller->write_line("done");
}

TEST_F(bounds_test, a_subscriber_reading_in_small_pieces_stays_and_is_cut_once_it_stops)
{
    // Its receive buffer is the kernel's default: it offers room again only
    // once a segment's worth (64 KiB on loopback) is free, so 500 bytes read
    // every 100 ms move nothing the server's own socket shows for many
    // seconds, several idle and pong times of this fixture over. Its
    // reads are all there is to tell it from a client that takes nothing.
    const std::string cut = "no answer to a ping";
    auto trickle =
        testing::start_client_as(testing::attacker_uid, {"trickle", std::to_string(m_port), events, "500", "100"});
    ASSERT_EQ("READY", trickle->read_until("READY"));
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().registry().subscription_total() == 1; }));
    ASSERT_TRUE(broadcast(10, 100 * 1000));

    EXPECT_FALSE(vyro::testing::eventually([&] { return m_log.contains(cut) || impl().live_connection_count() == 0; },
                                           milliseconds(6000)))
        << "closed while it read";
    trickle->write_line("stop");
    EXPECT_LT(0u, testing::number_after(trickle->read_until("READ"), "READ "));

    // Reading nothing from then on, it is pinged and closed.
    EXPECT_TRUE(vyro::testing::eventually([&] { return m_log.contains(cut); }, seconds(30 * testing::slowdown)))
        << "never cut once it stopped reading";
    trickle->write_line("done");
}

TEST_F(bounds_test, routes_subscriptions_and_waiting_requests_are_capped_per_connection)
{
    const json announce = {{"verb", "BROADCAST"},
                           {"path", s_register_remote_route_handler},
                           {"origin", "R"},
                           {"payload", {{"route", {{{"verb", "GET"}, {"path", "R/"}}}}}}};
    // This process's user's own router: this process's requests reach no
    // remote router of another user.
    auto client = testing::start_session(
        m_port,
        {{"protocols", {"json"}},
         {"steps",
          json::array(
              {hello_step("R"),
               {{"flood", {{"message", announce}, {"count", 10}, {"key", "routes"}, {"prefix", "R/p"}}}},
               {{"flood", {{"message", {{"verb", "SUBSCRIBE"}}}, {"count", 10}, {"key", "path"}, {"prefix", "/s"}}}},
               sync_step(),
               {{"recv_path", s_remote_router_connections}},
               {{"event", "ready"}},
               {{"drain", true}}})}},
        false);
    ASSERT_EQ("EVENT ready", client->read_until("EVENT"));
    const auto routes = all_routes();
    int gets = 0;
    int subscriptions = 0;
    for (const auto& route : routes.route()) {
        gets += route.verb() == V::Message_Verb_GET && route.path().rfind("R/p", 0) == 0;
        subscriptions += route.verb() == V::Message_Verb_BROADCAST && route.path().rfind("/s", 0) == 0;
    }
    EXPECT_EQ(5, gets);
    EXPECT_EQ(5, subscriptions);
    EXPECT_TRUE(m_log.contains("holds 5 routes, the limit"));
    EXPECT_TRUE(m_log.contains("a client reached 5 subscriptions"));

    // Three requests may wait for its answers; the fourth is turned away.
    testing::collector done;
    for (int i = 0; i < 4; ++i)
        the_router().send_message(vyro::router::make_envelope(V::Message_Verb_GET, "R/p0", nullptr), done.callback());
    ASSERT_TRUE(done.wait_for_count(1));
    EXPECT_EQ(vyro::protocol::Result_Code_NOT_READY, done.requests().front()->result_code());
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().pending_request_count() == 3; }));
    client.reset();
    ASSERT_TRUE(done.wait_for_count(4));
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(vyro::protocol::Result_Code_UNREACHABLE, done.requests()[i]->result_code());
}

// The memory bound with the server's default limits of bytes. Its time-outs
// are raised: on a loaded machine the client takes longer than the message
// time-out to send its frames, and a held frame cut for being slow gives its
// room to the next connection (the test counted both as held).
class memory_test : public testing::clients_as_other_users_fixture {
protected:
    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        p.message_timeout = p.idle_timeout = std::chrono::minutes(10);
        return p;
    }
};

TEST_F(memory_test, twenty_connections_of_one_user_holding_unfinished_frames_stay_within_its_share)
{
    const std::size_t largest = impl().limits().max_message_bytes;
    const std::size_t share = impl().limits().max_bytes_per_user;
    constexpr std::size_t claim = 30000000;
    // Settles what the server allocates at its first connections.
    {
        auto warm = testing::start_session(
            m_port, {{"protocols", {"json"}}, {"steps", json::array({sync_step(), {{"recv", 2}}, {{"close", true}}})}});
        ASSERT_NE("", warm->read_until("DONE"));
    }
    const std::size_t before = testing::resident_bytes();

    // A frame announced past the limit ends its connection at its header.
    const std::string past = std::to_string(largest + 1);
    auto too_big = testing::start_client({"hold", std::to_string(m_port), "20", past, past}, true);
    // Frames under it are read as they come while the user's share lasts,
    // and one more as its one message past the share; each connection past
    // that waits at its frame's header, unread, never closed for it.
    auto held = testing::start_client(
        {"hold", std::to_string(m_port), "20", std::to_string(claim), std::to_string(claim - 1)}, true);
    ASSERT_EQ("READY", too_big->read_until("READY", std::chrono::seconds(300)));
    ASSERT_EQ("READY", held->read_until("READY", std::chrono::seconds(300)));
    EXPECT_EQ(20u, count_lines(*too_big, "CUT"));
    const std::size_t kept = count_lines(*held, "HELD");
    EXPECT_GE(kept, 1u);
    EXPECT_LE((kept - 1) * claim, share);
    EXPECT_EQ(20u, kept + count_lines(*held, "WAITING")) << testing::last_lines(*held, 40);
    EXPECT_LE(impl().held_bytes(), share + claim);
    EXPECT_GE(impl().held_bytes(), claim);

    // Another user is served meanwhile; two rounds, so that the connection
    // thread has read what the held frames had waiting.
    for (int round = 0; round < 2; ++round) {
        auto probe = testing::start_session_as(
            testing::second_uid(), m_port,
            {{"protocols", {"json"}}, {"steps", json::array({sync_step(), {{"recv", 2}}, {{"close", true}}})}});
        ASSERT_NE("", probe->read_until("DONE"));
        EXPECT_EQ(2u, testing::frames_of(*probe).size());
    }
    const std::size_t after = testing::resident_bytes();
    const std::size_t grown = after > before ? after - before : 0;
    // api/README.md: one user's share of bytes and one message past it,
    // plus room for the sanitizers' own bookkeeping. Without shares the
    // same clients held 20 x 30 MB.
    EXPECT_LT(grown, testing::resident_factor * (share + claim + 64u * 1024 * 1024))
        << "grew by " << grown / (1024 * 1024) << " MiB";
    RecordProperty("grown_mib", static_cast<int>(grown / (1024 * 1024)));
    too_big->write_line("done");
    held->write_line("done");
}

}  // namespace
}  // namespace vyro::api
