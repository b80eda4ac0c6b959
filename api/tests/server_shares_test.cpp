// Fair shares among local users: what one user's clients do (run as uid
// 65534, each client a process of its own) must leave a second user (a uid
// no account has) able to connect and be answered, and the server within
// its documented budget.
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
using testing::hello_step;
using testing::sync_step;

// Far below the stalls the per-connection limits allowed (5 to 98 s), far
// above one round trip on a machine loaded at twice its cores.
constexpr milliseconds answer_bound{3000 * testing::slowdown};
constexpr int client_timeout = 300;

json announcement(const std::string& origin, const std::string& path)
{
    return {{"verb", "BROADCAST"},
            {"path", s_register_remote_route_handler},
            {"origin", origin},
            {"payload", {{"route", {{{"verb", "GET"}, {"path", path}}}}}}};
}

class shares_test : public testing::clients_as_other_users_fixture {
protected:
    void routes(testing::test_endpoint& e) override { testing::register_size_echo(e, "/big"); }

    probe second_user() { return start_probe(testing::second_uid(), client_timeout); }
    std::unique_ptr<testing::child> attacker(json steps)
    {
        return start_hostile(testing::attacker_uid, std::move(steps), client_timeout);
    }
};

TEST_F(shares_test, a_user_with_256_connections_leaves_room_for_a_second_user)
{
    // 200 finished handshakes (they answer pings: the library does) and 56
    // that stop halfway.
    auto crowd = testing::start_client_as(testing::attacker_uid, {"many", std::to_string(m_port), "200", "56"});
    const auto opened =
        testing::number_after(crowd->read_until("OPENED", std::chrono::seconds(client_timeout)), "OPENED ");
    ASSERT_EQ("READY", crowd->read_until("READY"));
    const std::size_t share = impl().limits().max_connections_per_user;
    EXPECT_GT(opened, 0u);
    EXPECT_LE(opened, share);
    EXPECT_LE(impl().live_connection_count(), share);
    EXPECT_TRUE(m_log.contains("its user's share"));

    auto p = second_user();
    EXPECT_LT(p.ask(), answer_bound);
    crowd->write_line("done");
}

TEST_F(shares_test, thirty_two_connections_of_routes_then_the_route_list_stall_nobody_and_stay_in_budget)
{
    // At the product's level: the capture would keep a debug line for every
    // route, and that is not the server's memory.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_info);
    const std::size_t before = testing::resident_bytes();
    auto announcer = testing::start_client_as(testing::attacker_uid, {"routes", std::to_string(m_port), "32", "32768"});
    ASSERT_EQ("READY", announcer->read_until("READY", std::chrono::seconds(600)));
    const std::size_t share = impl().limits().max_bytes_per_user;
    // A small message that found the share taken by room granted to the
    // user's other messages is let in, owed past it: at most 64 KiB for each
    // of the 32 connections.
    EXPECT_LE(impl().held_bytes(), share + 32 * 64 * 1024);
    EXPECT_TRUE(m_log.contains("past what its user may hold"));
    // What got in is what the share pays for, not what was sent.
    const std::size_t held = routes_with_prefix(V::Message_Verb_GET, "R");
    EXPECT_GT(held, 0u) << testing::last_lines(*announcer) << "\n" << testing::last_warnings(m_log);
    EXPECT_LE(held, share / subscriptions::entry_cost("R0/p0", ""));

    // The attacker asks for every route; the second user is answered
    // meanwhile.
    auto lister = testing::start_session_as(
        testing::attacker_uid, m_port,
        {{"protocols", {"json"}},
         {"timeout", client_timeout},
         {"steps", json::array({{{"recv", 1}},
                                {{"send", {{"msgId", "all"}, {"verb", "GET"}, {"path", "/routes"}}}},
                                {{"event", "asked"}},
                                {{"recv", 1}},
                                {{"close", true}}})}});
    auto p = second_user();
    ASSERT_EQ("EVENT asked", lister->read_until("EVENT"));
    EXPECT_LT(p.ask(), answer_bound);
    const auto listed = lister->read_until("FRAME", std::chrono::seconds(client_timeout));
    ASSERT_NE("", listed) << testing::last_lines(*lister) << "\n" << testing::last_warnings(m_log);
    const auto frame = nlohmann::json::parse(listed.substr(6));
    // Either parsed (small) or only its size: at most the answer's bound.
    if (frame.contains("size")) {
        EXPECT_LE(frame["size"].get<std::size_t>(), 20u * 1024 * 1024);
    }

    const std::size_t after = testing::resident_bytes();
    const std::size_t grown = after > before ? after - before : 0;
    // The counted share (a route counts about what it costs in a release
    // build) and the route list's answer, with the sanitizers' share: a
    // redzone and shadow for every small allocation (several per route),
    // and a quarantine of 256 MiB that freed memory waits in, with the
    // allocator's per-thread caches beside it (measured up to 1,057 MiB on
    // a quiet machine, where the lister's answer is read sooner; 1,820 MiB
    // under ThreadSanitizer, whose shadow the slowdown scales). Without
    // shares all 1,048,576 routes were held: several GiB.
    EXPECT_LT(grown, 6 * share + testing::slowdown * 512u * 1024 * 1024)
        << "grew by " << grown / (1024 * 1024) << " MiB for " << held << " routes";
    RecordProperty("grown_mib", static_cast<int>(grown / (1024 * 1024)));
    announcer->write_line("done");
}

// Twenty routes and twenty subscriptions, each with a path of 3.9 MB (full
// scale).
TEST_F(shares_test, paths_of_megabytes_are_refused)
{
    // Scaled, a hundred times the limit (a megabytes-long message takes the
    // sanitized server about a second to read).
    const std::size_t long_path = testing::full_scale() ? 3900000 : 400000;
    auto client = attacker(
        json::array({hello_step("R"),
                     {{"send_sized",
                       {{"message", announcement("R", "R/")}, {"size", long_path}, {"into", "route"}, {"count", 20}}}},
                     {{"send_sized",
                       {{"message", {{"verb", "SUBSCRIBE"}, {"path", "/sub/"}}},
                        {"size", long_path},
                        {"into", "path"},
                        {"count", 20}}}},
                     {{"send", announcement("R", "R/short")}}}));
    EXPECT_EQ(0u, routes_with_prefix(V::Message_Verb_GET, "R/u"));
    EXPECT_EQ(0u, routes_with_prefix(V::Message_Verb_BROADCAST, "/sub/"));
    // The short route of the same client still got in.
    EXPECT_EQ(1u, routes_with_prefix(V::Message_Verb_GET, "R/short"));
    EXPECT_LT(impl().held_bytes(), 1024u * 1024);
    std::size_t lines = 0;
    for (const auto& entry : m_log.entries())
        lines += entry.message.find("a path longer than the limit") != std::string::npos;
    EXPECT_EQ(1u, lines);
    client->write_line("drop");
}

// Duplicates withdrawn in linear time, off the I/O thread: the user's byte
// share is raised so that all of them are held.
class duplicates_test : public shares_test {
protected:
    server_parameters parameters() override
    {
        auto p = shares_test::parameters();
        p.max_bytes_per_user = p.max_total_bytes = 2048u * 1024 * 1024;
        return p;
    }
};

TEST_F(duplicates_test, eight_clients_dropping_thousands_of_duplicate_subscriptions_stall_nobody)
{
    // Scaled, each client's flood is a quarter (the clients' own sending
    // took most of the test's time under load); withdrawing them one by one
    // in the I/O thread stalls the server at either size.
    const int count = testing::full_scale() ? 32768 : 8192;
    std::vector<std::unique_ptr<testing::child>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(attacker(json::array(
            {{{"flood",
               {{"message", {{"verb", "SUBSCRIBE"}, {"path", "/dup"}}}, {"count", count}, {"key", "msgId"}}}}})));
    auto p = second_user();
    const auto open = impl().live_connection_count();
    for (auto& client : clients)
        client->write_line("drop");
    for (auto& client : clients)
        EXPECT_EQ("CLOSED dropped", client->read_until("CLOSED"));
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().live_connection_count() <= open - 8; }));
    EXPECT_LT(p.ask(), answer_bound);

    ASSERT_TRUE(impl().janitor().wait_until_idle(std::chrono::seconds(120)));
    EXPECT_EQ(0u, routes_with_prefix(V::Message_Verb_BROADCAST, "/dup"));
    // The probe's last answer is given back once the library has written
    // it and the server has looked at the queue again.
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() == 0; }))
        << impl().held_bytes() << " bytes still held";
}

TEST_F(shares_test, a_set_of_twenty_megabytes_is_answered)
{
    constexpr std::size_t size = 20000000;
    auto client = testing::start_session_as(
        testing::second_uid(), m_port,
        {{"protocols", {"json"}},
         {"timeout", client_timeout},
         {"steps",
          json::array(
              {{{"recv", 1}},
               {{"send_sized", {{"message", {{"msgId", "big"}, {"verb", "SET"}, {"path", "/big"}}}, {"size", size}}}},
               {{"recv", 1}},
               {{"close", true}}})}});
    ASSERT_NE("", client->read_until("DONE", std::chrono::seconds(client_timeout)));
    const auto frames = testing::frames_of(*client);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ("big", frames[1]["msgId"]);
    EXPECT_EQ("SUCCESS", frames[1]["result"]["code"]);
    EXPECT_EQ(std::to_string(size), frames[1]["payload"]["uid"]);
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() == 0; }));
}

TEST_F(shares_test, hellos_that_would_take_a_name_are_refused_and_logged_once)
{
    const std::string own = the_router().origin();
    // The real router links first.
    auto real = attacker(json::array({hello_step("R"), {{"send", announcement("R", "R/real")}}}));
    const std::vector<std::string> refused = {own,
                                              "R",
                                              "R\n[api] error: forged",
                                              std::string("R\0x", 3),
                                              "R\xe2\x80\xae"
                                              "cba",
                                              std::string(257, 'n'),
                                              "R\xc2\x85"};
    json steps = json::array();
    for (const auto& name : refused) {
        steps.push_back(hello_step(name));
        steps.push_back(hello_step(name));
    }
    auto squatter = attacker(steps);
    auto done = round_trip(V::Message_Verb_GET, s_remote_router_connections);
    ASSERT_TRUE(done);
    vyro::protocol::api::remote_router_connections list;
    ASSERT_TRUE(done->unpack_payload(&list));
    ASSERT_EQ(1, list.connections_size());
    EXPECT_EQ("R", list.connections(0).uid());
    EXPECT_EQ(1u, routes_with_prefix(V::Message_Verb_GET, "R/real"));
    // Refused once per connection, whatever it tries afterwards; the
    // newline of a name never makes a line of its own.
    std::size_t lines = 0;
    for (const auto& entry : m_log.entries()) {
        if (entry.message.find("add_remote_router_connection: uid") == std::string::npos)
            continue;
        ++lines;
        EXPECT_EQ(entry.message.size() - 1, entry.message.find('\n')) << entry.message;
    }
    EXPECT_EQ(1u, lines);

    // Once the real router's link closes, its name is free again.
    real->write_line("drop");
    ASSERT_EQ("CLOSED dropped", real->read_until("CLOSED"));
    auto next = attacker(json::array({hello_step("R")}));
    EXPECT_TRUE(vyro::testing::eventually([&] {
        auto again = round_trip(V::Message_Verb_GET, s_remote_router_connections);
        vyro::protocol::api::remote_router_connections now;
        return again && again->unpack_payload(&now) && now.connections_size() == 1;
    }));
    squatter->write_line("drop");
    next->write_line("drop");
}

TEST_F(shares_test, a_refused_path_with_newlines_is_logged_on_one_line)
{
    auto client =
        attacker(json::array({hello_step("R"), {{"send", announcement("R", "Q\n[api] error: forged\r\x1b[2K")}}}));
    bool found = false;
    for (const auto& entry : m_log.entries()) {
        if (entry.message.find("forged") == std::string::npos)
            continue;
        found = true;
        EXPECT_EQ(entry.message.size() - 1, entry.message.find('\n')) << entry.message;
        EXPECT_NE(std::string::npos, entry.message.find("Q\\n[api] error: forged\\r\\x1b[2K")) << entry.message;
    }
    EXPECT_TRUE(found);
    client->write_line("drop");
}

}  // namespace
}  // namespace vyro::api
