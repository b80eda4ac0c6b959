#include "vyro/fsevents/event_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>

#include "vyro/testing/eventually.hpp"
#include "vyro/testing/inotifywait.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using vyro::fsevents::event_stream;
using clock_type = std::chrono::steady_clock;

// Deliveries with the time each arrived.
class recorder {
public:
    vyro::fsevents::paths_callback callback()
    {
        return [this](const std::vector<std::string>& paths) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_batches.push_back({clock_type::now(), paths});
            m_changed.notify_all();
        };
    }
    bool wait_for_batches(std::size_t count, std::chrono::milliseconds limit = vyro::testing::default_deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_batches.size() >= count; });
    }
    // Waits until every folder has been delivered.
    bool wait_for_folders(const std::set<std::string>& folders,
                          std::chrono::milliseconds limit = vyro::testing::default_deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            auto seen = all_locked();
            return std::includes(seen.begin(), seen.end(), folders.begin(), folders.end());
        });
    }
    // Waits until a batch from index `first` on holds the folder.
    bool wait_for_folder_since(std::size_t first, const std::string& folder,
                               std::chrono::milliseconds limit = vyro::testing::default_deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            for (std::size_t i = first; i < m_batches.size(); ++i) {
                const auto& p = m_batches[i].paths;
                if (std::find(p.begin(), p.end(), folder) != p.end())
                    return true;
            }
            return false;
        });
    }
    struct batch {
        clock_type::time_point when;
        std::vector<std::string> paths;
    };
    std::vector<batch> batches()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_batches;
    }
    std::set<std::string> all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return all_locked();
    }

private:
    std::set<std::string> all_locked() const
    {
        std::set<std::string> seen;
        for (const auto& b : m_batches)
            seen.insert(b.paths.begin(), b.paths.end());
        return seen;
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<batch> m_batches;
};

class event_stream_test : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(m_dir / "w"); }
    std::string folder(const std::string& relative = "") const
    {
        return relative.empty() ? m_watched + "/" : m_watched + "/" + relative + "/";
    }
    void touch(const std::string& relative) { std::ofstream((m_dir / "w" / relative).string()) << "x"; }

    const vyro::testing::scratch_folder m_scratch{"fsevents"};
    const fs::path m_dir = m_scratch.path();
    const std::string m_watched = (m_dir / "w").string();
};

TEST_F(event_stream_test, reports_the_folders_that_inotifywait_sees)
{
    // The reference watcher, started first so both see the same changes.
    vyro::testing::inotifywait_reference watcher(m_dir / "inotifywait.out", m_watched);
    ASSERT_TRUE(watcher.started()) << watcher.error();

    recorder seen;
    event_stream stream(m_watched, 100ms, seen.callback());
    stream.start();

    // Neither watcher can catch up on a folder filled before it watched it:
    // each new folder is filled once both watch it. A moved folder is
    // changed once the stream has delivered the move (inotifywait handles
    // a move before the events that follow it).
    auto watched = [&](const std::string& relative) {
        const fs::path folder = m_dir / "w" / relative;
        EXPECT_TRUE(watcher.wait_watching(folder)) << relative;
        EXPECT_TRUE(vyro::testing::eventually([&] { return vyro::testing::inotify_watches(::getpid(), folder); }))
            << relative;
    };
    fs::create_directory(m_dir / "w/a");
    watched("a");
    fs::create_directory(m_dir / "w/a/b");
    watched("a/b");
    touch("a/b/f");
    fs::rename(m_dir / "w/a/b/f", m_dir / "w/a/g");
    fs::create_directory(m_dir / "w/d");
    watched("d");
    std::size_t delivered = seen.batches().size();
    fs::rename(m_dir / "w/a", m_dir / "w/d/a");
    EXPECT_TRUE(seen.wait_for_folder_since(delivered, folder("d")));
    touch("d/a/b/h");
    fs::remove(m_dir / "w/d/a/g");
    fs::remove_all(m_dir / "w/d/a");
    delivered = seen.batches().size();
    fs::rename(m_dir / "w/d", m_dir / "w/e");
    EXPECT_TRUE(seen.wait_for_folder_since(delivered, folder()));
    touch("e/i");

    const std::set<std::string> expected{folder(),      folder("a"),     folder("a/b"), folder("d"),
                                         folder("d/a"), folder("d/a/b"), folder("e")};
    EXPECT_TRUE(seen.wait_for_folders(expected));
    EXPECT_TRUE(watcher.wait_for_folders(expected));
    watcher.stop();

    const std::set<std::string> reference = watcher.folders();
    EXPECT_EQ(expected, reference);
    EXPECT_EQ(reference, seen.all());
}

TEST_F(event_stream_test, changes_are_gathered_over_the_latency_from_the_first_one)
{
    fs::create_directories(m_dir / "w/x");
    fs::create_directories(m_dir / "w/y");
    // The latency is long beside the pause between the changes, so that a
    // loaded machine stretching the pause still sees one batch.
    recorder seen;
    event_stream stream(m_watched, 1500ms, seen.callback());
    stream.start();

    auto first = clock_type::now();
    touch("x/1");
    std::this_thread::sleep_for(100ms);  // the later changes come after the first, within the latency
    touch("y/1");
    touch("x/2");
    ASSERT_TRUE(seen.wait_for_batches(1));
    auto batches = seen.batches();
    EXPECT_GE(batches[0].when - first, 1500ms);
    EXPECT_EQ((std::vector<std::string>{folder("x"), folder("y")}), batches[0].paths);

    touch("y/2");
    ASSERT_TRUE(seen.wait_for_batches(2));
    EXPECT_EQ((std::vector<std::string>{folder("y")}), seen.batches()[1].paths);
}

TEST_F(event_stream_test, changes_before_start_are_never_reported)
{
    recorder seen;
    event_stream stream(m_watched, 50ms, seen.callback());
    fs::create_directory(m_dir / "w/marker");
    touch("before");
    fs::create_directory(m_dir / "w/old");
    touch("old/inside");
    stream.start();
    touch("old/after");
    ASSERT_TRUE(seen.wait_for_batches(1));
    // Deliveries come in order: once a later change has been delivered, a
    // change from before the start would have been too.
    touch("marker/later");
    ASSERT_TRUE(seen.wait_for_batches(2));
    ASSERT_EQ(2u, seen.batches().size());
    EXPECT_EQ((std::vector<std::string>{folder("old")}), seen.batches()[0].paths);
    EXPECT_EQ((std::vector<std::string>{folder("marker")}), seen.batches()[1].paths);
}

TEST_F(event_stream_test, stopped_streams_report_nothing_until_started_again)
{
    fs::create_directory(m_dir / "w/stopped");
    fs::create_directory(m_dir / "w/marker");
    recorder seen;
    event_stream stream(m_watched, 50ms, seen.callback());
    stream.start();
    stream.start();  // already running: one stream, one delivery per change
    EXPECT_TRUE(stream.is_running());
    stream.stop();
    stream.stop();
    EXPECT_FALSE(stream.is_running());
    touch("stopped/while-stopped");

    stream.start();
    fs::create_directory(m_dir / "w/sub");
    ASSERT_TRUE(seen.wait_for_batches(1));
    // Deliveries come in order: once a later change has been delivered, the
    // change made while stopped, or a second delivery of the first, would
    // have been too.
    touch("marker/later");
    ASSERT_TRUE(seen.wait_for_batches(2));
    ASSERT_EQ(2u, seen.batches().size());
    EXPECT_EQ((std::vector<std::string>{folder()}), seen.batches()[0].paths);
    EXPECT_EQ((std::vector<std::string>{folder("marker")}), seen.batches()[1].paths);
}

TEST_F(event_stream_test, a_missing_root_is_reported_when_it_appears_and_when_it_goes)
{
    std::string root = (m_dir / "later/deeper").string();
    recorder seen;
    event_stream stream(root, 50ms, seen.callback());
    stream.start();
    fs::create_directories(m_dir / "later/deeper/sub");
    std::ofstream((m_dir / "later/deeper/sub/f").string()) << "x";
    ASSERT_TRUE(seen.wait_for_folders({root + "/"}));
    // Whatever was made with the root is reported, once it is watched too.
    ASSERT_TRUE(seen.wait_for_folders({root + "/sub/"}));

    std::size_t before = seen.batches().size();
    fs::remove_all(m_dir / "later");
    EXPECT_TRUE(seen.wait_for_folder_since(before, root + "/"));

    // The removal may still be delivered in more than one batch: wait for
    // the batch of the new root itself.
    before = seen.batches().size();
    fs::create_directories(m_dir / "later/deeper");
    ASSERT_TRUE(seen.wait_for_batches(before + 1));
    EXPECT_TRUE(vyro::testing::eventually([&] {
        return seen.batches().back().paths == std::vector<std::string>{root + "/"};
    })) << "last batch: "
        << seen.batches().back().paths.size() << " folders";
    // That batch may still be the removal's last: what is made in the new
    // root can only be seen by a watch on it.
    before = seen.batches().size();
    fs::create_directory(m_dir / "later/deeper/again");
    std::ofstream((m_dir / "later/deeper/again/f").string()) << "x";
    EXPECT_TRUE(seen.wait_for_folder_since(before, root + "/again/"));
}

// What an uninstall followed by an install does to a watched folder, many
// times over: the stream keeps up with each return, however its handling
// falls among the removals. A suite of its own for its longer time-out: a
// thousand rounds of folder removals wait on a loaded disk.
class event_stream_churn_test : public event_stream_test {};

TEST_F(event_stream_churn_test, a_root_removed_and_made_again_with_its_parent_is_never_lost)
{
    const fs::path parent = m_dir / "parent";
    const std::string root = (parent / "root").string();
    fs::create_directories(parent / "root");
    recorder seen;
    event_stream stream(root, 1ms, seen.callback());
    stream.start();
    for (int round = 0; round < 1000; ++round) {
        std::size_t before = seen.batches().size();
        fs::remove_all(parent);
        // A folder of this round alone: reported only by a watch on the new
        // root, whether it comes before or after the folder is filled.
        const std::string made = "round-" + std::to_string(round);
        fs::create_directories(parent / "root" / made);
        std::ofstream((parent / "root" / made / "f").string()) << "x";
        ASSERT_TRUE(seen.wait_for_folder_since(before, root + "/" + made + "/")) << "round " << round;
    }
}

// A thread renames the watched folder away and back as fast as it can: the
// stream reports it while that goes on, stops at once when asked even then,
// and, started again, watches the folder once it holds still.
TEST_F(event_stream_test, a_root_renamed_back_and_forth_never_holds_the_stream)
{
    const fs::path root_path = m_dir / "w";
    const fs::path aside = m_dir / "aside";
    struct renamer_thread {
        std::atomic<bool> on{true};
        std::atomic<long> renames{0};
        std::thread thread;
        void stop()
        {
            on = false;
            if (thread.joinable())
                thread.join();
        }
        ~renamer_thread() { stop(); }
    } renamer;
    recorder seen;
    event_stream stream(m_watched, 1ms, seen.callback());
    stream.start();
    const auto renamer_started = clock_type::now();
    renamer.thread = std::thread([&] {
        // A deadline of its own from its start, should the test end early;
        // each turn puts the folder back.
        while (renamer.on && clock_type::now() - renamer_started < vyro::testing::default_deadline) {
            if (::rename(root_path.c_str(), aside.c_str()) == 0 && ::rename(aside.c_str(), root_path.c_str()) == 0)
                ++renamer.renames;
        }
    });

    // Reported while the renames go on.
    EXPECT_TRUE(seen.wait_for_folders({folder()}));
    EXPECT_TRUE(vyro::testing::eventually([&] { return renamer.renames > 1000; }));
    // Stopping is not held up by a path that keeps changing.
    const auto stop_asked = clock_type::now();
    stream.stop();
    EXPECT_LT(clock_type::now() - stop_asked, 5s);
    const std::size_t restarted = seen.batches().size();
    stream.start();
    EXPECT_TRUE(seen.wait_for_folder_since(restarted, folder()));

    renamer.stop();
    ASSERT_TRUE(fs::is_directory(root_path));
    // Held still, the folder is watched again within the longest pause: a
    // folder made in it is reported only through a watch on it.
    const std::size_t held_still = seen.batches().size();
    int made = 0;
    EXPECT_TRUE(vyro::testing::eventually([&] {
        const std::string sub = "s" + std::to_string(made++);
        fs::create_directory(root_path / sub);
        touch(sub + "/f");
        return seen.wait_for_folder_since(held_still, folder(sub), 100ms);
    }));
}

TEST_F(event_stream_test, links_below_the_root_are_not_followed)
{
    fs::create_directories(m_dir / "outside");
    fs::create_directory_symlink(m_dir / "outside", m_dir / "w/link");
    recorder seen;
    event_stream stream(m_watched, 50ms, seen.callback());
    stream.start();
    std::ofstream((m_dir / "outside/f").string()) << "x";
    touch("marker");
    ASSERT_TRUE(seen.wait_for_batches(1));
    // Deliveries come in order: once a later change has been delivered, a
    // change through the link would have been too.
    fs::create_directory(m_dir / "w/later");
    ASSERT_TRUE(seen.wait_for_batches(2));
    EXPECT_EQ((std::set<std::string>{folder()}), seen.all());
}

TEST_F(event_stream_test, deliveries_go_through_the_executor_and_die_with_stop)
{
    std::mutex mutex;
    std::condition_variable posted;
    std::vector<std::function<void()>> jobs;
    recorder seen;
    event_stream stream(m_watched, 30ms, seen.callback(), [&](std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(job));
        posted.notify_all();
    });
    // The stream may post while a job runs: each job is taken out under the
    // lock and run outside it.
    auto posted_job = [&](std::size_t index) {
        std::unique_lock<std::mutex> lock(mutex);
        std::function<void()> job;
        if (posted.wait_for(lock, 5s, [&] { return jobs.size() > index; }))
            job = jobs[index];
        return job;
    };
    stream.start();
    touch("one");
    auto first = posted_job(0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(seen.batches().empty());  // nothing runs outside the executor
    first();
    EXPECT_EQ(1u, seen.batches().size());

    touch("two");
    auto second = posted_job(1);
    ASSERT_TRUE(second);
    stream.stop();
    second();  // handed over before stop, run after: dropped
    EXPECT_EQ(1u, seen.batches().size());
}

TEST_F(event_stream_test, a_callback_may_stop_or_destroy_its_stream)
{
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    std::unique_ptr<event_stream> stream;
    stream = std::make_unique<event_stream>(m_watched, 20ms, [&](const std::vector<std::string>&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        stream->stop();
        done.notify_all();
    });
    stream->start();
    touch("a");
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 5s, [&] { return calls == 1; }));
    lock.unlock();
    touch("b");
    // A stopped stream has no later delivery to wait for: this pause only
    // gives a wrong one the time to show.
    std::this_thread::sleep_for(100ms);
    lock.lock();
    EXPECT_EQ(1, calls);
    EXPECT_FALSE(stream->is_running());
}

}  // namespace
