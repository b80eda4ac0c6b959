// The log lines a client can cause (refused hellos, sockets dropped without a
// close, answers for a connection that is gone): each cause writes a few lines
// a second at most, whatever the client repeats, and says how many it left
// out. Lines are looked at as the product writes them, at the info level.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/log_capture.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// Every entry of the server with the time it was written and its cause: the call site that
// wrote it, and for the websocket library's entries (all written by one call
// site of the bridge) their text up to the first ':'.
class timed_sink : public vyro::kit::log_sink {
public:
    void write(const vyro::kit::log_entry& entry) override
    {
        // The server's lines and the websocket library's; the router's
        // have budgets of their own.
        if (entry.subsystem != "api" && entry.subsystem != "global")
            return;
        std::string cause = entry.file + ":" + std::to_string(entry.line);
        if (entry.subsystem == "global")
            cause += " " + entry.message.substr(0, entry.message.find(':'));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines[cause].push_back(steady::now());
    }

    // For each cause, the most of its lines written within one second.
    std::map<std::string, std::size_t> busiest_second() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::map<std::string, std::size_t> most;
        for (const auto& [cause, times] : m_lines) {
            std::size_t first = 0;
            for (std::size_t last = 0; last < times.size(); ++last) {
                while (times[last] - times[first] >= seconds(1))
                    ++first;
                most[cause] = std::max(most[cause], last - first + 1);
            }
        }
        return most;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<steady::time_point>> m_lines;
};

// A budget's period gives a cause two lines and the count of those left
// out; a second measured here straddles two periods. (Written a line per
// event, these causes wrote hundreds to thousands a second.)
constexpr std::size_t few = 6;
// Past the budgets' period: a rate is what these tests look at, and only
// time gives a budget room again.
constexpr std::chrono::milliseconds budget_period{1100};

class log_test : public testing::server_fixture {
protected:
    void SetUp() override
    {
        server_fixture::SetUp();
        vyro::kit::logger_manager::instance().add_sink(m_timed);
    }
    void TearDown() override
    {
        vyro::kit::logger_manager::instance().remove_sink(m_timed);
        server_fixture::TearDown();
    }

    void routes(testing::test_endpoint& e) override
    {
        e.register_get_handler("/parked", [this](std::shared_ptr<vyro::router::request> r) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_parked.push_back(r);
            return r->complete_later_process_next();
        });
    }

    std::size_t parked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_parked.size();
    }

    void expect_few_per_second()
    {
        for (const auto& [cause, lines] : m_timed->busiest_second())
            EXPECT_LE(lines, few) << cause;
    }

    std::shared_ptr<timed_sink> m_timed = std::make_shared<timed_sink>();
    std::mutex m_mutex;
    std::vector<std::shared_ptr<vyro::router::request>> m_parked;
};

TEST_F(log_test, connect_hello_and_drop_churn_writes_a_few_lines_a_second_per_cause)
{
    vyro::testing::log_capture product{vyro::kit::log_info};
    // Each hello names this process's own origin, which is refused, and each
    // socket is dropped without a close.
    constexpr int connections = 400;
    auto churn =
        testing::start_client({"hello_churn", std::to_string(m_port), std::to_string(connections), "tests"}, false);
    const auto done = churn->read_until("DONE", seconds(300));
    ASSERT_NE("", done);
    EXPECT_LT(connections / 2, static_cast<int>(testing::number_after(done, "DONE ")))
        << "the refusals were not answered";
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().live_connection_count() == 0; }, testing::generous));
    EXPECT_TRUE(product.contains("add_remote_router_connection: uid \"tests\" is this process's own origin"));

    // The next line of a cause, once its budget has room again, counts the
    // lines left out before it.
    std::this_thread::sleep_for(budget_period);
    auto one_more = testing::start_client({"hello_churn", std::to_string(m_port), "1", "tests"}, false);
    EXPECT_EQ("DONE 1", one_more->read_until("DONE", seconds(120)));
    EXPECT_TRUE(vyro::testing::eventually([&] { return product.contains("more like it were left out"); }));
    expect_few_per_second();
}

TEST_F(log_test, answers_to_a_client_that_closed_write_a_few_lines_a_second)
{
    vyro::testing::log_capture product{vyro::kit::log_info};
    constexpr std::size_t requests = 2000;
    auto client =
        testing::start_session(m_port, {{"protocols", {"json"}},
                                        {"timeout", 120},
                                        {"steps", json::array({{{"recv", 1}},
                                                               {{"flood",
                                                                 {{"message", {{"verb", "GET"}, {"path", "/parked"}}},
                                                                  {"count", requests},
                                                                  {"key", "msgId"},
                                                                  {"prefix", "p"}}}},
                                                               {{"event", "sent"}},
                                                               {{"wait_stdin", true}},
                                                               {{"drop", true}}})}});
    ASSERT_EQ("EVENT sent", client->read_until("EVENT", seconds(120)));
    // Thousands of requests through a python client and a sanitized server:
    // a minute and more on a loaded machine.
    ASSERT_TRUE(vyro::testing::eventually([&] { return parked() == requests; }, 6 * testing::generous));
    client->write_line("drop");
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().live_connection_count() == 0; }, testing::generous));

    // Their 2,000 answers come once the client has gone.
    std::vector<std::shared_ptr<vyro::router::request>> answers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        answers.swap(m_parked);
    }
    auto last = answers.back();
    answers.pop_back();
    for (auto& request : answers)
        request->complete_with_success();
    answers.clear();
    ASSERT_TRUE(vyro::testing::eventually([&] { return product.contains("for a closed connection"); }));

    // The last one, once the budget has room again, counts those left out.
    std::this_thread::sleep_for(budget_period);
    last->complete_with_success();
    EXPECT_TRUE(vyro::testing::eventually([&] { return product.contains("more like it were left out"); }));
    expect_few_per_second();
}

}  // namespace
}  // namespace vyro::api
