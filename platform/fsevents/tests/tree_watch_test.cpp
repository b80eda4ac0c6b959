#include "tree_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::fsevents::detail::change_set;
using vyro::fsevents::detail::tree_watch;

// Events read from a tree's descriptor, handed over one at a time, as
// read_events hands over those of one read.
class event_feed {
public:
    explicit event_feed(const tree_watch& tree) : m_fd(tree.fd()) {}

    // Hands the next waiting event to the tree; false when none waits.
    bool handle_next(tree_watch& tree, change_set& changed)
    {
        if (m_events.empty())
            read_waiting();
        if (m_events.empty())
            return false;
        event next = std::move(m_events.front());
        m_events.pop_front();
        tree.handle(next.wd, next.mask, next.name, changed);
        return true;
    }
    void handle_all(tree_watch& tree, change_set& changed)
    {
        while (handle_next(tree, changed)) {
        }
    }

private:
    struct event {
        int wd;
        unsigned mask;
        std::string name;
    };
    void read_waiting()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
        for (char* p = buffer; n > 0 && p < buffer + n;) {
            const auto* raw = reinterpret_cast<const inotify_event*>(p);
            m_events.push_back({raw->wd, raw->mask, raw->len > 0 ? std::string(raw->name) : std::string()});
            p += sizeof(inotify_event) + raw->len;
        }
    }
    int m_fd;
    std::deque<event> m_events;
};

bool holds(const std::vector<std::string>& folders, const std::string& folder)
{
    return std::find(folders.begin(), folders.end(), folder) != folders.end();
}

void make_file(const fs::path& path) { std::ofstream(path.string()) << "x"; }

class tree_watch_test : public ::testing::Test {
protected:
    const vyro::testing::scratch_folder m_scratch{"tree-watch"};
    const fs::path m_dir = m_scratch.path();
};

TEST_F(tree_watch_test, an_overflowing_queue_reports_the_root_and_keeps_watching)
{
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    limit_file >> limit;
    if (limit <= 0 || limit > 200000)
        GTEST_SKIP() << "queue limit " << limit << " too large to fill quickly";

    vyro::fsevents::detail::tree_watch tree(m_dir.string() + "/");
    ASSERT_TRUE(tree.open());
    // Nobody reads while the queue fills: each file gives several events.
    std::string file = (m_dir / "f").string();
    for (long i = 0; i < limit / 2 + 100; ++i) {
        int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ::close(fd);
        ::unlink(file.c_str());
    }
    fs::create_directory(m_dir / "missed");  // created while events are dropped

    vyro::fsevents::detail::change_set changed;
    tree.read_events(changed);
    EXPECT_EQ((std::vector<std::string>{m_dir.string() + "/"}), changed.take());

    // The folder made during the overflow is watched after the rescan.
    std::ofstream((m_dir / "missed/f").string()) << "x";
    tree.read_events(changed);
    EXPECT_EQ((std::vector<std::string>{m_dir.string() + "/missed/"}), changed.take());
}

TEST_F(tree_watch_test, folders_moved_out_are_no_longer_watched)
{
    fs::create_directories(m_dir / "w/a/b");
    fs::create_directories(m_dir / "elsewhere");
    vyro::fsevents::detail::tree_watch tree((m_dir / "w").string());
    ASSERT_TRUE(tree.open());
    EXPECT_EQ(3u, tree.watched_folders());
    fs::rename(m_dir / "w/a", m_dir / "elsewhere/a");
    vyro::fsevents::detail::change_set changed;
    tree.read_events(changed);
    EXPECT_EQ(1u, tree.watched_folders());
    std::ofstream((m_dir / "elsewhere/a/b/f").string()) << "x";
    tree.read_events(changed);
    EXPECT_EQ((std::vector<std::string>{(m_dir / "w").string() + "/"}), changed.take());
}

// The folder checked a moment before is gone, or something else is in its
// place, when its watch is added: the stream waits for it again, and its
// return is reported and watched.
TEST_F(tree_watch_test, a_folder_that_goes_before_its_watch_is_waited_for_again)
{
    struct window_case {
        const char* name;
        bool root_there;      // else only its parent is there
        const char* watched;  // whose watch the change comes before
        std::function<void(const fs::path& parent)> in_window;
        std::function<void(const fs::path& parent)> remake;
    };
    const window_case cases[] = {
        {"the root, removed", true, "p/r", [](const fs::path& p) { fs::remove(p / "r"); },
         [](const fs::path& p) { fs::create_directory(p / "r"); }},
        {"the root, a file in its place", true, "p/r",
         [](const fs::path& p) {
             fs::remove(p / "r");
             make_file(p / "r");
         },
         [](const fs::path& p) {
             fs::remove(p / "r");
             fs::create_directory(p / "r");
         }},
        {"the root, removed with its parent", true, "p/r", [](const fs::path& p) { fs::remove_all(p); },
         [](const fs::path& p) { fs::create_directories(p / "r"); }},
        {"the parent waited on, removed", false, "p", [](const fs::path& p) { fs::remove(p); },
         [](const fs::path& p) { fs::create_directories(p / "r"); }},
        {"the parent waited on, a file in its place", false, "p",
         [](const fs::path& p) {
             fs::remove(p);
             make_file(p);
         },
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directories(p / "r");
         }},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path parent = m_dir / std::to_string(run++) / "p";
        fs::create_directories(c.root_there ? parent / "r" : parent);
        const std::string root = (parent / "r").string();

        tree_watch tree(root);
        bool changed_in_window = false;
        tree.set_before_watch([&](const std::string& path) {
            if (!changed_in_window && path == (parent.parent_path() / c.watched).string()) {
                changed_in_window = true;
                c.in_window(parent);
            }
        });
        ASSERT_TRUE(tree.open());
        ASSERT_TRUE(changed_in_window);

        c.remake(parent);
        change_set changed;
        tree.read_events(changed);
        EXPECT_TRUE(holds(changed.take(), root + "/"));
        EXPECT_EQ(1u, tree.watched_folders());
        make_file(parent / "r/f");
        tree.read_events(changed);
        EXPECT_EQ((std::vector<std::string>{root + "/"}), changed.take());
    }
}

// The root and its parent are removed and made again while the tree handles
// the events of each step, one at a time, and while it adds watches: the
// root's going may be seen first through a child's removal, its own events
// may come after it is back, and a folder may go inside the window between
// its check and its watch. In every order the root's return is reported and
// the new root is watched.
TEST_F(tree_watch_test, every_order_of_removing_and_making_the_root_ends_with_it_watched)
{
    const fs::path parent = m_dir / "p";
    const fs::path root_path = parent / "r";
    const std::string root = root_path.string();
    const std::vector<std::function<void()>> steps{
        [&] { ::rmdir((root_path / "c").c_str()); },
        [&] { ::rmdir(root.c_str()); },
        [&] { ::rmdir(parent.c_str()); },
        [&] { ::mkdir(parent.c_str(), 0755); },
        [&] { ::mkdir(root.c_str(), 0755); },
    };
    // The number of moments (an event handed over, a watch about to be
    // added) before each step after the first, over every combination.
    constexpr int most_moments = 3;
    // One tree goes through every order (a new inotify instance each time
    // costs the kernel tens of milliseconds to take down); each order starts
    // from the root and its child, watched.
    fs::create_directories(root_path / "c");
    tree_watch tree(root);
    ASSERT_TRUE(tree.open());
    event_feed feed(tree);
    change_set changed;
    std::vector<int> moments(steps.size(), 0);
    int orders = 0;
    for (bool more = true; more && !HasFailure(); ++orders) {
        std::string trace;
        for (int m : moments)
            trace += std::to_string(m) + " ";
        SCOPED_TRACE("moments before each step: " + trace);
        ASSERT_EQ(2u, tree.watched_folders());

        std::size_t next = 0;
        int since = 0;
        auto take_step = [&] {
            if (next + 1 == steps.size())
                changed.take();  // only what follows the root's return counts
            steps[next++]();
            since = 0;
        };
        auto moment = [&] {
            while (next < steps.size() && since >= moments[next])
                take_step();
            ++since;
        };
        tree.set_before_watch([&](const std::string&) { moment(); });
        while (next < steps.size()) {
            moment();
            // With nothing left to hand over, the next step comes now.
            if (next < steps.size() && !feed.handle_next(tree, changed))
                take_step();
        }
        tree.set_before_watch({});
        feed.handle_all(tree, changed);
        EXPECT_TRUE(holds(changed.take(), root + "/"));
        EXPECT_EQ(1u, tree.watched_folders());
        make_file(root_path / "f");
        feed.handle_all(tree, changed);
        EXPECT_EQ((std::vector<std::string>{root + "/"}), changed.take());

        fs::remove(root_path / "f");
        fs::create_directory(root_path / "c");
        feed.handle_all(tree, changed);
        changed.take();
        more = false;
        for (std::size_t i = 1; i < moments.size() && !more; ++i) {
            more = moments[i] < most_moments;
            moments[i] = more ? moments[i] + 1 : 0;
        }
    }
    EXPECT_GT(orders, 1);
}

// A root renamed away and back before each of its watches, as a process
// renaming it in a loop does at the worst moments: the tree gives up after a
// bounded number of watches instead of holding its thread, says when it will
// try again (later each time it fails again), and once the path holds still
// watches it again and reports it.
TEST_F(tree_watch_test, a_root_that_keeps_changing_is_given_up_for_a_while_and_watched_again)
{
    const fs::path root_path = m_dir / "p" / "r";
    const fs::path aside = m_dir / "p" / "aside";
    fs::create_directories(root_path);
    const std::string root = root_path.string();
    bool renaming = true;
    int watches = 0;
    // The old endless loop ends here too, so that the test fails instead of
    // hanging.
    constexpr int most_watches = 5000;
    tree_watch tree(root);
    tree.set_before_watch([&](const std::string&) {
        if (!renaming || ++watches > most_watches)
            return;
        if (fs::exists(root_path))
            fs::rename(root_path, aside);
        else
            fs::rename(aside, root_path);
    });
    ASSERT_TRUE(tree.open());
    EXPECT_LE(watches, 4 * tree_watch::max_arm_turns);
    ASSERT_TRUE(tree.rearm_due().has_value());
    EXPECT_EQ(0u, tree.watched_folders());

    // Given up again: reported, and the next pause is longer.
    watches = 0;
    change_set changed;
    const auto before = tree_watch::clock::now();
    tree.rearm(changed);
    EXPECT_LE(watches, 4 * tree_watch::max_arm_turns);
    EXPECT_EQ((std::vector<std::string>{root + "/"}), changed.take());
    ASSERT_TRUE(tree.rearm_due().has_value());
    EXPECT_GE(*tree.rearm_due() - before, 2 * tree_watch::first_rearm_pause);

    // The path holds still: watched again, its return reported.
    renaming = false;
    if (!fs::exists(root_path))
        fs::rename(aside, root_path);
    tree.rearm(changed);
    EXPECT_FALSE(tree.rearm_due().has_value());
    EXPECT_EQ((std::vector<std::string>{root + "/"}), changed.take());
    EXPECT_EQ(1u, tree.watched_folders());
    make_file(root_path / "f");
    tree.read_events(changed);
    EXPECT_EQ((std::vector<std::string>{root + "/"}), changed.take());
}

}  // namespace
