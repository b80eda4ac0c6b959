/*
 * Drives a scheduler against a real job queue and checks when, and in what order, delayed jobs
 * reach it, what becomes of jobs still waiting at a cancel or at destruction, and that scheduling
 * from several threads loses none. The jobs run apart from the test's own thread, so their effects
 * are polled for with eventually instead of being read straight after scheduling. The queue is
 * declared before the scheduler in each test, so it outlives the scheduler that hands jobs to it.
 */
#include "vyro/kit/run_loop_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "vyro/testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using vyro::kit::function_job;
using vyro::kit::job_queue;
using vyro::kit::run_loop_scheduler;
using vyro::testing::eventually;

// Keeps values in the order the jobs ran. The mutex is needed because jobs append while the test
// thread polls values().
class recorder {
public:
    // The closure holds a plain pointer to this recorder, so the recorder must outlive the jobs
    // made from it.
    std::function<void()> note(int value)
    {
        return [this, value] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_values.push_back(value);
        };
    }
    std::vector<int> values() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_values;
};

// Delays far apart, so that the order does not hang on how quickly a loaded
// machine makes the calls.
TEST(run_loop_scheduler, hands_jobs_over_by_due_time_then_scheduling_order)
{
    job_queue queue("target", 1);
    run_loop_scheduler scheduler;
    recorder seen;
    // The first alarm of the process starts the timer pool; not part of this test.
    std::atomic<bool> warm{false};
    scheduler.schedule_run_loop_job(std::make_shared<function_job>([&] { warm = true; }), 0ms, queue);
    ASSERT_TRUE(eventually([&] { return warm.load(); }));
    // Taken after the warm-up job has run, so the lower bound below covers the delays alone.
    const auto start = std::chrono::steady_clock::now();
    scheduler.schedule_run_loop_job(std::make_shared<function_job>(seen.note(300)), 300ms, queue);
    scheduler.schedule_run_loop_job(std::make_shared<function_job>(seen.note(100)), 100ms, queue);
    scheduler.schedule_run_loop_job(std::make_shared<function_job>(seen.note(200)), 200ms, queue);
    for (int i = 0; i < 3; ++i)  // due at once, in the order scheduled
        scheduler.schedule_run_loop_job(std::make_shared<function_job>(seen.note(i)), -5ms, queue);
    ASSERT_TRUE(eventually([&] { return seen.values().size() == 6; }));
    // The slowest job was scheduled after start with 300ms to wait, so less elapsed time would
    // mean it was handed over early. There is no upper bound, since a loaded machine may be late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 100, 200, 300}), seen.values());
    EXPECT_EQ(0u, scheduler.pending_jobs());
}

TEST(run_loop_scheduler, destruction_drops_jobs_not_yet_due)
{
    job_queue queue("target", 1);
    auto token = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    auto job = std::make_shared<function_job>([token, &ran] { ran = true; });
    std::weak_ptr<function_job> watch = job;
    {
        run_loop_scheduler scheduler;
        // The job is moved in, which leaves the test only the weak pointer: once that expires, the
        // scheduler has let go. Ten seconds is far beyond the length of the test.
        scheduler.schedule_run_loop_job(std::move(job), 10s, queue);
        EXPECT_EQ(1u, scheduler.pending_jobs());
    }
    EXPECT_TRUE(watch.expired()) << "the scheduler kept the job";
    // The closure held a second reference to the token; a count of 1 shows that it was destroyed
    // too.
    EXPECT_EQ(1, token.use_count());
    EXPECT_FALSE(ran);
}

TEST(run_loop_scheduler, cancel_withdraws_a_job_not_yet_handed_over)
{
    job_queue queue("target", 1);
    run_loop_scheduler scheduler;
    recorder seen;
    auto withdrawn = std::make_shared<function_job>(seen.note(1));
    std::weak_ptr<function_job> watch = withdrawn;
    const auto id = scheduler.schedule_run_loop_job(std::move(withdrawn), 10s, queue);
    scheduler.schedule_run_loop_job(std::make_shared<function_job>(seen.note(2)), 10ms, queue);
    EXPECT_TRUE(scheduler.cancel(id));
    // The first cancel used the id up, so a second one finds nothing to withdraw.
    EXPECT_FALSE(scheduler.cancel(id));
    EXPECT_TRUE(watch.expired()) << "the withdrawn job was kept";
    ASSERT_TRUE(eventually([&] { return seen.values().size() == 1; }));
    EXPECT_EQ(std::vector<int>{2}, seen.values());
    EXPECT_EQ(0u, scheduler.pending_jobs());
}

// Jobs scheduled from several threads while alarms are handing others over
// must all arrive: none may fall between an alarm and the next arming.
TEST(run_loop_scheduler, no_job_is_lost_while_alarms_run)
{
    job_queue queue("target", 2);
    run_loop_scheduler scheduler;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread's index gives each thread the same delays on every run,
            // between 0 and 2999 microseconds.
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < 100; ++i) {
                const auto delay = std::chrono::microseconds(random() % 3000);
                scheduler.schedule_run_loop_job(std::make_shared<function_job>([&] { ++ran; }), delay, queue);
                // A pause after every tenth job, ten per thread, spreads the scheduling out so
                // that it overlaps the alarms of earlier jobs.
                if (i % 10 == 0)
                    std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(eventually([&] { return ran.load() == 400; })) << ran.load() << " of 400 ran";
}

}  // namespace
