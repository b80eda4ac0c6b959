/*
 * Checks a loop that takes jobs from any thread through post and runs them on the thread that
 * calls run or run_pending. run goes on until it is stopped, while run_pending works off what is
 * queued and returns how many jobs it ran, which lets several tests do without a second thread.
 * The last two tests share the process-wide loop of run_loop::main(), so each must leave its queue
 * empty for the other's checks to hold.
 */
#include "vyro/kit/run_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vyro/kit/logger.hpp"

namespace {

using namespace std::chrono_literals;
using vyro::kit::run_loop;

TEST(run_loop, runs_jobs_posted_from_other_threads_in_order_until_stopped)
{
    auto loop = std::make_shared<run_loop>("test");
    std::vector<int> seen;  // touched only by jobs, on this thread
    const auto runner = std::this_thread::get_id();
    std::atomic<bool> wrong_thread{false};
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i)
            loop->post([&, i] {
                if (std::this_thread::get_id() != runner)
                    wrong_thread = true;
                seen.push_back(i);
            });
        // The stop is itself a job, so it takes effect only after the 50 jobs queued before it.
        loop->post([&] { loop->stop(); });
        loop->post([&] { seen.push_back(-1); });  // after the stop: waits for the next run
    });
    loop->run();
    // run() may return before the poster has queued its last job; without the join, the pending
    // count below could still be 0.
    poster.join();
    EXPECT_FALSE(loop->is_running());
    // Exactly 50 also shows that the job behind the stop did not run. It must hold before the loop
    // below indexes seen.
    ASSERT_EQ(50u, seen.size());
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(i, seen[i]);
    EXPECT_FALSE(wrong_thread);
    EXPECT_EQ(1u, loop->pending_jobs());
    EXPECT_EQ(1u, loop->run_pending());
    EXPECT_EQ(-1, seen.back());
}

TEST(run_loop, stop_before_run_returns_at_once_and_is_used_up)
{
    run_loop loop("early");
    loop.stop();
    loop.run();  // returns at once
    std::atomic<bool> ran{false};
    std::thread later([&] {
        // The delay gives the second run() time to be waiting on an empty queue when the job
        // arrives. Had it returned at once, ran would still be set by nobody and the test would
        // fail.
        std::this_thread::sleep_for(20ms);
        loop.post([&] {
            ran = true;
            loop.stop();
        });
    });
    loop.run();  // the earlier stop no longer counts: waits for the job
    later.join();
    EXPECT_TRUE(ran);
}

TEST(run_loop, run_pending_leaves_jobs_posted_by_the_jobs_it_runs)
{
    run_loop loop("pending");
    int count = 0;
    // The outer job queues another while run_pending is at work. The first call returns 1 and
    // leaves the inner job, the second runs it, so a job that posts again cannot keep one call
    // going.
    loop.post([&] {
        ++count;
        loop.post([&] { ++count; });
    });
    EXPECT_EQ(1u, loop.run_pending());
    EXPECT_EQ(1, count);
    EXPECT_EQ(1u, loop.run_pending());
    EXPECT_EQ(2, count);
}

TEST(run_loop, a_throwing_job_is_logged_and_the_loop_goes_on)
{
    auto log = std::make_shared<vyro::kit::capture_sink>();
    vyro::kit::logger_manager::instance().add_sink(log);
    run_loop loop("thrower");
    bool after = false;
    loop.post([] { throw std::logic_error("bad job"); });
    loop.post([&] { after = true; });
    // The job that threw counts as run, hence 2.
    EXPECT_EQ(2u, loop.run_pending());
    // Removed before the ASSERT below, which leaves the test on failure and would otherwise leave
    // the sink attached to the process-wide manager.
    vyro::kit::logger_manager::instance().remove_sink(log);
    EXPECT_TRUE(after);
    ASSERT_EQ(1u, log->entries().size());
    EXPECT_EQ("global", log->entries()[0].subsystem);
    EXPECT_TRUE(log->contains("bad job"));
}

TEST(run_loop, each_thread_has_its_own_loop_and_main_is_the_first_callers)
{
    auto main_loop = run_loop::main();
    EXPECT_EQ(main_loop, run_loop::main());
    EXPECT_EQ(main_loop, run_loop::current());

    std::shared_ptr<run_loop> other;
    std::shared_ptr<run_loop> main_seen_there;
    std::thread([&] {
        other = run_loop::current();
        main_seen_there = run_loop::main();
    }).join();
    // other still owns the loop of the finished thread, so the comparison is between two live
    // loops, not with a reused address.
    EXPECT_NE(other, run_loop::current());
    EXPECT_EQ(main_loop, main_seen_there);

    // The main loop is driven from here; other threads post to it.
    std::atomic<bool> ran{false};
    // The thread has only posted and ended by the time of the join; the job runs in run_pending on
    // this thread.
    std::thread([&] { run_loop::main()->post([&] { ran = true; }); }).join();
    run_loop::main()->run_pending();
    EXPECT_TRUE(ran);
}

// A program names the main loop after itself; the name is what a failing
// job's log line shows, and naming it from another thread (or again) keeps
// the one loop.
TEST(run_loop, the_main_loop_takes_the_programs_name)
{
    auto log = std::make_shared<vyro::kit::capture_sink>();
    vyro::kit::logger_manager::instance().add_sink(log);
    // Passing a name returns the same loop, even if an earlier test already created it.
    const auto main_loop = run_loop::main("quarvo_installer");
    EXPECT_EQ(main_loop, run_loop::main());
    EXPECT_EQ(main_loop, run_loop::current());
    EXPECT_EQ("quarvo_installer", main_loop->name());

    main_loop->post([] { throw std::runtime_error("bad job"); });
    EXPECT_EQ(1u, main_loop->run_pending());
    EXPECT_TRUE(log->contains("quarvo_installer")) << "the log line names the loop";

    std::shared_ptr<run_loop> seen_there;
    std::thread([&] { seen_there = run_loop::main("renamed"); }).join();
    EXPECT_EQ(main_loop, seen_there);
    // Asking without a name leaves the last one given in place.
    EXPECT_EQ("renamed", run_loop::main()->name());
    vyro::kit::logger_manager::instance().remove_sink(log);
}

}  // namespace
