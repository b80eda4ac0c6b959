// A host that ends while its router's workers are still answering and its
// clients' answers are still queued: stopped in host order, it exits
// cleanly (under the sanitizers, a use after free at exit fails the run).
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "api_test_support.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/process.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using vyro::protocol::api::remote_router_connection;

const char* const host_variable = "VYRO_API_EXIT_TEST_HOST";

// The host: answers every GET "/x" with a payload, as fast as it can, while
// a client sends thousands and reads nothing; it ends (the fixture's
// tear-down stops router, server and queues) with answers still going out.
class exiting_host : public testing::server_fixture {
protected:
    void SetUp() override
    {
        if (!std::getenv(host_variable))
            GTEST_SKIP() << "run by host_exit_test only";
        server_fixture::SetUp();
    }
    void routes(testing::test_endpoint& e) override
    {
        e.register_get_handler(
            "/x",
            [this](std::shared_ptr<vyro::router::request> r) {
                ++m_answered;
                remote_router_connection answer;
                answer.set_uid(std::string(4096, 'a'));
                return r->complete_with_payload(answer);
            },
            std::make_shared<remote_router_connection>());
    }
    std::atomic<int> m_answered{0};
};

TEST_F(exiting_host, DISABLED_serve_then_exit)
{
    auto client = testing::start_session(
        m_port, {{"protocols", {"json"}},
                 {"max_queue", 1},
                 {"steps",
                  json::array({{{"flood",
                                 {{"message", {{"verb", "GET"}, {"path", "/x"}}}, {"count", 20000}, {"key", "msgId"}}}},
                               {{"wait_stdin", true}}})}});
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_answered.load() >= 200; }, std::chrono::seconds(120)));
}

TEST(host_exit_test, a_host_stopped_with_answers_queued_exits_cleanly)
{
    // A fresh process: this one may have threads by now.
    auto host =
        vyro::testing::test_program_child("exiting_host.DISABLED_serve_then_exit", {std::string(host_variable) + "=1"});
    ASSERT_GT(host.pid(), 0);
    // Killed and reported past the deadline: a host that never ends fails.
    EXPECT_EQ(0, host.wait_for_end(std::chrono::seconds(240))) << "the host ended with 128 + a signal, or an error";
}

}  // namespace
}  // namespace vyro::api
