// A small message's way through the server never waits for the table of
// open connections: the I/O thread finds a connection's state once per
// message, without the table's mutex (it is the table's only writer), and
// hands it along; an answer completed on a router thread carries it in its
// callback. Here another thread holds the table for as long as the clients'
// requests take there and back: were any step of their way to take the
// mutex, the I/O thread would stop there and no answer would come. So
// with a remote router's hello and route announcement.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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
using std::chrono::seconds;
using testing::sync_step;
using vyro::protocol::api::remote_router_connection;

constexpr int client_timeout = 120;
constexpr int requests = 64;
const std::string route = "R/q";

class message_path_test : public testing::server_fixture {
protected:
    void TearDown() override
    {
        m_asker.reset();
        m_router.reset();
        server_fixture::TearDown();
    }

    // A remote router "R" that answers GET R/q at once, linked and
    // announced before the table is held.
    void start_router()
    {
        const json steps = json::array({testing::hello_step("R"),
                                        {{"recv_path", s_remote_router_hello}},
                                        {{"send",
                                          {{"verb", "BROADCAST"},
                                           {"path", s_register_remote_route_handler},
                                           {"origin", "R"},
                                           {"payload", {{"route", {{{"verb", "GET"}, {"path", route}}}}}}}}},
                                        sync_step(),
                                        {{"recv_path", s_remote_router_connections}},
                                        {{"event", "ready"}},
                                        {{"serve", {{"rate", 100000}}}}});
        m_router = testing::start_session(
            m_port, {{"protocols", {"json"}}, {"origin_id", "R"}, {"timeout", client_timeout}, {"steps", steps}});
        ASSERT_EQ("EVENT ready", m_router->read_until("EVENT", seconds(client_timeout)));
    }

    // A client, greeted and ready, that sends `requests` GETs of `path` at
    // once when told, then counts their answers by result.
    void start_asker(const std::string& path)
    {
        const json steps = json::array({sync_step(),
                                        {{"recv_path", s_remote_router_connections}},
                                        {{"event", "ready"}},
                                        {{"wait_stdin", true}},
                                        {{"flood",
                                          {{"message", {{"verb", "GET"}, {"path", path}}},
                                           {"count", requests},
                                           {"key", "msgId"},
                                           {"prefix", "q"}}}},
                                        {{"count_results", requests}}});
        m_asker =
            testing::start_session(m_port, {{"protocols", {"json"}}, {"timeout", client_timeout}, {"steps", steps}});
        ASSERT_EQ("EVENT ready", m_asker->read_until("EVENT", seconds(client_timeout)));
    }

    std::unique_ptr<testing::child> m_router;
    std::unique_ptr<testing::child> m_asker;
};

TEST_F(message_path_test, requests_are_answered_while_another_thread_holds_the_table_of_connections)
{
    struct path_case {
        const char* name;
        std::string path;
    };
    // The server's own route is answered by its endpoint (a router worker,
    // or the I/O thread itself when that queue is idle); a remote router's
    // is forwarded on its link and answered by that router's own message.
    const path_case cases[] = {{"the server's own route", s_remote_router_connections},
                               {"a remote router's route", route}};
    ASSERT_NO_FATAL_FAILURE(start_router());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_asker(c.path));
        json answers;
        {
            auto held = impl().hold_connections_table();
            m_asker->write_line("ask");
            answers = testing::results_of(*m_asker, testing::generous);
        }
        EXPECT_EQ(json({{"SUCCESS", requests}}), answers)
            << "answers while the table was held: " << answers.dump() << "\n"
            << testing::last_lines(*m_asker) << testing::last_warnings(m_log);
        m_asker.reset();
    }
}

// A remote router's own messages take the table's mutex nowhere either:
// its hello and its route announcement are read and acted on while another
// thread holds the table (the table of linked routers is the I/O thread's
// alone), and the route it announced then is answered.
TEST_F(message_path_test, a_remote_router_links_and_announces_while_another_thread_holds_the_table)
{
    const std::string late_route = "L/q";
    const json steps = json::array({{{"recv", 1}},
                                    {{"event", "greeted"}},
                                    {{"wait_stdin", true}},
                                    testing::hello_step("L"),
                                    {{"recv_path", s_remote_router_hello}},
                                    {{"send",
                                      {{"verb", "BROADCAST"},
                                       {"path", s_register_remote_route_handler},
                                       {"origin", "L"},
                                       {"payload", {{"route", {{{"verb", "GET"}, {"path", late_route}}}}}}}}},
                                    sync_step(),
                                    {{"recv_path", s_remote_router_connections}},
                                    {{"event", "linked"}},
                                    {{"serve", {{"rate", 100000}}}}});
    m_router = testing::start_session(
        m_port, {{"protocols", {"json"}}, {"origin_id", "L"}, {"timeout", client_timeout}, {"steps", steps}});
    ASSERT_EQ("EVENT greeted", m_router->read_until("EVENT", seconds(client_timeout)))
        << testing::last_lines(*m_router);
    ASSERT_NO_FATAL_FAILURE(start_asker(late_route));
    json answers;
    std::string linked;
    {
        auto held = impl().hold_connections_table();
        m_router->write_line("link");
        linked = m_router->read_until("EVENT", testing::generous);
        if (linked == "EVENT linked") {
            m_asker->write_line("ask");
            answers = testing::results_of(*m_asker, testing::generous);
        }
    }
    ASSERT_EQ("EVENT linked", linked) << "while the table was held\n"
                                      << testing::last_lines(*m_router) << testing::last_warnings(m_log);
    EXPECT_EQ(json({{"SUCCESS", requests}}), answers) << "answers while the table was held: " << answers.dump() << "\n"
                                                      << testing::last_lines(*m_asker) << testing::last_warnings(m_log);
}

// A message that several routes take (a client's broadcast to a path an
// endpoint handles and another client subscribes to) is one request per
// route, each completed on its own thread with a copy of the sender's
// callback. What the send holds (its charge, the count of requests on the
// workers) is given back once, however many complete it and in whatever
// order: were each completion to give it back, the count would fall one
// below zero per broadcast, and two completions at once would both take
// the charge (a double free under AddressSanitizer, a race under
// ThreadSanitizer).
class multi_route_test : public testing::server_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        e.register_handler_for(
            V::Message_Verb_BROADCAST, shared_path,
            [this](std::shared_ptr<vyro::router::request> r) {
                const auto status = r->complete_with_success();
                m_handled.fetch_add(1);
                return status;
            },
            std::make_shared<remote_router_connection>());
    }

    const std::string shared_path = "/test/shared";
    std::atomic<int> m_handled{0};
};

TEST_F(multi_route_test, a_broadcast_taken_by_two_routes_gives_back_what_its_send_holds_once)
{
    constexpr int broadcasts = 400;
    auto subscriber = testing::start_session(
        m_port, {{"protocols", {"json"}},
                 {"timeout", client_timeout},
                 {"steps", testing::subscriber_steps(
                               shared_path,
                               json::array({{{"count_frames", {{"path", shared_path}, {"count", broadcasts}}}}}))}});
    ASSERT_EQ("EVENT ready", subscriber->read_until("EVENT", seconds(client_timeout)));
    auto publisher = testing::start_session(
        m_port, {{"protocols", {"json"}},
                 {"timeout", client_timeout},
                 {"steps", json::array({{{"recv", 1}},
                                        {{"event", "greeted"}},
                                        {{"wait_stdin", true}},
                                        {{"flood",
                                          {{"message", {{"verb", "BROADCAST"}, {"path", shared_path}}},
                                           {"count", broadcasts},
                                           {"key", "msgId"},
                                           {"prefix", "b"}}}},
                                        sync_step("published"),
                                        {{"recv_path", s_remote_router_connections}},
                                        {{"event", "published"}},
                                        {{"wait_stdin", true}}})}});
    ASSERT_EQ("EVENT greeted", publisher->read_until("EVENT", seconds(client_timeout)))
        << testing::last_lines(*publisher);
    publisher->write_line("go");
    ASSERT_EQ("EVENT published", publisher->read_until("EVENT", seconds(client_timeout)))
        << testing::last_lines(*publisher);
    EXPECT_EQ("FRAMES " + std::to_string(broadcasts), subscriber->read_until("FRAMES", seconds(client_timeout)))
        << testing::last_lines(*subscriber);
    // Both routes have completed every broadcast; the last callbacks may
    // still be running: waited for, with a deadline.
    const auto settled = [&] { return m_handled.load() == broadcasts && impl().requests_on_workers() == 0; };
    EXPECT_TRUE(vyro::testing::eventually(settled, testing::generous));
    EXPECT_EQ(broadcasts, m_handled.load());
    EXPECT_EQ(0, impl().requests_on_workers());
    publisher->write_line("done");
}

}  // namespace
}  // namespace vyro::api
