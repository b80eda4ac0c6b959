#include "vyro/fsevents/event_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <boost/filesystem.hpp>

extern char** environ;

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
    bool wait_for_batches(std::size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_batches.size() >= count; });
    }
    // Waits until every folder has been delivered.
    bool wait_for_folders(const std::set<std::string>& folders, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            auto seen = all_locked();
            return std::includes(seen.begin(), seen.end(), folders.begin(), folders.end());
        });
    }
    // Waits until a batch from index `first` on holds the folder.
    bool wait_for_folder_since(std::size_t first, const std::string& folder, std::chrono::milliseconds limit = 5s)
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
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / fs::unique_path("fsevents-%%%%-%%%%");
        fs::create_directories(m_dir / "w");
        m_watched = (m_dir / "w").string();
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string folder(const std::string& relative = "") const
    {
        return relative.empty() ? m_watched + "/" : m_watched + "/" + relative + "/";
    }
    void touch(const std::string& relative) { std::ofstream((m_dir / "w" / relative).string()) << "x"; }

    fs::path m_dir;
    std::string m_watched;
};

TEST_F(event_stream_test, reports_the_folders_that_inotifywait_sees)
{
    // The reference watcher, started first so both see the same changes.
    fs::path out = m_dir / "inotifywait.out";
    fs::path err = m_dir / "inotifywait.err";
    std::string command = "exec inotifywait -m -r -e create,moved_from,moved_to,delete --format '%w' -o '" +
                          out.string() + "' '" + m_watched + "' 2>'" + err.string() + "'";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(0, ::posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ));
    auto established = [&] {
        std::ifstream in(err.string());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("Watches established") != std::string::npos;
    };
    for (int i = 0; i < 500 && !established(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(established());

    recorder seen;
    event_stream stream(m_watched, 100ms, seen.callback());
    stream.start();

    // Each new folder gets a moment so that inotifywait, which has no way
    // to catch up on a folder filled before it watched it, sees inside.
    auto settle = [] { std::this_thread::sleep_for(60ms); };
    fs::create_directory(m_dir / "w/a");
    settle();
    fs::create_directory(m_dir / "w/a/b");
    settle();
    touch("a/b/f");
    fs::rename(m_dir / "w/a/b/f", m_dir / "w/a/g");
    fs::create_directory(m_dir / "w/d");
    settle();
    fs::rename(m_dir / "w/a", m_dir / "w/d/a");
    settle();
    touch("d/a/b/h");
    fs::remove(m_dir / "w/d/a/g");
    fs::remove_all(m_dir / "w/d/a");
    fs::rename(m_dir / "w/d", m_dir / "w/e");
    settle();
    touch("e/i");

    const std::set<std::string> expected{folder(), folder("a"), folder("a/b"), folder("d"), folder("d/a"),
                                         folder("d/a/b"), folder("e")};
    EXPECT_TRUE(seen.wait_for_folders(expected));
    std::this_thread::sleep_for(250ms);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);

    std::set<std::string> reference;
    std::ifstream in(out.string());
    for (std::string line; std::getline(in, line);)
        reference.insert(line);
    EXPECT_EQ(expected, reference);
    EXPECT_EQ(reference, seen.all());
}

TEST_F(event_stream_test, changes_are_gathered_over_the_latency_from_the_first_one)
{
    fs::create_directories(m_dir / "w/x");
    fs::create_directories(m_dir / "w/y");
    recorder seen;
    event_stream stream(m_watched, 400ms, seen.callback());
    stream.start();

    auto first = clock_type::now();
    touch("x/1");
    std::this_thread::sleep_for(100ms);
    touch("y/1");
    touch("x/2");
    ASSERT_TRUE(seen.wait_for_batches(1));
    auto batches = seen.batches();
    EXPECT_GE(batches[0].when - first, 400ms);
    EXPECT_EQ((std::vector<std::string>{folder("x"), folder("y")}), batches[0].paths);

    touch("y/2");
    ASSERT_TRUE(seen.wait_for_batches(2));
    EXPECT_EQ((std::vector<std::string>{folder("y")}), seen.batches()[1].paths);
}

TEST_F(event_stream_test, changes_before_start_are_never_reported)
{
    recorder seen;
    event_stream stream(m_watched, 50ms, seen.callback());
    touch("before");
    fs::create_directory(m_dir / "w/old");
    touch("old/inside");
    stream.start();
    touch("old/after");
    ASSERT_TRUE(seen.wait_for_batches(1));
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(1u, seen.batches().size());
    EXPECT_EQ((std::vector<std::string>{folder("old")}), seen.batches()[0].paths);
}

TEST_F(event_stream_test, stopped_streams_report_nothing_until_started_again)
{
    recorder seen;
    event_stream stream(m_watched, 50ms, seen.callback());
    stream.start();
    stream.start();  // already running: one stream, one delivery per change
    EXPECT_TRUE(stream.is_running());
    stream.stop();
    stream.stop();
    EXPECT_FALSE(stream.is_running());
    touch("while-stopped");
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(seen.batches().empty());

    stream.start();
    fs::create_directory(m_dir / "w/sub");
    ASSERT_TRUE(seen.wait_for_batches(1));
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(1u, seen.batches().size());
    EXPECT_EQ((std::vector<std::string>{folder()}), seen.batches()[0].paths);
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

    std::this_thread::sleep_for(100ms);
    std::size_t before = seen.batches().size();
    fs::remove_all(m_dir / "later");
    EXPECT_TRUE(seen.wait_for_folder_since(before, root + "/"));

    std::this_thread::sleep_for(100ms);
    before = seen.batches().size();
    fs::create_directories(m_dir / "later/deeper");
    ASSERT_TRUE(seen.wait_for_batches(before + 1));
    EXPECT_EQ((std::vector<std::string>{root + "/"}), seen.batches().back().paths);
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
    std::this_thread::sleep_for(100ms);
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
    stream.start();
    touch("one");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(posted.wait_for(lock, 5s, [&] { return jobs.size() == 1; }));
    }
    EXPECT_TRUE(seen.batches().empty());  // nothing runs outside the executor
    jobs[0]();
    EXPECT_EQ(1u, seen.batches().size());

    touch("two");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(posted.wait_for(lock, 5s, [&] { return jobs.size() == 2; }));
    }
    stream.stop();
    jobs[1]();  // handed over before stop, run after: dropped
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
    std::this_thread::sleep_for(100ms);
    lock.lock();
    EXPECT_EQ(1, calls);
    EXPECT_FALSE(stream->is_running());
}

}  // namespace
