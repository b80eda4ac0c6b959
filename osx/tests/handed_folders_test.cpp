// What root makes in a user's storage folder while it works for that user
// is the user's from its first moment: a root run stopped at any moment
// leaves nothing of root's there, and the user's next run installs. A
// folder of root's found there (what an older run stopped half-way left)
// is named with its owner by the user's run, and put aside by root's run
// for the user.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "multi_user_fixture.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/machine.hpp"

namespace vyro::osx::testing {
namespace {

class handed_folders : public multi_user {
protected:
    void SetUp() override
    {
        multi_user::SetUp();
        if (IsSkipped())
            return;
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root works for another user";
        // Enough to unpack that a stop lands among the folders being made.
        publish_recording_build(7, {{"data/a/one.bin", std::string(1 << 20, 'a'), 0644},
                                    {"data/b/two.bin", std::string(1 << 20, 'b'), 0644},
                                    {"data/c/d/three.bin", std::string(1 << 20, 'c'), 0644}});
    }

    // Entries below `folder` (itself included) that are root's.
    static std::vector<std::string> roots_entries(const fs::path& folder)
    {
        std::vector<std::string> out;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && st.st_uid == 0)
            out.push_back(folder.string());
        for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
            if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0)
                out.push_back(it->path().string());
        return out;
    }
};

TEST_F(handed_folders, a_root_run_for_a_user_stopped_at_any_moment_leaves_nothing_of_roots)
{
    const fs::path folder = own(user_b);
    // Where each round stops the run: as soon as the entry appears, while
    // the folders around it are being made, or a little later.
    struct stop_case {
        std::string appears;
        useconds_t later_us;
    };
    const std::vector<stop_case> stops = {
        {"downloads", 0},    {"downloads", 20000},         {"depots", 0}, {"depots", 20000}, {"depots/7", 0},
        {"depots/7/app", 0}, {"depots/7/app/data/c/d", 0},
    };
    int stopped_mid_run = 0;
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.appears + " +" + std::to_string(stop.later_us) + " us");
        fs::remove_all(folder);
        storage_of(folder, user_b, group_b, 0700);
        for (fs::directory_iterator it(records()), end; it != end; ++it)
            fs::remove(it->path());

        // Root for uid 33, stopped once the entry is in her folder.
        m_case->environment["PKEXEC_UID"] = std::to_string(user_b);
        m_case->start(silent());
        EXPECT_TRUE(
            vyro::testing::eventually([&] { return fs::exists(folder / stop.appears) || m_case->program().exited(); },
                                      std::chrono::milliseconds(run_deadline)));
        ::usleep(stop.later_us);
        if (!m_case->program().exited())
            ++stopped_mid_run;
        m_case->program().stop();
        m_case->environment.erase("PKEXEC_UID");
        EXPECT_EQ(std::vector<std::string>{}, roots_entries(folder));
        // A run that ended first installed already: nothing left for her
        // run to do.
        if (!runs().empty())
            continue;

        // Her own run then installs there. (A program root had started
        // before the stop may still record its own run.)
        expect_completed(run_as({user_b}));
        const auto recorded = runs();
        EXPECT_EQ(1, std::count(recorded.begin(), recorded.end(), "33 7"));
        expect_all_owned_by(folder, user_b);
    }
    // Most stops came while the run was making her folders.
    EXPECT_LT(0, stopped_mid_run);
}

TEST_F(handed_folders, a_folder_of_roots_in_her_folder_is_named_by_her_run_and_put_aside_by_roots_for_her)
{
    const fs::path folder = own(user_b);
    storage_of(folder, user_b, group_b, 0700);
    // What a run of root's stopped between making and handing over left.
    for (const auto& [name, mode] : {std::pair{"downloads", 0700}, std::pair{"depots", 0755}}) {
        fs::create_directories(folder / name);
        vyro::testing::set_owner_and_mode(folder / name, 0, 0, static_cast<mode_t>(mode));
    }

    const auto refused = run_as({user_b});
    EXPECT_EQ(1, refused.status) << refused.error_output;
    EXPECT_NE(std::string::npos, refused.last_line.find("'" + folder.string() + "/"));
    EXPECT_NE(std::string::npos,
              refused.last_line.find("' is owned by root (uid 0), not by www-data (uid 33), whose folder holds it"))
        << refused.last_line;
    EXPECT_TRUE(runs().empty());

    expect_completed(run_as({0, user_b}));
    EXPECT_EQ(std::vector<std::string>{"0 7"}, runs());
    EXPECT_TRUE(fs::exists(folder / "depots/7/app/install"));
    // Root's folders went aside, kept as they were; all else is hers.
    int aside = 0;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".downloads.untrusted-", 0) == 0 || name.rfind(".depots.untrusted-", 0) == 0) {
            ++aside;
            fs::remove_all(it->path());
        }
    }
    EXPECT_EQ(2, aside);
    expect_all_owned_by(folder, user_b);
}

}  // namespace
}  // namespace vyro::osx::testing
