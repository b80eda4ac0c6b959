/*
 * Checks which durability steps are reported, and in what order, when a tree is flushed, a file is
 * committed or write-back is started. The fixture installs an observer that appends events to a
 * vector; the tests then work on real files in a scratch folder and compare what was recorded with
 * what they expect. The events show that a step was reported, not that the data would survive a
 * power loss.
 */
#include "vyro/kit/durability.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <vector>

#include "vyro/kit/atomic_file.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using vyro::kit::directory;
using vyro::kit::durability_event;
using kind_t = vyro::kit::durability_event::kind_t;
using vyro::testing::write_file;

class durability_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        vyro::kit::set_durability_observer([this](const durability_event& e) { m_events.push_back(e); });
    }
    // The observer holds a pointer to this fixture, so it has to be replaced before the fixture
    // and its event vector are destroyed.
    void TearDown() override { vyro::kit::set_durability_observer({}); }

    // The paths of the events of `kind`, relative to the scratch folder.
    std::vector<std::string> paths(kind_t kind) const
    {
        std::vector<std::string> out;
        // Symbolic links are resolved here so that the prefix can match event paths that are
        // already resolved. With a base of /tmp/x, /tmp/x/tree becomes /tree, keeping its slash; a
        // path outside the base is returned whole.
        const std::string base = boost::filesystem::canonical(m_scratch.path()).string();
        for (const auto& e : m_events)
            if (e.kind == kind)
                out.push_back(e.path.rfind(base, 0) == 0 ? e.path.substr(base.size()) : e.path);
        return out;
    }

    vyro::testing::scratch_folder m_scratch;
    std::vector<durability_event> m_events;
};

// One flush for a whole tree, reported for the folder it was asked for; a
// folder that is not open is an error, not a silent success.
TEST_F(durability_test, a_file_system_is_synced_once_for_a_whole_tree)
{
    write_file(m_scratch / "tree/a", "a");
    write_file(m_scratch / "tree/sub/deeper/c", "c");

    std::error_code ec;
    const directory tree = directory::open((m_scratch / "tree").string(), ec);
    ASSERT_TRUE(tree) << ec.message();
    ASSERT_TRUE(vyro::kit::sync_file_system(tree, ec)) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ((std::vector<std::string>{"/tree"}), paths(kind_t::file_system_synced));
    // Counts events of every kind, so an extra sync reported for a file or subfolder would fail
    // here.
    EXPECT_EQ(1u, m_events.size());

    m_events.clear();
    EXPECT_FALSE(vyro::kit::sync_file_system(directory(), ec));
    EXPECT_TRUE(ec);
    EXPECT_TRUE(m_events.empty());
}

TEST_F(durability_test, a_committed_file_is_synced_before_its_rename_and_an_unsynced_one_is_not)
{
    std::error_code ec;
    const directory folder = directory::create((m_scratch / "state").string(), 0755, ec);
    ASSERT_TRUE(folder) << ec.message();
    for (const bool durable : {true, false}) {
        SCOPED_TRACE(durable ? "commit" : "commit_without_sync");
        m_events.clear();
        vyro::kit::atomic_file file;
        ASSERT_TRUE(file.open(folder, "saved.json", 0644, ec)) << ec.message();
        ASSERT_TRUE(file.write("{}", 2, ec)) << ec.message();
        // Read before the commit, since the rename gives the file its final name.
        const std::string temp = file.temp_name();
        ASSERT_TRUE(durable ? file.commit(ec) : file.commit_without_sync(ec)) << ec.message();
        std::vector<kind_t> kinds;
        for (const auto& e : m_events)
            kinds.push_back(e.kind);
        if (durable) {
            // An assertion that stops the test on a mismatch, which keeps the indexing into
            // m_events below within range.
            ASSERT_EQ((std::vector<kind_t>{kind_t::file_synced, kind_t::renamed, kind_t::folder_synced}), kinds);
            EXPECT_NE(std::string::npos, m_events[0].path.find("/state/" + temp));
        } else {
            ASSERT_EQ((std::vector<kind_t>{kind_t::renamed}), kinds);
        }
        // The rename comes second after a file sync, at index 1, and is the sole event without
        // one, at index 0.
        const auto& renamed = m_events[durable ? 1 : 0];
        EXPECT_EQ((m_scratch / "state/saved.json").string(), renamed.path);
    }
}

// Write-back is asked for and does not wait; a descriptor it cannot apply
// to is no failure.
TEST_F(durability_test, write_back_is_started_on_a_file_and_refused_quietly_elsewhere)
{
    write_file(m_scratch / "file", std::string(100000, 'x'));
    std::error_code ec;
    const directory folder = directory::open(m_scratch.string(), ec);
    ASSERT_TRUE(folder);
    const auto fd = folder.open_for_read("file", ec);
    ASSERT_TRUE(fd) << ec.message();
    vyro::kit::start_writeback(fd.get());
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe(pipe_ends));
    vyro::kit::start_writeback(pipe_ends[1]);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    // Two calls but one event: the pipe end must report nothing.
    ASSERT_EQ(1u, paths(kind_t::writeback_started).size());
    EXPECT_EQ("/file", paths(kind_t::writeback_started)[0]);
    EXPECT_TRUE(vyro::kit::sync_data(fd.get(), ec)) << ec.message();
    EXPECT_FALSE(vyro::kit::sync_data(-1, ec));
    EXPECT_EQ(EBADF, ec.value());
}

}  // namespace
