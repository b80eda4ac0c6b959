/*
 * Checks dp_queue and the dp_ functions around one shared background queue: how many jobs run at
 * once, in what order, how delays behave and what becomes of jobs when their queue ends. Jobs
 * report through atomics, locked data or shared pointers, and the tests poll these with eventually
 * instead of trusting fixed sleeps. Many jobs capture locals by reference, so they must be
 * finished, or their queue gone, before those locals are. The background queue needs dp_initialize
 * before use and dp_shutdown before it can be initialized again.
 */
#include "vyro/util/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vyro/kit/logger.hpp"
#include "vyro/kit/system_info.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/quiet.hpp"
#include "vyro/testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using vyro::testing::eventually;
using vyro::testing::quiet_margin;
using vyro::testing::stays;
using vyro::util::dp_queue;

class dispatch_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process's first delayed job starts the kit's timer pool, which
        // can take a while on a loaded machine; keep that out of the timings.
        auto warm_up = std::make_shared<dp_queue>("warm up", 1);
        std::atomic<bool> warm{false};
        warm_up->async_after(milliseconds(0), [&] { warm = true; });
        ASSERT_TRUE(eventually([&] { return warm.load(); }));
    }
    void TearDown() override
    {
        // Ends a background queue left by a test that stopped early, because the next
        // dp_initialize would otherwise abort. The check is needed since dp_shutdown itself aborts
        // when there is no queue.
        if (vyro::util::dp_background_queue())
            vyro::util::dp_shutdown();
    }

    // Posts `expected` + 1 functions that block until released and checks
    // that exactly `expected` of them run at once.
    static void expect_parallelism(const std::shared_ptr<dp_queue>& queue, unsigned expected)
    {
        // Shared, so that no job outlives what it reads even if a check fails.
        struct state {
            std::atomic<unsigned> started{0};
            std::atomic<unsigned> finished{0};
            std::atomic<bool> release{false};
        };
        auto shared = std::make_shared<state>();
        // The one job too many shows the limit. With a width of 3, four jobs are posted, started
        // stays at 3 until the release, and only then can finished reach 4.
        for (unsigned i = 0; i < expected + 1; ++i)
            queue->async([shared] {
                ++shared->started;
                eventually([&] { return shared->release.load(); });
                ++shared->finished;
            });
        // Reaching the number proves the queue is at least this wide; holding it for a while
        // afterwards proves it is no wider.
        EXPECT_TRUE(eventually([&] { return shared->started.load() == expected; }));
        EXPECT_TRUE(stays([&] { return shared->started.load() == expected; }, quiet_margin))
            << "more jobs ran at once than the queue's width";
        shared->release = true;
        EXPECT_TRUE(eventually([&] { return shared->finished.load() == expected + 1; }));
    }

    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
};

TEST_F(dispatch_test, worker_count_is_the_given_one_or_at_least_eight)
{
    struct row {
        int requested;
        unsigned cpus;
        unsigned workers;
    };
    // A positive request is taken as it is, even 1 on 16 processors. Zero or a negative number
    // means the processor count, but at least 8: 4 processors give 8 workers and 12 give 12.
    const row rows[] = {{3, 4, 3}, {1, 16, 1}, {0, 4, 8}, {-1, 4, 8}, {0, 12, 12}, {-1, 12, 12}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "requested " << r.requested << " on " << r.cpus << " processors");
        // The pretended processor count must be in place before the queue is built, or the real
        // machine would decide the rows without a positive request.
        vyro::kit::system_info::scoped_cpu_count cpus(r.cpus);
        auto queue = std::make_shared<dp_queue>("counted", r.requested);
        EXPECT_EQ(r.workers, queue->worker_count());
        EXPECT_EQ("counted", queue->name());
        expect_parallelism(queue, r.workers);
    }
}

TEST_F(dispatch_test, a_throwing_job_is_logged_once_and_the_next_job_runs)
{
    auto queue = std::make_shared<dp_queue>("thrower", 1);
    std::atomic<bool> next_ran{false};
    queue->async([] { throw std::runtime_error("boom"); });
    queue->async([&] { next_ran = true; });
    // With a single worker the second job starts only after the first has been dealt with, so the
    // log entry is complete once this flag is set.
    ASSERT_TRUE(eventually([&] { return next_ran.load(); }));
    const auto entries = m_log.entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("util", entries[0].subsystem);
    EXPECT_EQ(vyro::kit::log_error, entries[0].level);
    EXPECT_EQ("dispatch: Job threw an exception: boom\n", entries[0].message);
}

TEST_F(dispatch_test, a_job_throwing_something_else_is_contained_too)
{
    auto queue = std::make_shared<dp_queue>("odd thrower", 1);
    std::atomic<bool> next_ran{false};
    // An int is no std::exception, so there is no what() text to log. The entry appears under
    // "global" instead of "util", and the worker must still survive to run the next job.
    queue->async([] { throw 7; });
    queue->async([&] { next_ran = true; });
    ASSERT_TRUE(eventually([&] { return next_ran.load(); }));
    ASSERT_EQ(1u, m_log.entries().size());
    EXPECT_EQ("global", m_log.entries()[0].subsystem);
}

TEST_F(dispatch_test, one_worker_runs_jobs_in_posting_order)
{
    auto queue = std::make_shared<dp_queue>("ordered", 1);
    // Needs no lock: the one worker is the only writer, and the test reads it only after the queue
    // has been destroyed.
    std::vector<int> order;
    std::atomic<int> done{0};
    for (int i = 0; i < 100; ++i)
        queue->async([&, i] {
            order.push_back(i);
            // Counted after the push, so a count of 100 means that all the numbers are stored.
            ++done;
        });
    ASSERT_TRUE(eventually([&] { return done.load() == 100; }));
    queue.reset();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(i, order[i]);
}

TEST_F(dispatch_test, delayed_jobs_run_after_their_delay_and_behind_waiting_jobs)
{
    auto queue = std::make_shared<dp_queue>("delayed", 1);
    // Unlike a test that reads after the queue has ended, this one polls the list while the worker
    // may be adding to it, so both sides take the lock.
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(what);
    };
    // Taken before the job is posted, so the measured time can never be shorter than the real
    // delay.
    const auto posted = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::duration> delayed_at{};
    // Long enough that a loaded machine still posts the other two first.
    queue->async_after(milliseconds(300), [&] {
        // Stored before the note, so the time is set by the time the test sees three entries.
        delayed_at = std::chrono::steady_clock::now() - posted;
        note("delayed");
    });
    // A negative delay counts as already due. Its order against the undelayed job is left open;
    // only the last place is checked.
    queue->async_after(milliseconds(-5), [&] { note("negative delay"); });
    queue->async([&] { note("at once"); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 3;
    }));
    queue.reset();  // its jobs use the locals above
    EXPECT_GE(delayed_at.load(), 300ms);
    EXPECT_EQ("delayed", order.back());
}

TEST_F(dispatch_test, a_delayed_job_never_runs_once_its_queue_is_gone)
{
    // Each waiting job holds a copy, so the use count shows how many jobs still exist without
    // running them.
    auto token = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    {
        auto queue = std::make_shared<dp_queue>("short lived", 2);
        queue->async_after(seconds(10), [token, &ran] { ran = true; });
        // This job never comes due, so only the end of the queue can release it.
        queue->async_after(boost::posix_time::pos_infin, [token, &ran] { ran = true; });
        // Three owners are the local pointer and the two jobs.
        EXPECT_TRUE(eventually([&] { return token.use_count() == 3; })) << "the queue does not hold both jobs";
    }
    EXPECT_EQ(1, token.use_count()) << "the queue kept a delayed job after its end";
    EXPECT_FALSE(ran);
}

TEST_F(dispatch_test, destruction_drops_waiting_jobs_and_waits_for_the_running_one)
{
    std::atomic<bool> running_started{false};
    std::atomic<bool> running_finished{false};
    std::atomic<bool> waiting_ran{false};
    auto token = std::make_shared<int>(0);
    auto queue = std::make_shared<dp_queue>("closing", 1);
    queue->async([&] {
        running_started = true;
        // The destruction marks this job cancelled once it has dropped the
        // waiting one; the job itself runs to its end all the same.
        eventually([] { return vyro::kit::current_job_is_cancelled(); });
        // Gives a destructor that does not wait enough time to return early, which the check of
        // running_finished would then show.
        std::this_thread::sleep_for(10ms);
        running_finished = true;
    });
    ASSERT_TRUE(eventually([&] { return running_started.load(); }));
    // The only worker is busy, so this job is certain to be still waiting when the queue is
    // destroyed.
    queue->async([&, token] { waiting_ran = true; });
    queue.reset();
    EXPECT_TRUE(running_finished) << "destruction returned before the running job ended";
    EXPECT_FALSE(waiting_ran);
    EXPECT_EQ(1, token.use_count());
}

TEST_F(dispatch_test, background_queue_can_be_set_up_again_after_shutdown)
{
    vyro::kit::system_info::scoped_cpu_count cpus(2);
    EXPECT_FALSE(vyro::util::dp_background_queue());
    vyro::util::dp_initialize();
    // A weak pointer lets the test see the queue end; a shared one would keep it alive past
    // dp_shutdown.
    std::weak_ptr<dp_queue> first = vyro::util::dp_background_queue();
    ASSERT_FALSE(first.expired());
    EXPECT_EQ("background", first.lock()->name());
    EXPECT_EQ(8u, first.lock()->worker_count());

    vyro::util::dp_shutdown();
    EXPECT_TRUE(first.expired()) << "shutdown did not end the queue";
    EXPECT_FALSE(vyro::util::dp_background_queue());

    vyro::util::dp_initialize();
    std::atomic<int> ran{0};
    // Covers all four forms. The two that take no queue must land on the background queue just as
    // the two that name it do.
    vyro::util::dp_async([&] { ++ran; });
    vyro::util::dp_async_after(milliseconds(5), [&] { ++ran; });
    vyro::util::dp_async(vyro::util::dp_background_queue(), [&] { ++ran; });
    vyro::util::dp_async_after(vyro::util::dp_background_queue(), milliseconds(1), [&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran.load() == 4; }));
    vyro::util::dp_shutdown();
}

TEST_F(dispatch_test, jobs_may_post_to_their_own_queue)
{
    auto queue = std::make_shared<dp_queue>("self posting", 1);
    std::atomic<int> depth{0};
    std::function<void()> step = [&] {
        // The first post brings the depth to 1 and four reposts bring it to 5, where it stops.
        // Each repost comes from the only worker, so a post that waited for a free worker would
        // hang.
        if (++depth < 5)
            queue->async(step);
    };
    queue->async(step);
    EXPECT_TRUE(eventually([&] { return depth.load() == 5; }));
    queue.reset();  // the last job may still be inside `step`
}

TEST(dispatch_death, misuse_stops_the_program_with_the_checked_expression)
{
    // This style starts the test program afresh for each death check instead of only forking,
    // which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(vyro::util::dp_async([] {}), "Assertion failed: queue,");
    EXPECT_DEATH(vyro::util::dp_async_after(milliseconds(1), [] {}), "Assertion failed: queue,");
    EXPECT_DEATH(vyro::util::dp_shutdown(), "Assertion failed: s_background_queue,");
    EXPECT_DEATH(
        {
            vyro::util::dp_initialize();
            vyro::util::dp_initialize();
        },
        "Assertion failed: !s_background_queue,");
    // The job owns the last reference, so deleting it destroys the queue on its own worker, which
    // would have to wait for itself. The assertion must stop that. The sleep keeps the main thread
    // from exiting before the job runs.
    EXPECT_DEATH(
        {
            auto queue = std::make_shared<dp_queue>("self destroying", 1);
            auto* holder = new std::shared_ptr<dp_queue>(queue);
            queue.reset();
            (*holder)->async([holder] { delete holder; });
            std::this_thread::sleep_for(10s);
        },
        "Assertion failed: !m_job_queue.is_worker_thread\\(\\)");
}

}  // namespace
