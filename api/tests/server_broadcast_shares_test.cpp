// Broadcasts and the owners of connections under attack: subscribers that
// never read (uid 65534, a process of its own) cost the server a bounded
// memory and lose only their own broadcasts; a subscriber that reads gets
// every one; a client that is gone before the server asks who it is counts
// for no user; a heavy but well-behaved user gets every answer.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using V = vyro::protocol::Message_Verb;
using nlohmann::json;
using std::chrono::milliseconds;
using testing::sync_step;
using vyro::protocol::api::remote_router_connection;

// Far above one round trip on a machine loaded at twice its cores (with
// the sanitizers), far below the minute that fan-outs of copies stalled
// the server for.
constexpr milliseconds answer_bound{3000};
constexpr int client_timeout = 300;

std::size_t number_after(const std::string& line, const std::string& prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0 ? std::stoul(line.substr(prefix.size())) : 0;
}

std::size_t frames_on(const testing::child& client, const std::string& path)
{
    std::size_t count = 0;
    for (const auto& frame : testing::frames_of(client))
        count += frame.value("path", "") == path;
    return count;
}

// Frames too big for the client to print (it gives their size only).
std::size_t big_frames(const testing::child& client)
{
    std::size_t count = 0;
    for (const auto& line : client.lines())
        count += line.compare(0, 6, "FRAME ") == 0 && nlohmann::json::parse(line.substr(6)).contains("size");
    return count;
}

class broadcast_shares_test : public testing::server_fixture {
protected:
    void SetUp() override
    {
        if (!testing::can_run_as_nobody())
            GTEST_SKIP() << "share tests run their clients as uids 65534 and 65533: they need root and setpriv";
        server_fixture::SetUp();
    }

    void routes(testing::test_endpoint& e) override
    {
        e.register_set_handler(
            "/big",
            [](std::shared_ptr<vyro::router::request> r) {
                remote_router_connection payload;
                r->unpack_payload_or_throw(&payload);
                remote_router_connection answer;
                answer.set_uid(std::to_string(payload.uid().size()));
                return r->complete_with_payload(answer);
            },
            std::make_shared<remote_router_connection>());
        e.register_get_handler("/echo",
                               [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); });
        // Gives client broadcasts on the path their payload's type.
        e.register_handler_for(
            V::Message_Verb_BROADCAST, "/test/events",
            [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); },
            std::make_shared<remote_router_connection>());
    }

    // A client of the second user subscribed to `path` that reads
    // `count` of its broadcasts (at most `rate` bytes a second when not 0).
    std::unique_ptr<testing::child> reader(const std::string& path, std::size_t count, std::size_t rate = 0)
    {
        json read = rate == 0 ? json{{"recv", count}} : json{{"recv_slowly", {{"count", count}, {"rate", rate}}}};
        json script = {{"protocols", {"json"}},
                       {"timeout", client_timeout},
                       {"steps", json::array({{{"recv", 1}},
                                              {{"send", {{"verb", "SUBSCRIBE"}, {"path", path}}}},
                                              sync_step(),
                                              {{"recv", 1}},
                                              {{"event", "subscribed"}},
                                              read,
                                              {{"close", true}}})}};
        if (rate != 0) {
            script["max_queue"] = 1;
        }
        auto client = testing::start_session_as(testing::second_uid, m_port, script);
        EXPECT_EQ("EVENT subscribed", client->read_until("EVENT", std::chrono::seconds(client_timeout)));
        return client;
    }
};

TEST_F(broadcast_shares_test, duplicate_subscriptions_that_never_read_cost_a_bounded_memory_and_stall_nobody)
{
    // At the product's level: the capture would keep a debug line for every
    // subscription, and that is not the server's memory.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_info);
    constexpr int connections = 16;
    constexpr int per_connection = 6250;  // 100,000 in all, within the user's share
    constexpr int broadcasts = 20;
    auto hog = testing::start_client_as(testing::attacker_uid,
                                        {"subscribers", std::to_string(m_port), std::to_string(connections),
                                         std::to_string(per_connection), "/test/events"});
    EXPECT_EQ(static_cast<std::size_t>(connections),
              number_after(hog->read_until("SUBSCRIBED", std::chrono::seconds(client_timeout)), "SUBSCRIBED "));
    ASSERT_EQ("READY", hog->read_until("READY"));
    // Every subscription is in once the I/O thread has read them all.
    const std::size_t held = std::size_t{connections} * per_connection * subscriptions::entry_cost("/test/events", "");
    ASSERT_TRUE(
        vyro::testing::eventually([&] { return impl().held_bytes() >= held; }, std::chrono::seconds(client_timeout)))
        << impl().held_bytes() << " of " << held;
    auto listener = reader("/test/events", broadcasts);
    auto p = start_probe(testing::second_uid, client_timeout);

    const std::size_t before = testing::resident_bytes();
    remote_router_connection event;
    event.set_uid(std::string(10 * 1000, 'e'));
    for (int i = 0; i < broadcasts; ++i)
        ASSERT_TRUE(round_trip(V::Message_Verb_BROADCAST, "/test/events", &event));
    EXPECT_LT(p.ask(), answer_bound);

    // The subscriber that reads loses nothing.
    ASSERT_NE("", listener->read_until("DONE", std::chrono::seconds(client_timeout)));
    EXPECT_EQ(static_cast<std::size_t>(broadcasts), frames_on(*listener, "/test/events"));
    // Those that never read lost the rest, and said so once per
    // connection at most.
    EXPECT_GT(impl().broadcasts_lost(), 0u);
    std::size_t loss_lines = 0;
    for (const auto& entry : m_log.entries())
        loss_lines += entry.message.find("loses broadcasts") != std::string::npos;
    EXPECT_LE(loss_lines, static_cast<std::size_t>(connections));
    EXPECT_LE(impl().held_bytes(), impl().limits().max_total_bytes);
    // Each connection holds at most its bound of broadcasts, and their
    // frames are shared: 2,000,000 copies of 10 kB were 7 GB.
    const std::size_t after = testing::resident_bytes();
    const std::size_t grown = after > before ? after - before : 0;
    const std::size_t bound = connections * impl().limits().max_broadcast_queue_bytes;
    EXPECT_LT(grown, bound + 256u * 1024 * 1024) << "grew by " << grown / (1024 * 1024) << " MiB";
    RecordProperty("grown_mib", static_cast<int>(grown / (1024 * 1024)));
    hog->write_line("done");
}

class slow_subscriber_test : public broadcast_shares_test {
protected:
    server_parameters parameters() override
    {
        auto p = broadcast_shares_test::parameters();
        // The same race as with 8 MiB and 1 MB broadcasts, scaled down.
        p.max_broadcast_queue_bytes = 1024u * 1024;
        return p;
    }
};

TEST_F(slow_subscriber_test, a_slow_subscriber_of_another_user_loses_broadcasts_and_is_never_closed)
{
    constexpr std::size_t sent = 48;
    constexpr std::size_t size = 256u * 1024;
    // Root's subscriber reads at 512 KiB/s; a publisher of another user
    // sends far faster than that (what the kernel's buffers take is never
    // lost, so it must send more than they hold).
    auto slow = testing::start_session(
        m_port, {{"protocols", {"json"}},
                 {"timeout", client_timeout},
                 {"max_queue", 1},
                 {"steps", json::array({{{"recv", 1}},
                                        {{"send", {{"verb", "SUBSCRIBE"}, {"path", "/test/events"}}}},
                                        sync_step(),
                                        {{"recv", 1}},
                                        {{"event", "subscribed"}},
                                        {{"recv_until_quiet", {{"rate", 512 * 1024}, {"quiet", 3}}}},
                                        {{"close", true}}})}});
    ASSERT_EQ("EVENT subscribed", slow->read_until("EVENT", std::chrono::seconds(client_timeout)));
    auto publisher = testing::start_session_as(
        testing::attacker_uid, m_port,
        {{"protocols", {"json"}},
         {"timeout", client_timeout},
         {"steps",
          json::array(
              {{{"recv", 1}},
               {{"send_sized",
                 {{"message", {{"verb", "BROADCAST"}, {"path", "/test/events"}}}, {"size", size}, {"count", sent}}}},
               sync_step(),
               {{"recv", 1}},
               {{"close", true}}})}});
    ASSERT_NE("", publisher->read_until("DONE", std::chrono::seconds(client_timeout)));
    ASSERT_NE("", slow->read_until("DONE", std::chrono::seconds(client_timeout)));
    const auto received = big_frames(*slow);
    // Never closed by the server: it ended the session itself.
    for (const auto& line : slow->lines())
        EXPECT_EQ(std::string::npos, line.find("CLOSED 1008")) << line;
    std::string published;
    for (const auto& line : publisher->lines())
        published += line.substr(0, 200) + "\n";
    EXPECT_GT(received, 0u) << published;
    EXPECT_GT(impl().broadcasts_lost(), 0u);
    // What it did not get is counted: every broadcast either came or was
    // lost.
    EXPECT_EQ(sent, received + impl().broadcasts_lost());
}

TEST_F(broadcast_shares_test, clients_gone_before_they_are_looked_up_count_for_nobody)
{
    // Many connections of another user, each closed at once: the kernel
    // names uid 0 for what lingers of them, and they must not be root's.
    auto churn = testing::start_client_as(testing::attacker_uid, {"churn", std::to_string(m_port), "3000"});
    auto big = testing::start_session(
        m_port,
        {{"protocols", {"json"}},
         {"timeout", client_timeout},
         {"steps",
          json::array({{{"recv", 1}},
                       {{"send_sized",
                         {{"message", {{"msgId", "big"}, {"verb", "SET"}, {"path", "/big"}}}, {"size", 25000000}}}},
                       {{"recv", 1}},
                       {{"close", true}}})}});
    EXPECT_LT(0u, number_after(churn->read_until("DONE", std::chrono::seconds(client_timeout)), "DONE "));
    ASSERT_NE("", big->read_until("DONE", std::chrono::seconds(client_timeout)));
    const auto frames = testing::frames_of(*big);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ("SUCCESS", frames[1]["result"]["code"]);
    for (const auto& entry : m_log.entries())
        EXPECT_EQ(std::string::npos, entry.message.find("of user 0")) << entry.message;
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().live_connection_count() == 0; }));
}

// Scaled down from 32 clients x 1,000 GETs: the router's throttle paces a
// flood to its queue, and under the sanitizers that many take minutes.
TEST_F(broadcast_shares_test, clients_of_one_user_pipelining_gets_each_get_every_answer)
{
    constexpr int clients = 4;
    constexpr int gets = 250;
    std::vector<std::unique_ptr<testing::child>> all;
    for (int i = 0; i < clients; ++i)
        all.push_back(testing::start_session_as(
            testing::attacker_uid, m_port,
            {{"protocols", {"json"}},
             {"timeout", client_timeout},
             {"steps",
              json::array(
                  {{{"recv", 1}},
                   {{"flood", {{"message", {{"verb", "GET"}, {"path", "/echo"}}}, {"count", gets}, {"key", "msgId"}}}},
                   {{"count_answers", gets}},
                   {{"close", true}}})}}));
    for (auto& client : all) {
        const auto line = client->read_until("ANSWERS", std::chrono::seconds(client_timeout));
        EXPECT_EQ(static_cast<std::size_t>(gets), number_after(line, "ANSWERS ")) << line;
    }
    EXPECT_FALSE(m_log.contains("send queue full"));
}

}  // namespace
}  // namespace vyro::api
