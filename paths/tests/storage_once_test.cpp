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

#include "vyro/kit/account_database.hpp"
#include "vyro/testing/accounts.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::kit::account_record;

// Her account as a directory gives it: the first lookup of her uid answers
// `first`, every later one `later`; lookups by id are counted. The system
// answers for everyone else.
class changing_directory : public vyro::kit::account_database {
public:
    struct answer {
        int error = 0;
        std::optional<account_record> account;
    };

    changing_directory(std::uint32_t uid, answer first, answer later)
        : m_uid(uid), m_first(std::move(first)), m_later(std::move(later))
    {
    }

    int asked(std::uint32_t uid) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_asked.find(uid);
        return it == m_asked.end() ? 0 : it->second;
    }

    int find_group(std::uint32_t gid, std::optional<vyro::kit::group_record>& found) const override
    {
        return vyro::kit::system_accounts().find_group(gid, found);
    }
    int find_account(std::uint32_t uid, std::optional<account_record>& found) const override
    {
        found.reset();
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            count = ++m_asked[uid];
        }
        if (uid != m_uid)
            return vyro::kit::system_accounts().find_account(uid, found);
        const answer& given = count == 1 ? m_first : m_later;
        found = given.account;
        return given.error;
    }
    int each_account(const std::function<bool(const account_record&)>& each) const override
    {
        return vyro::kit::system_accounts().each_account(each);
    }

private:
    std::uint32_t m_uid;
    answer m_first;
    answer m_later;
    mutable std::mutex m_mutex;
    mutable std::map<std::uint32_t, int> m_asked;
};

account_record her_record(const std::string& home)
{
    account_record out;
    out.uid = vyro::testing::other_uid;
    out.gid = vyro::testing::other_gid;
    out.name = "her";
    out.home = home;
    return out;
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

class storage_once : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(0, ::chmod(m_root.root().c_str(), 0755));
        vyro::testing::lay_out_machine(m_root.root());
        fs::create_directories(m_root("/home/her"));
        vyro::testing::set_owner_and_mode(m_root("/home"), 0, 0, 0755);
        vyro::testing::set_owner_and_mode(m_root("/home/her"), vyro::testing::other_uid, vyro::testing::other_gid,
                                          0755);
        m_pkexec.unset();
        m_sudo.unset();
    }

    using answer = changing_directory::answer;
    struct change_case {
        std::string name;
        answer later;
    };
    const std::vector<change_case> m_changes = {
        {"the account removed", answer{0, std::nullopt}},
        {"the home moved", answer{0, her_record("/home/elsewhere")}},
        {"the directory out of reach", answer{EIO, std::nullopt}},
    };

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

    vyro::testing::scoped_environment m_pkexec{"PKEXEC_UID"};
    vyro::testing::scoped_environment m_sudo{"SUDO_UID"};
    vyro::testing::scratch_root m_root{"storage-once"};
};

TEST_F(storage_once, root_for_her_asks_once_and_stays_in_her_folder_whatever_the_directory_says_later)
{
    m_pkexec.set(std::to_string(vyro::testing::other_uid));
    for (const auto& c : m_changes) {
        SCOPED_TRACE(c.name);
        make_her_folder();
        changing_directory directory(vyro::testing::other_uid, answer{0, her_record("/home/her")}, c.later);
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
    for (const auto& c : m_changes) {
        SCOPED_TRACE(c.name);
        make_her_folder();
        EXPECT_TRUE(vyro::testing::run_as_other_user([&] {
            changing_directory directory(vyro::testing::other_uid, answer{0, her_record("/home/her")}, c.later);
            const vyro::testing::replaced_accounts replaced(&directory);
            bool all_opened = false;
            const auto seen = storage_paths_from_threads(all_opened);
            return all_opened && seen == std::set<std::string>{her_folder().string()} &&
                   directory.asked(vyro::testing::other_uid) == 1;
        }));
        EXPECT_TRUE(fs::exists(her_folder() / "downloads"));
        EXPECT_FALSE(fs::exists(m_root("/home/elsewhere")));
        EXPECT_FALSE(fs::exists(m_root("/Users/Shared/QUARVO")));
    }
}

// The home handed to root after the choice (a folder root's trust rule
// alone would take): the run does not move, and says why its folder cannot
// be used, naming the home and its new owner.
TEST_F(storage_once, a_home_that_changes_hands_mid_run_is_named_not_left)
{
    m_pkexec.set(std::to_string(vyro::testing::other_uid));
    make_her_folder();
    changing_directory directory(vyro::testing::other_uid, answer{0, her_record("/home/her")},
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
