// Broadcasts against subscribers that do not keep up (each attacker a
// process of uid 65534): tens of thousands of duplicate subscriptions that
// never read must keep the server within its budget, its log quiet, another
// user answered and a reading subscriber served whole; a subscriber that
// reads slowly loses broadcasts (counted), never its connection.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/api/subscriptions.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using V = vyro::protocol::Message_Verb;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::sync_step;
using vyro::protocol::api::remote_router_connection;

// Far above one round trip on a machine loaded at twice its cores, far
// below the minute the unbounded fan-out stalled everybody for (the bound
// api/README.md gives).
constexpr milliseconds answer_bound{3000 * testing::slowdown};
constexpr int client_timeout = 300;
const std::string events = "/test/events";

std::size_t number_after(const std::string& line, const std::string& prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0 ? std::stoul(line.substr(prefix.size())) : 0;
}

class fanout_test : public testing::other_users_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        // Gives client broadcasts on the path their payload's type.
        e.register_handler_for(
            V::Message_Verb_BROADCAST, events,
            [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); },
            std::make_shared<remote_router_connection>());
    }

    // A session that subscribes to the events, says "ready", then runs
    // `reading`.
    json subscriber(const json& reading)
    {
        return {{"protocols", {"json"}},
                {"timeout", client_timeout},
                {"steps", testing::subscriber_steps(events, reading)}};
    }

    // Warnings and errors the server wrote.
    std::size_t warnings() const
    {
        std::size_t n = 0;
        for (const auto& entry : m_log.entries())
            n += entry.level <= vyro::kit::log_warning ? 1 : 0;
        return n;
    }
};

std::size_t frames_on(const testing::child& client, const std::string& path)
{
    std::size_t n = 0;
    for (const auto& frame : testing::frames_of(client))
        n += frame.value("path", "") == path ? 1 : 0;
    return n;
}

TEST_F(fanout_test, duplicate_subscriptions_that_never_read_hold_the_budget_and_stall_nobody)
{
    // Scaled from 100,000 to what the sanitizers subscribe within seconds
    // on a loaded two-core machine: each duplicate is a route the router
    // indexes, and every broadcast still meets every one of them.
    const int connections = testing::full_scale() ? 20 : 4;
    constexpr int per_connection = 5000;
    constexpr int burst = 200;

    auto reader = testing::start_session(m_port, subscriber({{{"recv", burst}}, {{"event", "read"}}}));
    ASSERT_EQ("EVENT ready", reader->read_until("EVENT", seconds(client_timeout)));
    auto crowd = testing::start_client_as(
        testing::attacker_uid,
        {"subscribers", std::to_string(m_port), std::to_string(connections), std::to_string(per_connection), events});
    EXPECT_EQ(static_cast<std::size_t>(connections),
              number_after(crowd->read_until("SUBSCRIBED", seconds(client_timeout)), "SUBSCRIBED "));
    ASSERT_EQ("READY", crowd->read_until("READY"));
    // Every subscription in the registry before the burst: the bytes held
    // reach their cost early (a message being received is granted room),
    // and a burst while the crowd's SUBSCRIBEs are still being read would
    // measure those reads, not the fan-out.
    const std::size_t wanted = static_cast<std::size_t>(connections) * per_connection + 1;
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().registry().subscription_total() >= wanted; },
                                          seconds(client_timeout)))
        << "subscribed " << impl().registry().subscription_total() << " of " << wanted;
    auto probe = start_probe(testing::second_uid(), client_timeout);

    const std::size_t before = testing::resident_bytes();
    const std::size_t warned_before = warnings();
    const auto began = std::chrono::steady_clock::now();
    remote_router_connection payload;
    payload.set_uid(std::string(10 * 1000, 'e'));
    testing::collector sent;
    for (int i = 0; i < burst; ++i)
        the_router().send_message(vyro::router::make_envelope(V::Message_Verb_BROADCAST, events, &payload),
                                  sent.callback());
    // Asked while the fan-out of the burst is under way.
    const auto answered = probe.ask();
    EXPECT_LT(answered, answer_bound);
    RecordProperty("answer_ms", static_cast<int>(answered.count()));
    // Each broadcast completes once per endpoint it reaches: the handler
    // above, and the server's endpoint that hands it to its subscribers.
    constexpr int endpoints = 2;
    ASSERT_TRUE(sent.wait_for_count(endpoints * burst, seconds(client_timeout)));

    // The subscriber that reads gets every event, in spite of the crowd.
    ASSERT_EQ("EVENT read", reader->read_until("EVENT", seconds(client_timeout)));
    EXPECT_EQ(static_cast<std::size_t>(burst), frames_on(*reader, events));
    const auto took = std::chrono::steady_clock::now() - began;

    // The crowd lost what did not fit its bound, and nothing of it grew
    // past the total: without bounds the 321 broadcasts grew the
    // server by 7 GB. The sanitizers add their quarantine (256 MiB) and
    // shadow to what is counted.
    EXPECT_GT(impl().broadcasts_lost(), 0u);
    RecordProperty("broadcasts_lost", static_cast<int>(impl().broadcasts_lost()));
    RecordProperty("took_ms", static_cast<int>(std::chrono::duration_cast<milliseconds>(took).count()));
    EXPECT_LE(impl().held_bytes(), impl().limits().max_total_bytes);
    const std::size_t after = testing::resident_bytes();
    const std::size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, impl().limits().max_total_bytes) << "grew by " << grown / (1024 * 1024) << " MiB";
    RecordProperty("grown_mib", static_cast<int>(grown / (1024 * 1024)));

    // Lost broadcasts are logged once per connection, and every other cause
    // at most a line a second: not a line per delivery (a million lines).
    EXPECT_LE(m_log.count("loses broadcasts"), static_cast<std::size_t>(connections));
    const auto elapsed = std::chrono::duration_cast<seconds>(took).count() + 1;
    const std::size_t warned = warnings() - warned_before;
    EXPECT_LE(warned, static_cast<std::size_t>(connections + 8 * elapsed)) << warned << " lines in " << elapsed << " s";
    RecordProperty("warnings", static_cast<int>(warned));
    crowd->write_line("done");
}

// A bound of 2 MiB per subscriber (instead of 8) keeps what the slow reader
// is left to read, with what the kernel's socket buffers hold besides, to a
// few frames. Its reading is slow, not stopped: no ping is asked of it.
class slow_subscriber_test : public fanout_test {
protected:
    server_parameters parameters() override
    {
        auto p = fanout_test::parameters();
        p.max_broadcast_queue_bytes = 2 * 1024 * 1024;
        p.idle_timeout = std::chrono::minutes(20);
        return p;
    }
};

TEST_F(slow_subscriber_test, a_slow_subscriber_of_root_loses_another_users_broadcasts_but_stays_open)
{
    // Root reads at 20 KiB/s, 50 s a frame, while the publisher, another
    // user, sends 1 MB broadcasts and reads the answer to each before the
    // next, as a program would. Its bytes queued for root are its own,
    // bounded per subscriber: root is never closed for them, and the
    // publisher's answers never wait for root's reading (were they paced by
    // it, the 24 would take 20 minutes). Once the publisher is done, root
    // reads what it kept at once. However loaded the machine, the publisher
    // is done within its deadline, when root has read a dozen frames at
    // most besides the ten or so its bound and the sockets' buffers keep.
    constexpr int messages = 24;
    constexpr auto publishing_deadline = seconds(2 * client_timeout);
    auto script = subscriber(
        {{{"recv_path", events}},
         {{"recv_until_quiet", {{"rate", 20 * 1024}, {"quiet", 20 * testing::slowdown}, {"until_stdin", true}}}},
         sync_step("after"),
         {{"recv_path", s_remote_router_connections}},
         {{"event", "still open"}},
         {{"close", true}}});
    // Frames wait in the server, not in the client's library nor in a
    // receive buffer the kernel would grow to megabytes.
    script["max_queue"] = 1;
    script["rcvbuf"] = 64 * 1024;
    auto slow = testing::start_session(m_port, script);
    ASSERT_EQ("EVENT ready", slow->read_until("EVENT", seconds(client_timeout)));

    json publishing = json::array({{{"recv", 1}}});
    for (int i = 0; i < messages; ++i) {
        publishing.push_back(
            {{"send_sized", {{"message", {{"verb", "BROADCAST"}, {"path", events}}}, {"size", 1000 * 1000}}}});
        publishing.push_back({{"recv_path", events}});
    }
    for (const auto& step : {sync_step("published"), json({{"recv_path", s_remote_router_connections}}),
                             json({{"event", "published"}}), json({{"close", true}})})
        publishing.push_back(step);
    const auto began = std::chrono::steady_clock::now();
    auto publisher = testing::start_session_as(
        testing::attacker_uid, m_port, {{"protocols", {"json"}}, {"timeout", client_timeout}, {"steps", publishing}});
    EXPECT_EQ("EVENT published", publisher->read_until("EVENT", publishing_deadline))
        << testing::last_lines(*publisher, 20) << testing::last_warnings(m_log);
    const auto published_in = std::chrono::steady_clock::now() - began;
    slow->write_line("hurry");
    ASSERT_EQ("EVENT still open", slow->read_until("EVENT", seconds(client_timeout)))
        << testing::last_lines(*slow, 20) << testing::last_warnings(m_log);
    // The client prints a frame over 64 KiB as its size only.
    std::size_t received = 0;
    for (const auto& line : slow->lines())
        received += line.rfind("FRAME {\"size\"", 0) == 0 ? 1 : 0;
    EXPECT_GT(received, 0u);
    // Every broadcast was read or counted lost, and root lost some.
    EXPECT_GE(impl().broadcasts_lost() + received, static_cast<std::uint64_t>(messages));
    EXPECT_LT(received, static_cast<std::size_t>(messages));
    RecordProperty("received", static_cast<int>(received));
    RecordProperty("published_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(published_in).count()));
    EXPECT_FALSE(m_log.contains("send queue full"));
    EXPECT_LE(m_log.count("loses broadcasts"), 1u);
}

}  // namespace
}  // namespace vyro::api
