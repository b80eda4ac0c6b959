// The storage folder is chosen once per process from the run's one account
// answer: root working for her and her own run each ask the account
// database once, however many threads open the storage, and a directory
// whose answers change after the first (the account removed, its home
// moved, the directory out of reach) leaves the run in one folder from start
// to end.

#include "vyro/paths/storage_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "scratch_machine.hpp"
#include "vyro/kit/account_database.hpp"
#include "vyro/testing/accounts.hpp"
#include "vyro/testing/changing_accounts.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::kit::account_record;

account_record her_record(const std::string& home)
{
    return vyro::testing::changing_account_lookup::record(vyro::testing::other_uid, vyro::testing::other_gid, home);
}

// Every path the storage gives, from six threads at once, twenty times
// each: the storage folder, opened and found, its path, and a place below it.
std::set<std::string> storage_paths_from_threads(bool& all_opened)
{
    std::mutex mutex;
    std::set<std::string> seen;
    bool opened = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                std::error_code ec;
                std::string problem;
                const auto storage = vyro::paths::open_storage_folder(ec, &problem);
                const auto found = vyro::paths::find_storage_folder(ec, &problem);
                const auto downloads = vyro::paths::open_download_folder(ec, &problem);
                std::lock_guard<std::mutex> lock(mutex);
                opened = opened && storage && found && downloads;
                if (storage)
                    seen.insert(storage.path());
                if (found)
                    seen.insert(found.path());
                if (downloads)
                    seen.insert(fs::path(downloads.path()).parent_path().string());
                seen.insert(vyro::paths::storage_folder_path().string());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    all_opened = opened;
    return seen;
}

using answer = vyro::testing::changing_account_lookup::answer;
struct change_case {
    std::string name;
    answer later;
};

// What the directory answers after its first answer.
std::vector<change_case> changes()
{
    return {
        {"the account removed", answer{0, std::nullopt}},
        {"the home moved", answer{0, her_record("/home/elsewhere")}},
        {"the directory out of reach", answer{EIO, std::nullopt}},
    };
}

class storage_once : public vyro::paths::testing::scratch_machine {
protected:
    storage_once() : scratch_machine("storage-once") {}

    void SetUp() override
    {
        scratch_machine::SetUp();
        if (IsSkipped())
            return;
        fs::create_directories(m_root("/home/her"));
        vyro::testing::set_owner_and_mode(m_root("/home"), 0, 0, 0755);
        vyro::testing::set_owner_and_mode(m_root("/home/her"), vyro::testing::other_uid, vyro::testing::other_gid,
                                          0755);
    }

    const std::vector<change_case> m_changes = changes();

    fs::path her_folder() const { return m_root("/home/her/Library/Application Support/QUARVO/Updates"); }

    // Her own folder as an earlier run of hers left it: the choice keeps it,
    // so every open goes through her home.
    void make_her_folder() const
    {
        fs::remove_all(m_root("/home/her/Library"));
        fs::create_directories(her_folder());
        for (fs::path at = her_folder(); at != m_root("/home/her"); at = at.parent_path())
            vyro::testing::set_owner_and_mode(at, vyro::testing::other_uid, vyro::testing::other_gid,
                                              at == her_folder() ? 0700 : 0755);
    }
};

TEST_F(storage_once, root_for_her_asks_once_and_stays_in_her_folder_whatever_the_directory_says_later)
{
    m_pkexec.set(std::to_string(vyro::testing::other_uid));
    for (const auto& c : m_changes) {
        SCOPED_TRACE(c.name);
        make_her_folder();
        vyro::testing::changing_account_lookup directory(vyro::testing::other_uid, answer{0, her_record("/home/her")},
                                                         c.later);
        const vyro::testing::replaced_accounts replaced(&directory);

        bool all_opened = false;
        EXPECT_EQ(std::set<std::string>{her_folder().string()}, storage_paths_from_threads(all_opened));
        EXPECT_TRUE(all_opened);
        EXPECT_EQ(1, directory.asked(vyro::testing::other_uid));
        struct stat st {};
        ASSERT_EQ(0, ::lstat(her_folder().c_str(), &st));
        EXPECT_EQ(vyro::testing::other_uid, st.st_uid);
        EXPECT_FALSE(fs::exists(m_root("/home/elsewhere")));
        EXPECT_FALSE(fs::exists(m_root("/Users/Shared/QUARVO")));
        EXPECT_FALSE(fs::exists(m_root("/Library")));
    }
}

TEST_F(storage_once, her_own_run_asks_once_and_stays_in_her_folder_whatever_the_directory_says_later)
{
    for (std::size_t i = 0; i < m_changes.size(); ++i) {
        SCOPED_TRACE(m_changes[i].name);
        make_her_folder();
        EXPECT_TRUE(vyro::testing::run_scenario_as(
            vyro::testing::other_uid, vyro::testing::other_gid, "storage_once_as_her.DISABLED_asks_once_and_stays",
            {"VYRO_CHANGE=" + std::to_string(i), "VYRO_HER_FOLDER=" + her_folder().string()}));
        EXPECT_TRUE(fs::exists(her_folder() / "downloads"));
        EXPECT_FALSE(fs::exists(m_root("/home/elsewhere")));
        EXPECT_FALSE(fs::exists(m_root("/Users/Shared/QUARVO")));
    }
}

// Her own run's side of the test above, in a process of hers.
TEST(storage_once_as_her, DISABLED_asks_once_and_stays)
{
    const change_case c = changes().at(std::stoul(vyro::testing::scenario_argument("VYRO_CHANGE")));
    SCOPED_TRACE(c.name);
    vyro::testing::changing_account_lookup directory(vyro::testing::other_uid, answer{0, her_record("/home/her")},
                                                     c.later);
    const vyro::testing::replaced_accounts replaced(&directory);
    bool all_opened = false;
    EXPECT_EQ(std::set<std::string>{vyro::testing::scenario_argument("VYRO_HER_FOLDER")},
              storage_paths_from_threads(all_opened));
    EXPECT_TRUE(all_opened);
    EXPECT_EQ(1, directory.asked(vyro::testing::other_uid));
}

// The home handed to root after the choice (a folder root's trust rule
// alone would take): the run does not move, and says why its folder cannot
// be used, naming the home and its new owner.
TEST_F(storage_once, a_home_that_changes_hands_mid_run_is_named_not_left)
{
    m_pkexec.set(std::to_string(vyro::testing::other_uid));
    make_her_folder();
    vyro::testing::changing_account_lookup directory(vyro::testing::other_uid, answer{0, her_record("/home/her")},
                                                     answer{0, her_record("/home/her")});
    const vyro::testing::replaced_accounts replaced(&directory);
    std::error_code ec;
    std::string problem;
    ASSERT_TRUE(vyro::paths::open_storage_folder(ec, &problem)) << problem;
    vyro::testing::set_owner_and_mode(m_root("/home/her"), 0, 0, 0755);
    EXPECT_FALSE(vyro::paths::open_storage_folder(ec, &problem));
    EXPECT_EQ(EPERM, ec.value());
    EXPECT_EQ("its home '" + m_root("/home/her").string() + "' is uid 0's", problem);
    EXPECT_EQ(her_folder(), vyro::paths::storage_folder_path());
    EXPECT_EQ(1, directory.asked(vyro::testing::other_uid));
}

}  // namespace
