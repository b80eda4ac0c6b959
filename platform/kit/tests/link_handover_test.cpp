#include "vyro/kit/directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "added_account.hpp"
#include "vyro/testing/accounts.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using namespace std::chrono_literals;
using vyro::kit::directory;

// Root working for her (PKEXEC_UID) in her home: she and the owner of the
// files she would like to take are users picked at run time, known to the
// account database for the test's life.
class link_handover_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root makes entries for another user";
        const auto ids = vyro::testing::unused_uids(2);
        m_her = ids[0];
        m_other = ids[1];
        m_accounts.emplace(m_her);
        m_replaced.emplace(&*m_accounts);
        m_pkexec.emplace("PKEXEC_UID", std::to_string(m_her));
        m_home = m_scratch.string() + "/home";
        make_folder(m_home, m_her, 0755);
    }

    static void make_folder(const std::string& path, uid_t owner, mode_t mode)
    {
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path;
        ASSERT_EQ(0, ::chown(path.c_str(), owner, owner)) << path;
        ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
    }

    // Every entry below `folder` (links not followed) owned by root.
    static void roots_entries(const std::string& folder, std::vector<std::string>& found)
    {
        std::error_code ec;
        const directory open = directory::open(folder, ec);
        ASSERT_TRUE(open) << folder << ": " << ec.message();
        for (const auto& name : open.list(ec)) {
            const std::string path = folder + "/" + name;
            struct stat st {};
            ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << path;
            if (st.st_uid == 0)
                found.push_back(path);
            if (S_ISDIR(st.st_mode))
                roots_entries(path, found);
        }
    }

    vyro::testing::scratch_folder m_scratch;
    uid_t m_her = 0;
    uid_t m_other = 0;
    std::optional<vyro::kit::testing::added_account> m_accounts;
    std::optional<vyro::testing::replaced_accounts> m_replaced;
    std::optional<vyro::testing::scoped_environment> m_pkexec;
    std::string m_home;
};

// Root makes a build's links in a folder of hers while she renames a hard
// link to a file that is not hers over each one the moment inotify shows
// it: a link given to her by name after it was made would give her that
// file. Made as her, no link is ever handed over, and the file keeps its
// owner, another account's and root's alike.
TEST_F(link_handover_test, her_renames_over_new_links_never_give_her_anothers_file)
{
    constexpr int links = 300;
    struct victim_t {
        const char* whose;
        uid_t owner;
    };
    const std::vector<victim_t> victims = {{"another account's file", m_other}, {"root's file", 0}};
    ASSERT_EQ(0, ::mkdir((m_scratch.string() + "/victims").c_str(), 0755));
    int run = 0;
    for (const auto& victim : victims) {
        SCOPED_TRACE(victim.whose);
        const std::string file = m_scratch.string() + "/victims/" + std::to_string(victim.owner);
        vyro::testing::write_file(file, "precious");
        ASSERT_EQ(0, ::chown(file.c_str(), victim.owner, victim.owner));
        ASSERT_EQ(0, ::chmod(file.c_str(), 0666));
        for (int round = 0; round < 3; ++round, ++run) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string staging = m_home + "/staging-" + std::to_string(run);
            const std::string spare = m_home + "/spare-" + std::to_string(run);
            make_folder(staging, m_her, 0755);
            make_folder(spare, m_her, 0755);
            const std::string her = std::to_string(m_her);
            vyro::testing::child racer({"/usr/bin/setpriv", "--reuid=" + her, "--regid=" + her, "--clear-groups",
                                        VYRO_KIT_LINK_RACER, staging, spare, file, std::to_string(links)},
                                       vyro::testing::child_streams{true, {}, {}});
            ASSERT_GT(racer.pid(), 0);
            ASSERT_TRUE(racer.wait_for_line(
                [](const std::string& line) { return line == "watching" || line.rfind("cannot link", 0) == 0; }, 60s))
                << ::testing::PrintToString(racer.lines());
            for (const auto& line : racer.lines())
                if (line.rfind("cannot link", 0) == 0)
                    GTEST_SKIP() << "she may not link " << victim.whose << " here (fs.protected_hardlinks): " << line;

            std::error_code ec;
            const directory folder = directory::open(staging, ec);
            ASSERT_TRUE(folder) << ec.message();
            for (int i = 0; i < links; ++i)
                ASSERT_TRUE(folder.create_link("link-" + std::to_string(i), "target-" + std::to_string(i), ec))
                    << i << ": " << ec.message();
            ASSERT_EQ(0, racer.wait(60s)) << ::testing::PrintToString(racer.lines());

            struct stat st {};
            ASSERT_EQ(0, ::stat(file.c_str(), &st));
            EXPECT_EQ(victim.owner, st.st_uid);
            EXPECT_EQ(0666u, st.st_mode & 07777);
            // She did replace links as they came: the race was run.
            long renamed = 0;
            for (const auto& line : racer.lines())
                if (line.rfind("renamed ", 0) == 0)
                    renamed = std::stol(line.substr(8));
            EXPECT_LT(0, renamed) << ::testing::PrintToString(racer.lines());
            // What she did not replace is hers.
            for (const auto& name : folder.list(ec)) {
                ASSERT_EQ(0, ::fstatat(folder.native_handle(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW)) << name;
                if (S_ISLNK(st.st_mode))
                    EXPECT_EQ(m_her, st.st_uid) << name;
            }
            ASSERT_TRUE(directory::open(m_home, ec).remove_all("staging-" + std::to_string(run), ec)) << ec.message();
        }
    }
}

// Her folder closed to her (mode 0555): root makes what a run makes there
// (a trusted folder, folders on a path, a folder at once, a file, links),
// killed before each system call that makes or changes an entry, in turn,
// until the making ends. After each kill nothing below her home is root's,
// not even under a private name; and made to the end, it is all there and
// all hers.
TEST_F(link_handover_test, a_kill_at_any_step_of_making_in_her_closed_folder_leaves_nothing_of_roots)
{
    const std::string store = m_home + "/store";
    make_folder(store, m_her, 0555);
    const std::vector<std::string> made = {
        "cache", "downloads", "downloads/staging", "downloads/staging/link", "depot", "state.json", "current"};
    bool finished = false;
    long call = 1;
    for (; !finished && call < 1000; ++call) {
        SCOPED_TRACE("killed at call " + std::to_string(call));
        vyro::testing::child maker({VYRO_KIT_MAKING_CHILD, std::to_string(m_her), store, std::to_string(call)},
                                   vyro::testing::child_streams{true, {}, {}});
        ASSERT_GT(maker.pid(), 0);
        const int status = maker.wait(60s);
        const auto lines = maker.lines();
        for (const auto& line : lines) {
            if (line.rfind("failed: installing the filter", 0) == 0)
                GTEST_SKIP() << "this kernel does not stop system calls for a watcher: " << line;
            ASSERT_NE(0u, line.rfind("failed", 0)) << line;
            finished = finished || line.rfind("finished after", 0) == 0;
        }
        if (finished) {
            EXPECT_EQ(0, status) << ::testing::PrintToString(lines);
            for (const auto& name : made) {
                struct stat st {};
                ASSERT_EQ(0, ::lstat((store + "/" + name).c_str(), &st)) << name;
                EXPECT_EQ(m_her, st.st_uid) << name;
            }
        } else {
            // Killed: no exit code.
            EXPECT_EQ(-1, status) << ::testing::PrintToString(lines);
            ASSERT_NE(lines.end(), std::find_if(lines.begin(), lines.end(),
                                                [&](const std::string& line) {
                                                    return line.rfind("killed at call " + std::to_string(call) + " ",
                                                                      0) == 0;
                                                }))
                << ::testing::PrintToString(lines);
        }
        std::vector<std::string> roots;
        roots_entries(m_home, roots);
        EXPECT_TRUE(roots.empty()) << ::testing::PrintToString(roots);

        std::error_code ec;
        const directory folder = directory::open(store, ec);
        ASSERT_TRUE(folder) << ec.message();
        for (const auto& name : folder.list(ec))
            ASSERT_TRUE(folder.remove_all(name, ec)) << name << ": " << ec.message();
    }
    EXPECT_TRUE(finished);
    // Every way of making was cut at each of its steps.
    EXPECT_LT(20, call);
}

}  // namespace
