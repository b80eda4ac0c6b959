// Jobs that reach the server through its gate (the endpoint "api"'s start
// and stop, run on the background queue): a job reaches only the server it
// was posted for, so a late stop of a destroyed server never stops the next
// one made in the same process; and a start that comes after a stop says
// the server did not start.
#include "server_gate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/server.hpp"
#include "vyro/api/server_endpoint.hpp"
#include "vyro/router/router.hpp"

namespace vyro::api {
namespace {

using detail::server_gate;
using V = vyro::protocol::Message_Verb;

class server_gate_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("tests"),
                                                                      testing::test_router_config());
    }
    void TearDown() override
    {
        if (server::instance())
            server::destroy_singleton();
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
    }
    static void make()
    {
        server_parameters p;
        p.protocols = {"json"};
        server::create_singleton(&p);
    }
};

TEST_F(server_gate_test, a_job_reaches_only_the_server_it_was_posted_for)
{
    EXPECT_EQ(server_gate::none_open, server_gate::current());
    EXPECT_FALSE(server_gate::with_server(server_gate::none_open, [](server&) { ADD_FAILURE() << "ran with none"; }));

    make();
    const auto first = server_gate::current();
    ASSERT_NE(server_gate::none_open, first);
    server* reached = nullptr;
    EXPECT_TRUE(server_gate::with_server(first, [&](server& s) { reached = &s; }));
    EXPECT_EQ(server::instance(), reached);

    // A stop job posted for the first server runs once it is gone and the
    // next one is serving: it finds no server of its own.
    server::destroy_singleton();
    EXPECT_EQ(server_gate::none_open, server_gate::current());
    make();
    const auto second = server_gate::current();
    EXPECT_NE(first, second);
    auto& next = *server::instance();
    next.start();
    next.wait_until_started();
    ASSERT_NE(0, next.listening_port());
    EXPECT_FALSE(server_gate::with_server(first, [](server& s) {
        ADD_FAILURE() << "a job of a destroyed server reached the next one";
        s.stop();
    }));
    EXPECT_NE(0, next.listening_port());
    EXPECT_TRUE(server_gate::with_server(second, [](server&) {}));
    next.stop();
    next.wait_until_stopped();
}

// The endpoint's start and stop, driven through routes of the test's own
// endpoint so that their requests are real ones.
class server_endpoint_start_test : public testing::server_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        m_api = create_endpoint();
        e.register_get_handler(
            "/start_api", [this](std::shared_ptr<vyro::router::request> r) { return m_api->on_start(std::move(r)); },
            nullptr);
        e.register_get_handler(
            "/stop_api", [this](std::shared_ptr<vyro::router::request> r) { return m_api->on_stop(std::move(r)); },
            nullptr);
    }
    void TearDown() override
    {
        m_api.reset();
        server_fixture::TearDown();
    }
    std::shared_ptr<server_endpoint> m_api;
};

TEST_F(server_endpoint_start_test, a_start_after_a_stop_completes_faulted)
{
    ASSERT_NE(0, server::instance()->listening_port());
    auto stopped = round_trip(V::Message_Verb_GET, "/stop_api");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, stopped->result_code()) << stopped->result_what();
    EXPECT_EQ(0, server::instance()->listening_port());

    auto late = round_trip(V::Message_Verb_GET, "/start_api");
    ASSERT_TRUE(late);
    EXPECT_EQ(vyro::protocol::Result_Code_FAULTED, late->result_code()) << late->result_what();
    EXPECT_NE(std::string::npos, late->result_what().find("does not accept connections")) << late->result_what();
}

}  // namespace
}  // namespace vyro::api
