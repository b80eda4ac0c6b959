// A host that ends while its router's workers are still answering and its
// clients' answers are still queued: stopped in host order, it exits
// cleanly (under the sanitizers, a use after free at exit fails the run).
#include "vyro/api/server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "api_test_support.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"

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
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(host_variable, "1", 1);
        ::execl("/proc/self/exe", "api_tests", "--gtest_also_run_disabled_tests",
                "--gtest_filter=exiting_host.DISABLED_serve_then_exit", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    const bool ended =
        vyro::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(240));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the host never ended";
    ASSERT_TRUE(WIFEXITED(status)) << "the host died of signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace vyro::api
