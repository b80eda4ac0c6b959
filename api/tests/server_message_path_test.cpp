// A small message's way through the server never waits for the table of
// open connections: the I/O thread finds a connection's state once per
// message, without the table's mutex (it is the table's only writer), and
// hands it along; an answer completed on a router thread carries it in its
// callback. Here another thread holds the table for as long as the clients'
// requests take there and back: were any step of their way to take the
// mutex, the I/O thread would stop there and no answer would come.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::sync_step;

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

}  // namespace
}  // namespace vyro::api
