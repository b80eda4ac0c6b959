/*
 * Drives the queue from the test thread with small jobs that report through counters and flags,
 * then checks order, parallelism, thread start, shutdown, failures and limits. Jobs that must keep
 * a worker busy wait on a release flag, so a test can look at the queue while it is full and then
 * let it drain. Jobs capture the test's locals by reference, so the queue has to be idle or
 * destroyed before those locals go.
 */
#include "vyro/kit/job_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/quiet.hpp"
#include "vyro/testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using vyro::kit::job_queue;
using vyro::testing::eventually;
using vyro::testing::quiet_margin;
using vyro::testing::stays;

class job_queue_test : public ::testing::Test {
protected:
    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
};

TEST_F(job_queue_test, one_worker_runs_jobs_one_after_another_in_order)
{
    job_queue queue("ordered", 1);
    std::vector<int> order;  // only the single worker touches it
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(queue.enqueue([&, i] {
            // fetch_add returns the count before the add, so anything but 0 means another job was
            // between its add and its sub.
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            inside.fetch_sub(1);
        }));
    // The vector has no lock, so reading it has to wait until no job can still be appending.
    ASSERT_TRUE(queue.wait_idle(10s));
    ASSERT_EQ(200u, order.size());
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(i, order[i]);
    EXPECT_FALSE(overlapped);
}

// With and without a worker watching for jobs before it sleeps: a watcher
// takes one job itself and must still wake the others for the rest.
constexpr std::chrono::microseconds idle_spins[] = {0us, 200us};

// Each worker count is checked by running jobs that block until released:
// exactly that many start together, the next one waits for a free worker.

TEST_F(job_queue_test, runs_as_many_jobs_at_once_as_it_has_workers)
{
    for (const auto spin : idle_spins)
        for (unsigned workers : {1u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, idle spin " + std::to_string(spin.count()) + " us");
            job_queue queue("parallel", workers);
            queue.set_idle_spin(spin);
            if (spin.count() > 0) {
                // One worker is watching when the jobs come.
                queue.enqueue([] {});
                ASSERT_TRUE(queue.wait_idle(10s));
            }
            EXPECT_EQ(workers, queue.worker_count());
            std::atomic<unsigned> started{0};
            std::atomic<bool> release{false};
            // One job more than there are workers: with 3 workers, 4 jobs are posted, 3 start and
            // 1 stays pending until the release, after which the count reaches 4.
            for (unsigned i = 0; i < workers + 1; ++i)
                queue.enqueue([&] {
                    ++started;
                    eventually([&] { return release.load(); });
                });
            ASSERT_TRUE(eventually([&] { return started.load() == workers; }));
            // Reaching the count shows that enough workers ran; only watching it for a while shows
            // that no extra job starts.
            EXPECT_TRUE(stays([&] { return started.load() == workers; }, quiet_margin)) << "more jobs than workers ran";
            EXPECT_EQ(1u, queue.pending_jobs());
            release = true;
            ASSERT_TRUE(queue.wait_idle(10s));
            EXPECT_EQ(workers + 1, started.load());
        }
}

// The threads of this process named `name`.
std::size_t threads_named(const std::string& name)
{
    // Linux gives each thread a folder under task whose comm file holds its name, cut to 15
    // characters, so a name asked for here must be no longer. A thread that ends during the walk
    // leaves a file that cannot be read and is not counted.
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

// Workers start as jobs need them: one job at a time keeps one thread, and
// jobs that wait together start as many as they need, up to the count.
TEST_F(job_queue_test, workers_start_as_jobs_need_them)
{
    job_queue queue("lazy-workers", 6);
    // Waiting for idle after each job keeps two from being queued together, so one thread is
    // enough for all 20.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(queue.enqueue([] {}));
        ASSERT_TRUE(queue.wait_idle(10s));
    }
    ASSERT_TRUE(eventually([] { return threads_named("lazy-workers") == 1; }));
    EXPECT_TRUE(stays([] { return threads_named("lazy-workers") == 1; }, quiet_margin));

    std::atomic<unsigned> started{0};
    std::atomic<bool> release{false};
    // Blocked jobs cannot share a worker, so the thread kept from the loop above takes one and
    // three more must start: 4 in all, under the limit of 6.
    for (int i = 0; i < 4; ++i)
        queue.enqueue([&] {
            ++started;
            eventually([&] { return release.load(); });
        });
    EXPECT_TRUE(eventually([&] { return started.load() == 4; }));
    EXPECT_EQ(4u, threads_named("lazy-workers"));
    release = true;
    ASSERT_TRUE(queue.wait_idle(10s));
}

TEST_F(job_queue_test, destruction_drops_waiting_jobs_and_waits_for_the_running_one)
{
    std::atomic<bool> first_finished{false};
    std::atomic<bool> second_ran{false};
    // Counts the copies held by the second job's capture: 2 while the job waits in the queue, 1
    // again once the queue has destroyed it unrun.
    auto token = std::make_shared<int>(0);
    std::atomic<bool> first_started{false};
    {
        job_queue queue("closing", 1);
        queue.enqueue([&] {
            first_started = true;
            // Destruction marks the running job cancelled after it dropped
            // the waiting ones; finish only then.
            eventually([] { return vyro::kit::current_job_is_cancelled(); });
            // Leaves time for a destructor that does not wait to return first, which would show as
            // first_finished still false.
            std::this_thread::sleep_for(10ms);
            first_finished = true;
        });
        queue.enqueue([&, token] { second_ran = true; });
        // The first job must be running before the block ends, or destruction could drop it as a
        // waiting one.
        ASSERT_TRUE(eventually([&] { return first_started.load(); }));
        EXPECT_EQ(2, token.use_count());
    }
    EXPECT_TRUE(first_finished) << "destruction returned before the running job ended";
    EXPECT_FALSE(second_ran);
    EXPECT_EQ(1, token.use_count()) << "the dropped job was not released";
}

TEST_F(job_queue_test, a_throwing_job_is_logged_and_the_next_one_runs)
{
    job_queue queue("throwing", 1);
    std::atomic<bool> next_ran{false};
    // One job throws a standard exception and the next a plain int, so a handler for
    // std::exception alone would miss the second. Only the first brings a text to look for in its
    // entry.
    queue.enqueue([] { throw std::runtime_error("boom"); });
    queue.enqueue([] { throw 42; });
    queue.enqueue([&] { next_ran = true; });
    ASSERT_TRUE(queue.wait_idle(10s));
    EXPECT_TRUE(next_ran);
    const auto entries = m_log.entries();
    ASSERT_EQ(2u, entries.size());
    for (const auto& entry : entries) {
        EXPECT_EQ("global", entry.subsystem);
        EXPECT_EQ(vyro::kit::log_error, entry.level);
        EXPECT_NE(std::string::npos, entry.message.find("throwing"));
    }
    EXPECT_NE(std::string::npos, entries[0].message.find("boom"));
}

// Workers fall asleep between bursts and at most one wake-up is in flight:
// no job may be left waiting while every worker sleeps.
TEST_F(job_queue_test, bursts_from_many_threads_never_strand_a_job)
{
    for (const auto spin : idle_spins) {
        SCOPED_TRACE("idle spin " + std::to_string(spin.count()) + " us");
        job_queue queue("bursts", 3);
        queue.set_idle_spin(spin);
        std::atomic<int> ran{0};
        std::atomic<int> posted{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < 4; ++t) {
            posters.emplace_back([&, t] {
                // Seeded by the thread's index, so burst sizes and pauses are the same in each
                // run; only the scheduling varies.
                std::mt19937 random(static_cast<unsigned>(t));
                for (int burst = 0; burst < 40; ++burst) {
                    const int size = 1 + static_cast<int>(random() % 12);
                    for (int i = 0; i < size; ++i) {
                        queue.enqueue([&] { ++ran; });
                        ++posted;
                    }
                    // Pauses of 0 to 399 us fall on both sides of the 200 us spin, so bursts can
                    // meet a worker that still watches or one that sleeps.
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
                }
            });
        }
        // With the posters joined, posted is final and an idle queue means the end, not a gap
        // between bursts.
        for (auto& t : posters)
            t.join();
        EXPECT_TRUE(queue.wait_idle(10s));
        EXPECT_EQ(posted.load(), ran.load());
    }
}

// A watching worker ends its watch when the queue is destroyed, however
// long the watch would have lasted.
TEST_F(job_queue_test, destruction_ends_a_workers_watch)
{
    auto queue = std::make_unique<job_queue>("watching", 2);
    queue->set_idle_spin(std::chrono::seconds(30));
    std::atomic<bool> ran{false};
    queue->enqueue([&] { ran = true; });
    ASSERT_TRUE(queue->wait_idle(10s));
    std::atomic<bool> destroyed{false};
    // Destroying on a second thread lets this one judge the time taken; the join below must come
    // before queue and destroyed go out of scope.
    std::thread destroyer([&] {
        queue.reset();
        destroyed = true;
    });
    const bool in_time = eventually([&] { return destroyed.load(); });
    destroyer.join();
    EXPECT_TRUE(in_time) << "the destructor waited for the watch to end";
    EXPECT_TRUE(ran);
}

TEST_F(job_queue_test, refuses_jobs_beyond_its_limit)
{
    // The last argument limits waiting jobs, not the running one: with 2, one job runs, two more
    // are accepted and the next is refused.
    job_queue queue("bounded", 1, job_queue::default_priority, job_queue::unbound, 2);
    std::atomic<bool> release{false};
    std::atomic<bool> busy{false};
    queue.enqueue([&] {
        busy = true;
        eventually([&] { return release.load(); });
    });
    // Until the worker has taken the blocking job it would itself count as waiting and use up a
    // place.
    ASSERT_TRUE(eventually([&] { return busy.load(); }));
    EXPECT_TRUE(queue.enqueue([] {}));
    EXPECT_TRUE(queue.enqueue([] {}));
    EXPECT_FALSE(queue.enqueue([] {}));
    EXPECT_FALSE(queue.enqueue_job(nullptr));
    release = true;
    EXPECT_TRUE(queue.wait_idle(10s));
}

TEST(job_queue_death, destroying_a_queue_from_its_own_job_is_an_assertion)
{
    // This style runs the test binary afresh for the dying child instead of only forking, which
    // matters in a program that has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* queue = new job_queue("self", 1);
            queue->enqueue([queue] { delete queue; });
            std::this_thread::sleep_for(10s);
        },
        "Assertion failed: !is_worker_thread\\(\\)");
}

}  // namespace
