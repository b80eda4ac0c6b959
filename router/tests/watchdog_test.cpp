#include "router_watchdog.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "request_impl.hpp"
#include "router_impl.hpp"
#include "router_test_support.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::router {
namespace {

using std::chrono::milliseconds;
using vyro::testing::eventually;

// Notes, for every report, how many alarms had begun when it was written.
class report_sink : public vyro::kit::log_sink {
public:
    explicit report_sink(const router_watchdog& watchdog) : m_watchdog(watchdog) {}
    void write(const vyro::kit::log_entry& entry) override
    {
        if (entry.message.find("not completed in a looooong time!") == std::string::npos)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.emplace_back(entry.message, m_watchdog.alarm_count());
    }
    std::vector<std::pair<std::string, std::size_t>> reports()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

private:
    const router_watchdog& m_watchdog;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::size_t>> m_reports;
};

class watchdog_test : public ::testing::Test {
protected:
    void SetUp() override { vyro::kit::logger_manager::instance().add_sink(m_sink); }
    void TearDown() override
    {
        m_watchdog.stop_all();
        vyro::kit::logger_manager::instance().remove_sink(m_sink);
    }

    static std::shared_ptr<request> open_request(const std::string& path)
    {
        vyro::protocol::Message message;
        message.set_verb(vyro::protocol::Message_Verb_GET);
        message.set_path(path);
        return request_impl::create_request(message, handler_t(), {});
    }

    bool wait_for_alarms(std::size_t count)
    {
        return eventually([&] { return m_watchdog.alarm_count() >= count; });
    }

    // A short period keeps the test quick; only the alarms' order matters.
    router_watchdog m_watchdog{milliseconds(20)};
    std::shared_ptr<report_sink> m_sink = std::make_shared<report_sink>(m_watchdog);
};

TEST_F(watchdog_test, reports_a_forgotten_request_once_at_the_second_alarm)
{
    auto forgotten = open_request("/forgotten");
    const std::size_t before = m_watchdog.alarm_count();
    m_watchdog.watch(forgotten);
    const std::size_t after = m_watchdog.alarm_count();
    ASSERT_TRUE(eventually([&] { return !m_sink->reports().empty(); }));
    const auto first = m_sink->reports().front();
    EXPECT_EQ("Request [GET /forgotten] has not completed in a looooong time!\n", first.first);
    // The watch lands between `before` and `after` (on a loaded machine
    // alarms may pass meanwhile), and the report comes one alarm after the
    // next.
    EXPECT_GE(first.second, before + 2);
    EXPECT_LE(first.second, after + 2);
    ASSERT_TRUE(wait_for_alarms(first.second + 3));
    EXPECT_EQ(1u, m_sink->reports().size());
    EXPECT_EQ(0u, m_watchdog.watched_count());
}

TEST_F(watchdog_test, a_request_unwatched_in_time_is_never_reported)
{
    auto prompt = open_request("/prompt");
    m_watchdog.watch(prompt);
    m_watchdog.watch(prompt);
    EXPECT_EQ(1u, m_watchdog.watched_count());
    m_watchdog.unwatch(prompt);
    EXPECT_EQ(0u, m_watchdog.watched_count());
    m_watchdog.unwatch(prompt);  // in neither generation: ignored
    ASSERT_TRUE(wait_for_alarms(m_watchdog.alarm_count() + 3));
    EXPECT_TRUE(m_sink->reports().empty());
}

TEST_F(watchdog_test, watched_again_in_the_next_period_is_reported_twice)
{
    auto twice = open_request("/twice");
    m_watchdog.watch(twice);
    ASSERT_TRUE(wait_for_alarms(m_watchdog.alarm_count() + 1));
    // On a loaded machine more periods may pass before the second watch, so
    // it is measured from the watch itself: reported again, within two alarms.
    m_watchdog.watch(twice);
    const auto alarms_after_second_watch = m_watchdog.alarm_count();
    ASSERT_TRUE(eventually([&] { return m_sink->reports().size() == 2; }));
    const auto reports = m_sink->reports();
    EXPECT_LT(reports[0].second, reports[1].second);
    EXPECT_LE(reports[1].second, alarms_after_second_watch + 2);
    ASSERT_TRUE(wait_for_alarms(reports[1].second + 3));
    EXPECT_EQ(2u, m_sink->reports().size());
}

// A flood of stuck requests (a client's requests to a main side that never
// answers): a few lines a second, and the lines that count what was left
// out add up, with the requests named, to every request reported.
TEST_F(watchdog_test, a_flood_of_stuck_requests_writes_a_few_lines_a_second_and_counts_the_rest)
{
    const auto began = std::chrono::steady_clock::now();
    constexpr std::size_t rounds = 30;
    constexpr std::size_t per_round = 100;
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < per_round; ++i)
            m_watchdog.watch(open_request("/stuck/" + std::to_string(round) + "/" + std::to_string(i)));
        ASSERT_TRUE(wait_for_alarms(m_watchdog.alarm_count() + 1));
    }
    // Every request has been reported (named or counted) once both
    // generations are empty; stop_all writes a count still held back.
    ASSERT_TRUE(eventually([&] { return m_watchdog.watched_count() == 0; }));
    m_watchdog.stop_all();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::size_t named = 0;
    std::size_t counted = 0;
    std::size_t count_lines = 0;
    for (const auto& [line, alarm] : m_sink->reports()) {
        SCOPED_TRACE(line);
        if (line.rfind("Request [GET /stuck/", 0) == 0) {
            ++named;
            continue;
        }
        const auto end = line.find(" more requests have not completed in a looooong time! (left out of the log)\n");
        ASSERT_NE(std::string::npos, end);
        counted += std::stoul(line.substr(0, end));
        ++count_lines;
    }
    EXPECT_EQ(rounds * per_round, named + counted);
    EXPECT_GE(count_lines, 1u);
    // Five named and one count a second at most, in every second the flood
    // lasted (a window of the budget begins with its first line).
    const auto windows = static_cast<std::size_t>(std::ceil(seconds)) + 1;
    EXPECT_LE(named, router_watchdog::report_lines_a_second * windows) << seconds << " s";
    EXPECT_LE(count_lines, windows + 1) << seconds << " s";
}

TEST_F(watchdog_test, stop_all_releases_every_watched_request)
{
    auto held = open_request("/held");
    std::weak_ptr<request> watch = held;
    m_watchdog.watch(held);
    held.reset();
    EXPECT_FALSE(watch.expired());
    m_watchdog.stop_all();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(0u, m_watchdog.watched_count());
}

// Through a router: deferring watches, completing unwatches.
class watched_requests_test : public testing::router_test {};

TEST_F(watched_requests_test, deferred_requests_are_watched_until_completed)
{
    std::shared_ptr<request> deferred;
    add_endpoint("deferring", [&](testing::test_endpoint& endpoint) {
        endpoint.register_get_handler("/defer", [&](std::shared_ptr<request> request) {
            deferred = request;
            return request->complete_later_process_next();
        });
    });
    start_router();
    testing::collector done;
    send_get("/defer", done.callback());
    auto& watchdog = the_router().impl().watchdog();
    ASSERT_TRUE(eventually([&] { return watchdog.watched_count() == 1; }));
    deferred->complete_with_success();
    EXPECT_EQ(0u, watchdog.watched_count());
    ASSERT_TRUE(done.wait_for_count(1));
}

}  // namespace
}  // namespace vyro::router
