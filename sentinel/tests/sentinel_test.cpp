/*
 * Runs the sentinel on real folders in a scratch directory and checks which folders are reported,
 * when and on which thread. A loop_thread offers a thread with a running loop, and most tests call
 * watch() there so that deliveries land on it. The test thread meanwhile makes the changes and
 * waits on a recorder, which is filled on one thread and read on another and therefore locks. A
 * delivery that must not come cannot be waited for, so such checks rely on a later delivery or a
 * fixed pause.
 */
#include "vyro/sentinel/sentinel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>

#include "vyro/kit/run_loop.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/inotifywait.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A thread that runs its own run loop; work is posted to it and waited for.
class loop_thread {
public:
    // Returns only when the new thread has handed over its loop, so m_loop is set before run() or
    // the destructor uses it.
    loop_thread()
    {
        std::promise<std::shared_ptr<vyro::kit::run_loop>> made;
        auto future = made.get_future();
        m_thread = std::thread([&made] {
            // Has to be called on the new thread, because current() gives the loop of the thread
            // that calls it.
            auto loop = vyro::kit::run_loop::current();
            made.set_value(loop);
            loop->run();
        });
        m_loop = future.get();
        m_id = m_thread.get_id();
    }
    ~loop_thread()
    {
        // The loop must be stopped first: join() waits for the thread, which ends only when
        // loop->run() returns.
        m_loop->stop();
        m_thread.join();
    }
    // Blocks until function has run on the loop thread, so function may refer to the caller's
    // locals. It must not be called from a job on that same thread, since the wait would hold up
    // the loop that has to run the new job.
    template <typename function_t>
    void run(function_t function)
    {
        std::promise<void> done;
        m_loop->post([&] {
            function();
            done.set_value();
        });
        done.get_future().wait();
    }
    std::thread::id id() const { return m_id; }

private:
    std::thread m_thread;
    std::shared_ptr<vyro::kit::run_loop> m_loop;
    std::thread::id m_id;
};

// Deliveries with their time and thread.
class recorder {
public:
    vyro::sentinel_callback callback()
    {
        // One delivery adds one entry to each of the three lists under a single lock, so an index
        // means the same delivery in batches(), times() and threads().
        return [this](const std::vector<std::string>& paths) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_batches.push_back(paths);
            m_times.push_back(clock_type::now());
            m_threads.push_back(std::this_thread::get_id());
            m_changed.notify_all();
        };
    }
    // Counts all deliveries so far, including those before the call, and returns false if the
    // limit passes first. The condition is checked before sleeping, so an early notification is
    // not missed.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = vyro::testing::default_deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_batches.size() >= count; });
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_batches.size();
    }
    // Hands out a copy, so the caller can read it without the lock while more deliveries arrive.
    std::vector<std::vector<std::string>> batches()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_batches;
    }
    std::vector<clock_type::time_point> times()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }
    std::vector<std::thread::id> threads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<std::string>> m_batches;
    std::vector<clock_type::time_point> m_times;
    std::vector<std::thread::id> m_threads;
};

class sentinel_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both folders exist before any watch, so their creation is not among the reported
        // changes.
        fs::create_directories(m_dir / "a");
        fs::create_directories(m_dir / "b");
        vyro::sentinel::create_singleton();
    }
    // The scratch folder is a member of the fixture and is destroyed after this call, when the
    // watcher is already gone.
    void TearDown() override { vyro::sentinel::destroy_singleton(); }
    static vyro::sentinel& watcher() { return *vyro::sentinel::instance(); }
    void touch(const std::string& relative) { std::ofstream((m_dir / relative).string()) << "x"; }
    // Builds the form in which deliveries name a folder: the full path with a closing slash.
    std::string folder(const std::string& relative) const { return (m_dir / relative).string() + "/"; }
    const vyro::testing::scratch_folder m_scratch{"sentinel"};
    const fs::path m_dir = m_scratch.path();
};

TEST_F(sentinel_test, changes_arrive_in_one_batch_after_a_second_on_the_registering_thread)
{
    loop_thread registrar;
    recorder seen;
    touch("a/before");  // never reported
    registrar.run([&] { watcher().watch(m_dir, seen.callback()); });

    // Taken before the first change, so the interval measured below contains the whole second of
    // gathering.
    auto first = clock_type::now();
    touch("a/1");
    std::this_thread::sleep_for(200ms);  // later changes, well within the second
    fs::create_directory(m_dir / "b/new");
    touch("b/new/inside");
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_GE(seen.times()[0] - first, 1000ms);
    // Creating "b/new" is a change in "b", and the file in it a change in "b/new". With "a/1" that
    // makes three folders, and comparing vectors fixes their order too.
    EXPECT_EQ((std::vector<std::string>{folder("a"), folder("b"), folder("b/new")}), seen.batches()[0]);
    EXPECT_EQ(registrar.id(), seen.threads()[0]);
    // Deliveries come in order: once a later change has been delivered, a
    // second delivery of the first batch would have been too.
    touch("a/later");
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_EQ(2u, seen.count());
    EXPECT_EQ((std::vector<std::string>{folder("a")}), seen.batches()[1]);
}

TEST_F(sentinel_test, stop_and_start_act_on_exactly_the_given_path)
{
    // Without registrations there is nothing to act on.
    watcher().stop();
    watcher().start("/nowhere");

    loop_thread registrar;
    recorder on_a, on_b;
    const std::string a = (m_dir / "a").string();
    const std::string b = (m_dir / "b").string();
    registrar.run([&] {
        watcher().watch(a, on_a.callback());
        watcher().watch(fs::path(b), on_b.callback());
    });
    // A trailing separator or another letter case names nothing.
    watcher().stop(a + "/");
    std::string upper = a;
    upper.back() = 'A';
    watcher().stop(upper);
    // Registered as a string and stopped as a filesystem path: both overloads end in the same
    // comparison of strings.
    watcher().stop(fs::path(a));
    touch("a/while-stopped");
    touch("b/1");
    // The change in "b" was made after the one in "a", so once it is delivered, a delivery for "a"
    // would have been due as well.
    ASSERT_TRUE(on_b.wait_for(1));
    EXPECT_EQ(0u, on_a.count());

    watcher().start(a);
    touch("a/after");
    ASSERT_TRUE(on_a.wait_for(1));
    EXPECT_EQ((std::vector<std::string>{a + "/"}), on_a.batches()[0]);
    EXPECT_EQ(1u, on_b.count());

    watcher().stop();
    touch("a/x");
    touch("b/x");
    // Restarts both registrations, but only "b/y" is written afterwards: "b" goes from 1 to 2
    // deliveries and "a" stays at 1. If changes made during the stop were kept, "a/x" would raise
    // the count of "a".
    watcher().start();
    touch("b/y");
    ASSERT_TRUE(on_b.wait_for(2));
    EXPECT_EQ(1u, on_a.count());
}

TEST_F(sentinel_test, a_path_watched_twice_reports_to_both)
{
    loop_thread registrar;
    recorder first, second;
    registrar.run([&] {
        watcher().watch(m_dir.string(), first.callback());
        watcher().watch(m_dir.string(), second.callback());
    });
    touch("a/1");
    ASSERT_TRUE(first.wait_for(1));
    ASSERT_TRUE(second.wait_for(1));
    // Each registration has a stream of its own, and one change must give both the same batch.
    EXPECT_EQ(first.batches()[0], second.batches()[0]);
}

TEST_F(sentinel_test, a_thread_that_does_not_run_its_loop_receives_nothing)
{
    recorder seen;
    std::shared_ptr<vyro::kit::run_loop> loop;
    // This thread registers and ends without running its loop. The shared pointer outside keeps
    // the loop so that the test can inspect it.
    std::thread idle([&] {
        loop = vyro::kit::run_loop::current();
        watcher().watch(m_dir, seen.callback());
    });
    idle.join();
    touch("a/1");
    // Makes sure that the registration was tied to the idle thread's own loop and not to the main
    // one.
    ASSERT_TRUE(vyro::kit::run_loop::main() != loop);
    // The delivery waits in the loop nobody runs.
    EXPECT_TRUE(vyro::testing::eventually([&] { return loop->pending_jobs() != 0; }));
    EXPECT_EQ(1u, loop->pending_jobs());
    EXPECT_EQ(0u, seen.count());
    // Run now, it delivers; destroyed first, it would have been dropped.
    loop->run_pending();
    // The waiting job has finished when run_pending() returns, so the count needs no wait.
    EXPECT_EQ(1u, seen.count());
}

TEST_F(sentinel_test, nothing_is_delivered_after_the_watcher_is_destroyed)
{
    loop_thread registrar;
    recorder seen;
    registrar.run([&] { watcher().watch(m_dir, seen.callback()); });
    touch("a/1");
    // The watcher has nothing to show that it read the change and started
    // its second of gathering, and a destroyed watcher has no later delivery
    // to wait for: these pauses only give a wrong delivery the time to show.
    std::this_thread::sleep_for(100ms);
    vyro::sentinel::destroy_singleton();
    // With the 100 ms before, the check comes about 1400 ms after the change, while the delivery
    // would have been due after about 1000 ms.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(0u, seen.count());
    // TearDown destroys the singleton, so there has to be one again.
    vyro::sentinel::create_singleton();
}

TEST_F(sentinel_test, a_missing_folder_is_watched_once_it_appears)
{
    loop_thread registrar;
    recorder seen;
    const std::string later = (m_dir / "later").string();
    registrar.run([&] { watcher().watch(later, seen.callback()); });
    fs::create_directory(later);
    touch("later/f");
    ASSERT_TRUE(seen.wait_for(1));
    // Compares only the first folder of the first batch; further folders in it would not fail the
    // test.
    EXPECT_EQ(later + "/", seen.batches()[0][0]);
}

TEST_F(sentinel_test, reports_what_inotifywait_sees)
{
    const fs::path watched = m_dir / "a";
    // The reference writes its output beside the watched folder and not inside it, so the output
    // file causes no events of its own.
    vyro::testing::inotifywait_reference reference_watcher(m_dir / "inotifywait.out", watched);
    ASSERT_TRUE(reference_watcher.started()) << reference_watcher.error();

    loop_thread registrar;
    recorder seen;
    registrar.run([&] { watcher().watch(watched, seen.callback()); });
    fs::create_directory(watched / "x");
    // Neither watcher can catch up on a folder filled before it watched it.
    ASSERT_TRUE(reference_watcher.wait_watching(watched / "x"));
    ASSERT_TRUE(vyro::testing::eventually([&] { return vyro::testing::inotify_watches(::getpid(), watched / "x"); }));
    touch("a/x/f");
    fs::rename(watched / "x/f", watched / "g");
    fs::remove(watched / "g");
    ASSERT_TRUE(seen.wait_for(1));
    // The rename takes the file out of "a/x" and puts it into "a", where it is then removed, so
    // two folders are affected in all.
    const std::set<std::string> expected{folder("a"), folder("a/x")};
    EXPECT_TRUE(reference_watcher.wait_for_folders(expected));
    reference_watcher.stop();

    const std::set<std::string> reference = reference_watcher.folders();
    std::set<std::string> ours;
    // The changes may be spread over several batches and a folder may come more than once, so the
    // union is compared.
    for (const auto& batch : seen.batches())
        ours.insert(batch.begin(), batch.end());
    EXPECT_EQ(expected, reference);
    EXPECT_EQ(reference, ours);
}

}  // namespace
