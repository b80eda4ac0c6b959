#include "vyro/paths/storage_folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
namespace testing_kit = vyro::testing;
using vyro::testing::runner;

struct stat lstat_of(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

// What a run gets from open_storage_folder: one of `folders` ("*": any), owned by
// `owner` (when given) with `mode` (when not 0) and, with `quiet`, no
// problem said, its path the one storage_folder_path names; with no
// folders, no folder and a problem holding `problem`.
struct gets {
    std::vector<fs::path> folders = {};
    std::optional<uid_t> owner = {};
    unsigned mode = 0;
    bool quiet = true;
    std::string problem = {};
};

// The side of a run of the tests below, in a process of its own (see
// storage_folders_test::as).
TEST(storage_folders_scenario, DISABLED_gets_its_folder)
{
    std::error_code ec;
    std::string problem;
    const auto folder = vyro::paths::open_storage_folder(ec, &problem);
    std::vector<std::string> folders;
    std::istringstream lines(testing_kit::scenario_argument("VYRO_FOLDERS"));
    for (std::string line; std::getline(lines, line);)
        folders.push_back(line);
    if (folders.empty()) {
        EXPECT_FALSE(folder);
        EXPECT_NE(std::string::npos, problem.find(testing_kit::scenario_argument("VYRO_PROBLEM"))) << problem;
        return;
    }
    ASSERT_TRUE(folder) << ec.message() << ": " << problem;
    if (folders != std::vector<std::string>{"*"})
        EXPECT_NE(folders.end(), std::find(folders.begin(), folders.end(), folder.path())) << folder.path();
    struct stat st {};
    ASSERT_EQ(0, ::fstat(folder.native_handle(), &st));
    if (const std::string owner = testing_kit::scenario_argument("VYRO_OWNER"); !owner.empty())
        EXPECT_EQ(std::stoul(owner), st.st_uid);
    if (const unsigned mode = std::stoul(testing_kit::scenario_argument("VYRO_MODE")); mode != 0)
        EXPECT_EQ(mode, st.st_mode & 07777);
    if (!testing_kit::scenario_argument("VYRO_QUIET").empty()) {
        EXPECT_EQ("", problem);
        EXPECT_EQ(folder.path(), vyro::paths::storage_folder_path().string());
    }
}

// The user's side of the_choice_is_logged_once_with_its_reason: three
// openings log one choice, EXPECTED.
TEST(storage_folders_scenario, DISABLED_logs_its_choice_once)
{
    testing_kit::log_capture log;
    std::error_code ec;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(vyro::paths::open_storage_folder(ec)) << ec.message();
    EXPECT_EQ(1u, log.count("Storage folder '"));
    EXPECT_TRUE(log.contains(testing_kit::scenario_argument("VYRO_EXPECTED")));
}

class storage_folders_test : public testing_kit::scratch_root_test {
protected:
    void SetUp() override
    {
        if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        m_pkexec.unset();
        m_sudo.unset();
        testing_kit::lay_out_machine(m_root);
        testing_kit::make_home(m_root, testing_kit::other_uid);
        testing_kit::make_home(m_root, testing_kit::www_uid);
    }

    // Whether the storage folder `who` gets, opened in a process of theirs
    // (the choice is made once per process and user), is what `expected`
    // says.
    ::testing::AssertionResult as(const runner& who, const gets& expected)
    {
        if (who.uid == 0) {
            if (who.raised_by)
                m_pkexec.set(std::to_string(*who.raised_by));
            else
                m_pkexec.unset();
        }
        std::string folders;
        for (const auto& folder : expected.folders)
            folders += folder.string() + "\n";
        return testing_kit::run_scenario_as(
            who.uid, who.uid == 0 ? 0 : who.gid(), "storage_folders_scenario.DISABLED_gets_its_folder",
            {"VYRO_FOLDERS=" + folders, "VYRO_OWNER=" + (expected.owner ? std::to_string(*expected.owner) : ""),
             "VYRO_MODE=" + std::to_string(expected.mode), "VYRO_PROBLEM=" + expected.problem,
             std::string("VYRO_QUIET=") + (expected.quiet ? "1" : "")});
    }

    // The folder `who` gets is `expected`, owned by `owner` with `mode`.
    void expect_folder(const runner& who, const fs::path& expected, uid_t owner, unsigned mode)
    {
        SCOPED_TRACE(who.name());
        EXPECT_TRUE(as(who, gets{{expected}, owner, mode}));
        const struct stat st = lstat_of(expected);
        EXPECT_EQ(owner, st.st_uid);
        EXPECT_EQ(mode, st.st_mode & 07777);
    }

    std::size_t aside_count() const
    {
        std::size_t count = 0;
        for (fs::recursive_directory_iterator it(m_root), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            count += name.find(".untrusted-") != std::string::npos || name.find(".new-") != std::string::npos;
        }
        return count;
    }

    fs::path shared() const { return testing_kit::shared_storage_folder(m_root); }
    fs::path roots() const { return testing_kit::roots_storage_folder(m_root); }
    fs::path own(uid_t uid) const { return testing_kit::own_storage_folder(m_root, uid); }

    testing_kit::scoped_environment m_pkexec{"PKEXEC_UID"};
    testing_kit::scoped_environment m_sudo{"SUDO_UID"};
};

// Users and root one after the other on one machine: the first user to come
// makes the shared folder theirs; everybody else gets a folder of their own
// (root one of root's), root raised by a user exactly that user's, and
// nobody's folder is moved or changed by anyone else.
TEST_F(storage_folders_test, every_user_gets_the_shared_folder_or_one_of_their_own)
{
    const uid_t a = testing_kit::other_uid;
    const uid_t b = testing_kit::www_uid;
    struct step {
        runner who;
        std::function<fs::path()> folder;
        uid_t owner;
        unsigned mode;
    };
    const std::vector<step> steps = {
        {{a}, [&] { return shared(); }, a, 0755},    {{0, b}, [&] { return own(b); }, b, 0700},
        {{b}, [&] { return own(b); }, b, 0700},      {{0}, [&] { return roots(); }, 0, 0755},
        {{0, a}, [&] { return shared(); }, a, 0755}, {{a}, [&] { return shared(); }, a, 0755},
        {{0, b}, [&] { return own(b); }, b, 0700},
    };
    for (const auto& s : steps)
        expect_folder(s.who, s.folder(), s.owner, s.mode);
    EXPECT_EQ(0u, aside_count());
    // What root raised by B made above B's folder, in B's home, is B's.
    for (const char* part : {"Library", "Library/Application Support", "Library/Application Support/QUARVO"})
        EXPECT_EQ(b, lstat_of(m_root / "var/www" / part).st_uid) << part;
}

// Root first on a fresh machine: the shared folder is root's, and each user
// then keeps to a folder of their own, root raised by them too. An older
// installation's shared folder, root's and open to all, is put aside once
// by root and made afresh; a user never touches it.
TEST_F(storage_folders_test, roots_shared_folder_sends_users_to_their_own)
{
    const uid_t a = testing_kit::other_uid;
    fs::create_directories(shared());
    testing_kit::set_owner_and_mode(shared(), 0, 0, 01777);
    expect_folder({a}, own(a), a, 0700);
    EXPECT_EQ(01777u, lstat_of(shared()).st_mode & 07777);
    expect_folder({0}, shared(), 0, 0755);
    EXPECT_EQ(1u, aside_count());
    expect_folder({0}, shared(), 0, 0755);
    EXPECT_EQ(1u, aside_count());
    expect_folder({0, a}, own(a), a, 0700);
    expect_folder({a}, own(a), a, 0700);
}

// The run says which folder it works in and why, once.
TEST_F(storage_folders_test, the_choice_is_logged_once_with_its_reason)
{
    ASSERT_TRUE(as({testing_kit::other_uid}, gets{{"*"}, {}, 0, false}));
    const std::string expected = "Storage folder '" + own(testing_kit::www_uid).string() +
                                 "': uid 33's own folder, since '" + shared().string() +
                                 "' is not a trusted folder: a folder owned by uid 65534 with mode 0755";
    EXPECT_TRUE(testing_kit::run_scenario_as(testing_kit::www_uid, testing_kit::www_gid,
                                             "storage_folders_scenario.DISABLED_logs_its_choice_once",
                                             {"VYRO_EXPECTED=" + expected}));
}

// A folder above the shared folder that another user owns (or that is
// missing, as on a plain Linux machine) puts the shared folder out of reach:
// root and every user work in their own folder instead, and the folder
// above is never moved or changed.
TEST_F(storage_folders_test, a_shared_folder_out_of_reach_sends_everyone_to_their_own)
{
    struct above_case {
        const char* folder;
        mode_t mode;  // 0: missing
    };
    const above_case cases[] = {{"Users", 0755}, {"Users/Shared", 01777}, {"Users", 0}};
    const uid_t b = testing_kit::www_uid;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + (c.mode == 0 ? " missing" : " another user's"));
        fs::remove_all(m_root / "Users");
        fs::remove_all(m_root / "Library");
        fs::remove_all(m_root / "var/www/Library");
        testing_kit::lay_out_machine(m_root);
        if (c.mode == 0)
            fs::remove_all(m_root / c.folder);
        else
            testing_kit::set_owner_and_mode(m_root / c.folder, testing_kit::other_uid, testing_kit::other_gid, c.mode);
        const ino_t inode = lstat_of(m_root / c.folder).st_ino;
        expect_folder({0}, roots(), 0, 0755);
        expect_folder({0, b}, own(b), b, 0700);
        expect_folder({b}, own(b), b, 0700);
        EXPECT_EQ(inode, lstat_of(m_root / c.folder).st_ino);
        EXPECT_FALSE(fs::exists(shared()));
        EXPECT_EQ(c.mode == 0, !fs::exists(m_root / "Users"));
        EXPECT_EQ(0u, aside_count());
    }
}

// Once a user's own folder exists it stays theirs: the shared name becoming
// free (its maker removed it) takes nobody back, root alone neither.
TEST_F(storage_folders_test, an_own_folder_stays_in_use_when_the_shared_name_is_free_again)
{
    const uid_t a = testing_kit::other_uid;
    const uid_t b = testing_kit::www_uid;
    expect_folder({a}, shared(), a, 0755);
    expect_folder({b}, own(b), b, 0700);
    expect_folder({0}, roots(), 0, 0755);
    fs::remove_all(shared());
    for (const runner& who : {runner{b}, runner{0, b}})
        expect_folder(who, own(b), b, 0700);
    expect_folder({0}, roots(), 0, 0755);
    EXPECT_FALSE(fs::exists(shared()));
    // Whoever has no folder of their own yet takes the free name.
    expect_folder({a}, shared(), a, 0755);
}

// An account without a usable home (missing, or root's as www-data's
// "/var/www") gets "QUARVO-<uid>" beside the shared folder, made as the
// user's own; root raised by it works there too. Another user's folder at
// that name is refused naming its owner, and never used.
TEST_F(storage_folders_test, an_account_without_a_usable_home_gets_a_folder_named_by_its_uid)
{
    const uid_t a = testing_kit::other_uid;
    const uid_t b = testing_kit::www_uid;
    fs::remove_all(m_root / "nonexistent");
    testing_kit::set_owner_and_mode(m_root / "var/www", 0, 0, 0755);
    expect_folder({a}, shared(), a, 0755);
    const fs::path by_uid = m_root / "Users/Shared/QUARVO-33";
    for (const runner& who : {runner{b}, runner{0, b}, runner{b}})
        expect_folder(who, by_uid, b, 0700);
    EXPECT_FALSE(fs::exists(m_root / "var/www/Library"));

    const fs::path squatted = m_root / "Users/Shared/QUARVO-65534";
    fs::remove_all(shared());
    fs::create_directories(squatted);
    testing_kit::set_owner_and_mode(squatted, b, testing_kit::www_gid, 0755);
    fs::create_directories(shared());
    testing_kit::set_owner_and_mode(shared(), b, testing_kit::www_gid, 0755);
    EXPECT_TRUE(as(
        {a}, gets{{}, {}, 0, false, "'" + squatted.string() + "' is not a trusted folder: a folder owned by uid 33"}));
    EXPECT_EQ(b, lstat_of(squatted).st_uid);
}

// A plain Linux machine has no "Users": an account without a usable home
// gets "var/tmp/QUARVO-<uid>" (var/tmp root's, 1777), root raised by it
// too; a machine without var/tmp either gives it none, naming the folder.
TEST_F(storage_folders_test, a_plain_machine_keeps_the_folders_named_by_uid_in_var_tmp)
{
    const uid_t a = testing_kit::other_uid;
    const uid_t b = testing_kit::www_uid;
    fs::remove_all(m_root / "Users");
    fs::remove_all(m_root / "nonexistent");
    testing_kit::set_owner_and_mode(m_root / "var/www", 0, 0, 0755);
    fs::create_directories(m_root / "var/tmp");
    testing_kit::set_owner_and_mode(m_root / "var/tmp", 0, 0, 01777);
    for (const uid_t user : {a, b}) {
        const fs::path by_uid = m_root / ("var/tmp/QUARVO-" + std::to_string(user));
        for (const runner& who : {runner{user}, runner{0, user}})
            expect_folder(who, by_uid, user, 0700);
    }
    EXPECT_FALSE(fs::exists(m_root / "Users"));
    EXPECT_EQ(01777u, lstat_of(m_root / "var/tmp").st_mode & 07777);

    fs::remove_all(m_root / "var/tmp");
    EXPECT_TRUE(as({a}, gets{{}, {}, 0, false, "'" + (m_root / "var/tmp").string() + "' does not exist"}));
    EXPECT_FALSE(fs::exists(m_root / "var/tmp"));
}

// The other user takes the name VYRO_NAME and drops it, again and again.
TEST(storage_folders_racer, DISABLED_takes_and_drops_the_name)
{
    testing_kit::race_as_scenario(testing_kit::take_and_drop(testing_kit::scenario_argument("VYRO_NAME")));
}

// Another user makes and removes the shared folder's name in a loop on a
// fresh machine: every root run still gets a folder of root's (the shared
// one when it won the name, else root's own), never theirs, and nothing is
// renamed or left behind.
TEST_F(storage_folders_test, a_user_racing_for_the_shared_name_never_stops_root)
{
    testing_kit::other_user_racer racer("storage_folders_racer.DISABLED_takes_and_drops_the_name",
                                        {"VYRO_NAME=" + shared().string()});
    ASSERT_TRUE(racer.wait_for_rounds(20));
    int shared_won = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        const std::string shared_path = shared().string();
        const std::string roots_path = roots().string();
        EXPECT_TRUE(as({0}, gets{{shared_path, roots_path}, 0, 0755, false}));
        // Root's shared folder stays root's; the next run starts afresh.
        // One look at the name: the racer's folder may come and go there
        // between two.
        struct stat st {};
        if (::lstat(shared().c_str(), &st) == 0 && st.st_uid == 0 && S_ISDIR(st.st_mode)) {
            ++shared_won;
            fs::remove_all(shared());
        }
        fs::remove_all(roots());
    }
    racer.stop();
    EXPECT_EQ(0u, aside_count());
    RecordProperty("shared_won", shared_won);
}

TEST_F(storage_folders_test, depot_folders_are_found_only_through_trusted_folders)
{
    std::error_code ec;
    ASSERT_TRUE(vyro::paths::open_storage_folder(ec)) << ec.message();
    const fs::path storage = shared();
    EXPECT_FALSE(vyro::paths::find_depot_folder("1", "core", ec));
    EXPECT_EQ(std::errc::no_such_file_or_directory, ec);

    // A depot folder root made is found; one below another user's build
    // folder is not, and that folder goes aside.
    fs::create_directories(storage / "depots/1/core");
    EXPECT_TRUE(vyro::paths::find_depot_folder("1", "core", ec)) << ec.message();
    fs::create_directories(storage / "depots/2");
    ASSERT_EQ(0, ::chown((storage / "depots/2").c_str(), testing_kit::other_uid, testing_kit::other_gid));
    fs::create_directories(storage / "depots/2/core");
    EXPECT_FALSE(vyro::paths::find_depot_folder("2", "core", ec));
    EXPECT_EQ(std::errc::no_such_file_or_directory, ec);
    EXPECT_FALSE(fs::exists(storage / "depots/2"));

    EXPECT_FALSE(vyro::paths::find_depot_folder("..", "core", ec));
    EXPECT_EQ(std::errc::invalid_argument, ec);
    EXPECT_FALSE(vyro::paths::find_depot_folder("1", "core/../../x", ec));
    EXPECT_EQ(std::errc::invalid_argument, ec);
}

// The layout's places, made by their own names and modes; a depot's folder
// is named from (build, depot) and read back from a path only here.
TEST_F(storage_folders_test, the_layouts_places_have_their_names_and_modes)
{
    std::error_code ec;
    std::string problem;
    struct place_case {
        const char* name;
        std::function<vyro::kit::directory()> open;
        const char* relative;
        unsigned mode;
    };
    const std::vector<place_case> places = {
        {"downloads", [&] { return vyro::paths::open_download_folder(ec, &problem); }, "downloads", 0700},
        {"cache", [&] { return vyro::paths::open_cache_folder(ec, &problem); }, "cache", 0700},
        {"depots", [&] { return vyro::paths::open_depots_folder(ec, &problem); }, "depots", 0755},
        {"a build", [&] { return vyro::paths::open_build_folder("7", ec, &problem); }, "depots/7", 0755},
    };
    for (const auto& c : places) {
        SCOPED_TRACE(c.name);
        const auto folder = c.open();
        ASSERT_TRUE(folder) << problem;
        EXPECT_EQ((shared() / c.relative).string(), folder.path());
        EXPECT_EQ(c.mode, lstat_of(shared() / c.relative).st_mode & 07777);
    }
    EXPECT_TRUE(vyro::paths::find_cache_folder(ec, &problem)) << problem;
    for (const char* bad : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vyro::paths::open_build_folder(bad, ec));
        EXPECT_EQ(std::errc::invalid_argument, ec);
        EXPECT_TRUE(vyro::paths::depot_folder_path(bad, "core").empty());
        EXPECT_TRUE(vyro::paths::depot_folder_path("7", bad).empty());
    }

    const std::string depot = (shared() / "depots/7/app").string();
    EXPECT_EQ(depot, vyro::paths::depot_folder_path("7", "app").string());
    struct path_case {
        std::string path;
        bool below_depots;
        std::string build, depot, below;
    };
    const std::vector<path_case> paths = {
        {depot, true, "7", "app", ""},
        {depot + "//", true, "7", "app", ""},
        {depot + "/bin/install.sh", true, "7", "app", "bin/install.sh"},
        {depot + "/../x", true, "7", "app", "../x"},
        {(shared() / "depots/7").string(), true, "", "", ""},
        {(shared() / "depots/../7/app").string(), true, "", "", ""},
        {(shared() / "depots/7/./x").string(), true, "", "", ""},
        {(shared() / "depots7/app").string(), false, "", "", ""},
        {(shared() / "cache/7/app").string(), false, "", "", ""},
        {"/elsewhere/depots/7/app", false, "", "", ""},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.path);
        std::string build = "x";
        std::string depot_name = "x";
        std::string below = "x";
        EXPECT_EQ(c.below_depots, vyro::paths::depot_of_path(c.path, build, depot_name, below));
        EXPECT_EQ(c.build, build);
        EXPECT_EQ(c.depot, depot_name);
        EXPECT_EQ(c.below, below);
    }
}

}  // namespace
