// The owners of connections and the answers of a heavy user, under attack
// (uid 65534, a process of its own): a client that is gone before the
// server asks who it is counts for no user; a heavy but well-behaved user
// gets every answer.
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

constexpr int client_timeout = 300;

class owner_shares_test : public testing::clients_as_other_users_fixture {
protected:
    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        // Dozens of python clients starting at once beside other tests on a
        // loaded machine send their upgrade request seconds after their
        // connect: closing them for it is the handshake time-out's test
        // (bounds_test), not what these tests look at.
        p.handshake_timeout = std::chrono::seconds(client_timeout);
        return p;
    }

    void routes(testing::test_endpoint& e) override
    {
        testing::register_size_echo(e, "/big");
        e.register_get_handler("/echo",
                               [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); });
        // Gives client broadcasts on the path their payload's type.
        e.register_handler_for(
            V::Message_Verb_BROADCAST, "/test/events",
            [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); },
            std::make_shared<remote_router_connection>());
    }
};

TEST_F(owner_shares_test, clients_gone_before_they_are_looked_up_count_for_nobody)
{
    // Many connections of another user, each closed at once: the kernel
    // names uid 0 for what lingers of them, and they must not be root's.
    // Scaled from 60,000: closed client-first, each holds an ephemeral
    // port in TIME_WAIT, and tests running beside this one need ports too.
    const int connections = testing::full_scale() ? 60000 : 3000;
    auto churn =
        testing::start_client_as(testing::attacker_uid, {"churn", std::to_string(m_port), std::to_string(connections)});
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
    const auto connected =
        testing::number_after(churn->read_until("DONE", std::chrono::seconds(client_timeout)), "DONE ");
    EXPECT_LT(0u, connected);
    RecordProperty("connected", static_cast<int>(connected));
    ASSERT_NE("", big->read_until("DONE", std::chrono::seconds(client_timeout)));
    const auto frames = testing::frames_of(*big);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ("SUCCESS", frames[1]["result"]["code"]);
    for (const auto& entry : m_log.entries())
        EXPECT_EQ(std::string::npos, entry.message.find("of user 0")) << entry.message;
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().live_connection_count() == 0; }));
}

// Each client's GETs arrive a read buffer at a time; the router's throttle
// must pace them as a sender pushing one at a time, not hold a connection's
// reading for the sum of every pause its read asked (which had this at 60
// answers a second). Requests read while the user's share (bytes, or
// requests waiting for answers) is taken wait for room: every one is
// answered SUCCESS, none NOT_READY.
TEST_F(owner_shares_test, clients_of_one_user_pipelining_gets_each_get_every_answer_success)
{
    // A line per message at the debug level, kept by the capture, costs the
    // I/O thread more than the message: the product logs at the info level.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_info);
    constexpr int gets = 1000;
    // The second is every connection the user may have.
    for (const int clients : {32, 64}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        std::vector<std::unique_ptr<testing::child>> all;
        for (int i = 0; i < clients; ++i)
            all.push_back(testing::start_session_as(
                testing::attacker_uid, m_port,
                {{"protocols", {"json"}},
                 {"timeout", client_timeout},
                 {"steps",
                  json::array(
                      {{{"recv", 1}},
                       {{"flood",
                         {{"message", {{"verb", "GET"}, {"path", "/echo"}}}, {"count", gets}, {"key", "msgId"}}}},
                       {{"count_results", gets}},
                       {{"close", true}}})}}));
        for (auto& client : all) {
            const auto line = client->read_until("RESULTS", std::chrono::seconds(client_timeout));
            ASSERT_NE("", line) << testing::last_lines(*client);
            const auto codes = json::parse(line.substr(std::string("RESULTS ").size()));
            EXPECT_EQ(json({{"SUCCESS", gets}}), codes) << testing::last_lines(*client) << "\n"
                                                        << testing::last_warnings(m_log);
            client->read_until("DONE", std::chrono::seconds(client_timeout));
        }
        EXPECT_FALSE(m_log.contains("send queue full"));
        // Every connection gone before the next round takes the user's slots.
        all.clear();
        ASSERT_TRUE(vyro::testing::eventually([&] { return impl().live_connection_count() == 0; },
                                              std::chrono::seconds(client_timeout)));
    }
}

}  // namespace
}  // namespace vyro::api
