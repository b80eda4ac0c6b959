#include "tree_watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;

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

}  // namespace
