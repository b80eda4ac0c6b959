// The janitor: its jobs run on its one thread in the order posted, one at a
// time, past a job that throws; waiting until it is idle waits for the job
// under way, not only for the queue; its stop runs what was posted before
// it and nothing posted after.
#include "janitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vyro::api::detail {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds deadline{30000};

TEST(janitor, runs_jobs_in_order_one_at_a_time_past_one_that_throws)
{
    constexpr int jobs = 300;
    std::vector<int> ran;
    std::atomic<int> running{0};
    std::atomic<int> overlapped{0};
    std::atomic<bool> on_caller{false};
    const auto caller = std::this_thread::get_id();
    // Last, so that it ends before what its jobs use.
    janitor cleaner;
    for (int i = 0; i < jobs; ++i) {
        cleaner.post([&, i] {
            if (++running != 1)
                ++overlapped;
            if (std::this_thread::get_id() == caller)
                on_caller = true;
            ran.push_back(i);
            --running;
            if (i == jobs / 2)
                throw std::runtime_error("a clean-up that fails");
        });
    }
    ASSERT_TRUE(cleaner.wait_until_idle(deadline));
    std::vector<int> expected;
    for (int i = 0; i < jobs; ++i)
        expected.push_back(i);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(overlapped.load(), 0);
    EXPECT_FALSE(on_caller.load());
}

TEST(janitor, waiting_until_idle_waits_for_the_job_under_way_and_times_out)
{
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    janitor cleaner;
    cleaner.post([&started, released, &finished] {
        started.set_value();
        released.wait();
        finished = true;
    });
    // Its queue is empty from here on: only the job under way keeps it busy.
    ASSERT_EQ(started.get_future().wait_for(deadline), std::future_status::ready);
    EXPECT_FALSE(cleaner.wait_until_idle(milliseconds(50)));
    release.set_value();
    ASSERT_TRUE(cleaner.wait_until_idle(deadline));
    EXPECT_TRUE(finished.load());
    // Idle, it answers at once.
    EXPECT_TRUE(cleaner.wait_until_idle(milliseconds(0)));
}

TEST(janitor, stop_runs_what_was_posted_before_it_and_nothing_after)
{
    std::atomic<int> before{0};
    std::atomic<bool> after{false};
    {
        janitor cleaner;
        std::promise<void> release;
        auto released = release.get_future().share();
        // The jobs behind the first one are still queued when the stop comes
        // (unless the thread takes them all between the release and the stop).
        cleaner.post([released] { released.wait(); });
        constexpr int queued = 100;
        for (int i = 0; i < queued; ++i)
            cleaner.post([&before] { ++before; });
        release.set_value();
        cleaner.stop();
        EXPECT_EQ(before.load(), queued);
        cleaner.post([&after] { after = true; });
        EXPECT_FALSE(cleaner.wait_until_idle(milliseconds(0)));
        // A second stop (the destructor's) returns.
        cleaner.stop();
    }
    EXPECT_FALSE(after.load());
}

}  // namespace
}  // namespace vyro::api::detail
