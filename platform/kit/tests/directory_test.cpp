#include "vyro/kit/directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "file_walk.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/kill_sweep.hpp"
#include "vyro/kit/trust.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using vyro::testing::read_file;
using vyro::testing::write_file;

using vyro::kit::directory;
using vyro::kit::entry_info;
using vyro::kit::unique_fd;
namespace testing_kit = vyro::testing;

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Why a kill sweep cannot run in this build, or the empty text when it can.
// A sweep forks and must be the process's only thread; ThreadSanitizer runs
// a thread of its own in every process. (clang names the sanitizer by
// __has_feature, GCC by a macro.)
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VYRO_KIT_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VYRO_KIT_TEST_TSAN 1
#endif
std::string kill_sweep_unavailable()
{
#if defined(VYRO_KIT_TEST_TSAN)
    return "a kill sweep must be the process's only thread; ThreadSanitizer keeps one of its own";
#else
    return std::string();
#endif
}

class directory_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_shared = m_scratch.shared("shared").string();
        m_outside = m_scratch.string() + "/outside";
        ASSERT_EQ(0, ::mkdir(m_outside.c_str(), 0755));
        write_file(m_outside + "/file", "precious");
        std::error_code ec;
        m_dir = directory::open(m_shared, ec);
        ASSERT_TRUE(m_dir) << ec.message();
    }

    // Lets the other user plant a link named `name` in the shared folder.
    void plant_link(const std::string& name, const std::string& target)
    {
        const std::string link = m_shared + "/" + name;
        if (testing_kit::other_user_unavailable().empty())
            ASSERT_TRUE(testing_kit::as_other_user().symlink(target, link).run());
        else
            ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    }

    void expect_outside_untouched()
    {
        EXPECT_EQ("precious", read_file(m_outside + "/file"));
        std::error_code ec;
        auto names = directory::open(m_outside, ec).list(ec);
        EXPECT_EQ(std::vector<std::string>{"file"}, names);
    }

    vyro::testing::scratch_folder m_scratch;
    std::string m_shared;
    std::string m_outside;
    directory m_dir;
};

// Every operation below a folder meets a link the other user planted, as the
// last component and on the way, and must neither follow it nor touch what
// it points to.
TEST_F(directory_test, no_operation_below_a_folder_follows_a_planted_link)
{
    plant_link("link", m_outside);
    plant_link("file_link", m_outside + "/file");
    struct op_case {
        const char* name;
        std::function<bool(std::error_code&)> run;
        std::errc expected;
    };
    const op_case cases[] = {
        {"open_folder through", [&](std::error_code& ec) { return static_cast<bool>(m_dir.open_folder("link", ec)); },
         std::errc::too_many_symbolic_link_levels},
        {"create_folder below",
         [&](std::error_code& ec) { return static_cast<bool>(m_dir.create_folder("link/new", 0755, ec)); },
         std::errc::too_many_symbolic_link_levels},
        {"open_for_read at",
         [&](std::error_code& ec) { return static_cast<bool>(m_dir.open_for_read("file_link", ec)); },
         std::errc::too_many_symbolic_link_levels},
        {"open_for_read through",
         [&](std::error_code& ec) { return static_cast<bool>(m_dir.open_for_read("link/file", ec)); },
         std::errc::too_many_symbolic_link_levels},
        {"create_file at",
         [&](std::error_code& ec) { return static_cast<bool>(m_dir.create_file("file_link", 0644, ec)); },
         std::errc::file_exists},
        {"create_file through",
         [&](std::error_code& ec) { return static_cast<bool>(m_dir.create_file("link/new", 0644, ec)); },
         std::errc::too_many_symbolic_link_levels},
        {"open_for_update at",
         [&](std::error_code& ec) { return static_cast<bool>(m_dir.open_for_update("file_link", 0644, ec)); },
         std::errc::operation_not_permitted},
        {"open_for_update through",
         [&](std::error_code& ec) { return static_cast<bool>(m_dir.open_for_update("link/file", 0644, ec)); },
         std::errc::too_many_symbolic_link_levels},
        {"remove through", [&](std::error_code& ec) { return m_dir.remove("link/file", ec); },
         std::errc::too_many_symbolic_link_levels},
        {"remove_all through", [&](std::error_code& ec) { return m_dir.remove_all("link/file", ec); },
         std::errc::too_many_symbolic_link_levels},
        {"rename from through", [&](std::error_code& ec) { return m_dir.rename("link/file", "moved", ec); },
         std::errc::too_many_symbolic_link_levels},
        {"rename to through",
         [&](std::error_code& ec) {
             write_file(m_shared + "/mine", "mine");
             return m_dir.rename("mine", "link/file", ec);
         },
         std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        EXPECT_FALSE(c.run(ec));
        EXPECT_EQ(std::make_error_code(c.expected), ec) << ec.message();
        expect_outside_untouched();
    }
    // A removal takes the link itself.
    std::error_code ec;
    EXPECT_TRUE(m_dir.remove("file_link", ec));
    EXPECT_TRUE(m_dir.remove_all("link", ec));
    expect_outside_untouched();
    EXPECT_EQ(entry_info::kind_t::missing, m_dir.info("link", ec).kind);
}

TEST_F(directory_test, opening_by_path_follows_only_links_in_folders_no_one_else_can_write)
{
    // A link in a folder only root (or we) can write: the system's own kind.
    const std::string own = m_scratch.string() + "/own_link";
    ASSERT_EQ(0, ::symlink(m_outside.c_str(), own.c_str()));
    plant_link("link", m_outside);
    struct path_case {
        std::string path;
        bool opens;
    };
    const path_case cases[] = {
        {m_outside, true},
        {own, true},
        {own + "/", true},
        {m_scratch.string() + "/shared/../own_link", true},
        {m_shared + "/link", false},
        {m_shared + "/link/", false},
        {m_shared + "/missing", false},
        {m_outside + "/file", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::error_code ec;
        const directory dir = directory::open(c.path, ec);
        EXPECT_EQ(c.opens, static_cast<bool>(dir)) << ec.message();
        EXPECT_EQ(c.opens, !ec);
        if (dir) {
            EXPECT_TRUE(close_on_exec(dir.native_handle()));
            EXPECT_EQ(std::vector<std::string>{"file"}, dir.list(ec));
        }
    }
    std::error_code ec;
    EXPECT_FALSE(directory::create(m_shared + "/link/new", 0755, ec));
    EXPECT_EQ(std::errc::too_many_symbolic_link_levels, ec);
    expect_outside_untouched();
}

TEST_F(directory_test, reading_by_path_follows_a_files_link_only_where_no_one_else_put_it)
{
    const std::string own = m_scratch.string() + "/own_file_link";
    ASSERT_EQ(0, ::symlink((m_outside + "/file").c_str(), own.c_str()));
    ASSERT_EQ(0, ::symlink("outside/file", (m_scratch.string() + "/relative_link").c_str()));
    plant_link("file_link", m_outside + "/file");
    plant_link("link", m_outside);
    struct read_case {
        std::string path;
        std::errc expected;
    };
    const read_case cases[] = {
        {m_outside + "/file", std::errc{}},
        {own, std::errc{}},
        {m_scratch.string() + "/relative_link", std::errc{}},
        {m_shared + "/file_link", std::errc::too_many_symbolic_link_levels},
        {m_shared + "/link/file", std::errc::too_many_symbolic_link_levels},
        {m_outside, std::errc::is_a_directory},
        {m_outside + "/", std::errc::is_a_directory},
        {m_outside + "/missing", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::error_code ec;
        unique_fd fd = vyro::kit::open_file_for_read(c.path, ec);
        EXPECT_EQ(c.expected == std::errc{} ? std::error_code() : std::make_error_code(c.expected), ec);
        if (fd) {
            char text[16] = {};
            EXPECT_EQ(8u, vyro::kit::read_full(fd.get(), text, sizeof text, ec));
            EXPECT_EQ(std::string("precious"), text);
            EXPECT_TRUE(close_on_exec(fd.get()));
        }
    }
}

TEST_F(directory_test, devices_open_for_writing_in_place_and_nothing_else_does)
{
    write_file(m_shared + "/file", "x");
    std::error_code ec;
    EXPECT_FALSE(m_dir.open_device_for_write("file", ec));
    EXPECT_EQ(std::errc::invalid_argument, ec);
    plant_link("null_link", "/dev/null");
    EXPECT_FALSE(m_dir.open_device_for_write("null_link", ec));
    EXPECT_EQ(std::errc::invalid_argument, ec);
    const directory dev = directory::open("/dev", ec);
    unique_fd fd = dev.open_device_for_write("null", ec);
    ASSERT_TRUE(fd) << ec.message();
    EXPECT_TRUE(close_on_exec(fd.get()));
    EXPECT_TRUE(vyro::kit::write_all(fd.get(), "x", 1, ec));
}

TEST_F(directory_test, creates_missing_folders_with_the_mode_asked_for)
{
    const mode_t previous = ::umask(077);
    std::error_code ec;
    const directory made = directory::create(m_scratch.string() + "/x/y", 0755, ec);
    ASSERT_TRUE(made) << ec.message();
    const directory below = made.create_folder("z/w", 0775, ec);
    ASSERT_TRUE(below) << ec.message();
    ::umask(previous);
    struct stat st;
    ASSERT_EQ(0, ::stat((m_scratch.string() + "/x/y").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat((m_scratch.string() + "/x/y/z/w").c_str(), &st));
    EXPECT_EQ(::geteuid() == 0 ? 0755u : 0775u, st.st_mode & 07777);
    EXPECT_EQ(m_scratch.string() + "/x/y/z/w", below.path());
}

TEST_F(directory_test, refuses_names_that_leave_the_folder)
{
    for (const char* name : {"", "/etc/passwd", "..", "a/../b", "../shared/x"}) {
        SCOPED_TRACE(name);
        std::error_code ec;
        EXPECT_FALSE(m_dir.open_folder(name, ec));
        EXPECT_EQ(std::errc::invalid_argument, ec);
        EXPECT_FALSE(m_dir.create_file(name, 0644, ec));
        EXPECT_EQ(std::errc::invalid_argument, ec);
        EXPECT_FALSE(m_dir.remove_all(name, ec));
        EXPECT_EQ(std::errc::invalid_argument, ec);
    }
}

TEST_F(directory_test, update_opens_only_our_own_plain_files)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(testing_kit::as_other_user()
                    .write(m_shared + "/theirs", "theirs")
                    .mkfifo(m_shared + "/pipe", 0644)
                    .link(m_shared + "/theirs", m_shared + "/second_name")
                    .run());
    write_file(m_shared + "/ours", "ours");
    ASSERT_EQ(0, ::link((m_shared + "/ours").c_str(), (m_shared + "/ours_too").c_str()));
    struct update_case {
        const char* name;
        std::errc expected;  // {} when it opens
    };
    const update_case cases[] = {
        {"theirs", std::errc::operation_not_permitted},
        {"pipe", std::errc::operation_not_permitted},
        {"ours", std::errc::operation_not_permitted},
        {"second_name", std::errc::operation_not_permitted},
        {"new", std::errc{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        unique_fd fd = m_dir.open_for_update(c.name, 0644, ec);
        EXPECT_EQ(c.expected == std::errc{}, static_cast<bool>(fd));
        if (c.expected != std::errc{})
            EXPECT_EQ(std::make_error_code(c.expected), ec);
        else
            EXPECT_TRUE(close_on_exec(fd.get()));
    }
    ASSERT_EQ(0, ::unlink((m_shared + "/ours_too").c_str()));
    std::error_code ec;
    unique_fd fd = m_dir.open_for_update("ours", 0644, ec);
    ASSERT_TRUE(fd) << ec.message();
    char text[8] = {};
    EXPECT_EQ(4u, vyro::kit::read_full(fd.get(), text, sizeof text, ec));
    EXPECT_EQ(std::string("ours"), text);
    EXPECT_EQ("theirs", read_file(m_shared + "/theirs"));
}

// What a round of a kill sweep left in `folder`: every entry the other
// user's, `name` with `mode` (counted in `found`), any other (a private
// name) counted in `others`; all of it removed (unlinkat with `flags`) for
// the next round. A completed round succeeded.
void expect_only_the_users_and_clear(const directory& folder, const testing_kit::kill_round& round,
                                     const std::string& name, unsigned mode, int flags, int& found, int& others)
{
    SCOPED_TRACE("killed at system call " + std::to_string(round.number));
    if (round.completed)
        EXPECT_TRUE(round.succeeded);
    std::error_code ec;
    for (const auto& entry : folder.list(ec)) {
        struct stat st {};
        ASSERT_EQ(0, ::fstatat(folder.native_handle(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW)) << entry;
        EXPECT_EQ(testing_kit::other_uid, st.st_uid) << entry;
        if (entry == name) {
            ++found;
            EXPECT_EQ(mode, st.st_mode & 07777);
        } else {
            ++others;
        }
        ASSERT_EQ(0, ::unlinkat(folder.native_handle(), entry.c_str(), flags)) << entry;
    }
    EXPECT_FALSE(ec) << ec.message();
}

// Root making a file in a folder of the user it runs for hands it to that
// user; a run killed at any of its system calls leaves either nothing at the name or the
// user's own file, never one of root's (which the user's next run would
// distrust and put aside).
TEST_F(directory_test, a_kill_while_root_makes_a_users_file_leaves_no_file_of_roots)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root hands what it makes to another user";
    if (const std::string why = kill_sweep_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string users = m_scratch.string() + "/users";
    ASSERT_EQ(0, ::mkdir(users.c_str(), 0700));
    ASSERT_EQ(0, ::chown(users.c_str(), testing_kit::other_uid, testing_kit::other_gid));
    const testing_kit::scoped_environment pkexec("PKEXEC_UID", std::to_string(testing_kit::other_uid));
    std::error_code ec;
    const directory folder = directory::open(users, ec);
    ASSERT_TRUE(folder) << ec.message();

    // `update` and `create`, the two ways a file is made, each killed at
    // every system call it makes.
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "open_for_update" : "create_file");
        int found = 0;
        const int rounds = testing_kit::kill_at_each_system_call(
            [&] {
                std::error_code made;
                const unique_fd file =
                    update ? folder.open_for_update("lock", 0600, made) : folder.create_file("lock", 0600, made);
                return static_cast<bool>(file);
            },
            [&](const testing_kit::kill_round& round) {
                int others = 0;
                expect_only_the_users_and_clear(folder, round, "lock", 0600, 0, found, others);
            });
        // The completed round at least left the file: the checks above
        // looked at one.
        EXPECT_LT(0, found) << rounds << " rounds";
    }
}

// Root making folders in a folder of the user it runs for, by each way a
// folder is made (a trusted walk, a walk below a folder, a walk from "/",
// one step at once): a run killed at any of its system calls leaves either nothing at
// the name or the user's folder with its mode, and no folder of root's at
// all, not even under a private name.
TEST_F(directory_test, a_kill_while_root_makes_a_users_folder_leaves_no_folder_of_roots)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root hands what it makes to another user";
    if (const std::string why = kill_sweep_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string users = m_scratch.string() + "/users";
    ASSERT_EQ(0, ::mkdir(users.c_str(), 0700));
    ASSERT_EQ(0, ::chown(users.c_str(), vyro::testing::other_uid, vyro::testing::other_gid));
    const vyro::testing::scoped_environment pkexec("PKEXEC_UID", std::to_string(vyro::testing::other_uid));
    std::error_code ec;
    const directory folder = directory::open(users, ec);
    ASSERT_TRUE(folder) << ec.message();

    using make_t = std::function<bool(const directory&)>;
    const std::vector<std::pair<std::string, make_t>> ways = {
        {"open_trusted_folder",
         [](const directory& d) {
             std::error_code made;
             return static_cast<bool>(d.open_trusted_folder("downloads", 0700, made));
         }},
        {"create_folder",
         [](const directory& d) {
             std::error_code made;
             return static_cast<bool>(d.create_folder("downloads", 0700, made));
         }},
        {"create by path",
         [&users](const directory&) {
             std::error_code made;
             return static_cast<bool>(directory::create(users + "/downloads", 0700, made));
         }},
        {"make_folder_at_once",
         [](const directory& d) {
             std::error_code made;
             return static_cast<bool>(d.make_folder_at_once(
                 "downloads", 0700, vyro::kit::owner_ids{vyro::testing::other_uid, vyro::testing::other_gid}, made));
         }},
    };
    for (const auto& [way, make] : ways) {
        SCOPED_TRACE(way);
        int found = 0;
        int private_names = 0;
        const int rounds = testing_kit::kill_at_each_system_call(
            [&, &make = make] { return make(folder); },
            [&](const testing_kit::kill_round& round) {
                expect_only_the_users_and_clear(folder, round, "downloads", 0700, AT_REMOVEDIR, found, private_names);
            });
        // Kills found the folder made and a folder under its private name:
        // the checks above looked at both.
        EXPECT_LT(0, found) << rounds << " rounds";
        EXPECT_LT(0, private_names) << rounds << " rounds";
    }
}

// The other user's side of the test below: VYRO_NAME in the folder
// VYRO_FOLDER is refused as a trusted folder, with VYRO_PROBLEM.
TEST(directory_other_user, DISABLED_is_refused_a_folder)
{
    std::error_code ec;
    std::string problem;
    const directory folder = directory::open(testing_kit::scenario_argument("VYRO_FOLDER"), ec);
    ASSERT_TRUE(folder) << ec.message();
    EXPECT_FALSE(folder.open_trusted_folder(testing_kit::scenario_argument("VYRO_NAME"), 0700, ec, &problem));
    EXPECT_EQ(std::errc::operation_not_permitted, ec);
    EXPECT_EQ(testing_kit::scenario_argument("VYRO_PROBLEM"), problem);
}

// A folder of root's in a folder of a user's is what a run of root's for
// that user stopped half-way left: the user's own run names it and its
// owner; root working for the user puts it aside and makes the user's own.
TEST_F(directory_test, a_folder_of_roots_in_a_users_folder_is_named_or_put_aside)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root leaves folders of root's";
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string users = m_scratch.string() + "/users";
    ASSERT_EQ(0, ::mkdir(users.c_str(), 0755));
    ASSERT_EQ(0, ::chown(users.c_str(), vyro::testing::other_uid, vyro::testing::other_gid));
    // Open to all and closed to all: the user cannot use either.
    ASSERT_EQ(0, ::mkdir((users + "/downloads").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((users + "/cache").c_str(), 0755));
    const std::string nobody = "not by nobody (uid " + std::to_string(vyro::testing::other_uid) + ")";

    for (const char* name : {"downloads", "cache"}) {
        SCOPED_TRACE(name);
        const std::string path = users + "/" + name;
        EXPECT_TRUE(vyro::testing::run_scenario_as(
            vyro::testing::other_uid, vyro::testing::other_gid, "directory_other_user.DISABLED_is_refused_a_folder",
            {"VYRO_FOLDER=" + users, std::string("VYRO_NAME=") + name,
             "VYRO_PROBLEM='" + path + "' is owned by root (uid 0), " + nobody + ", whose folder holds it"}));
    }

    const vyro::testing::scoped_environment pkexec("PKEXEC_UID", std::to_string(vyro::testing::other_uid));
    std::error_code ec;
    const directory folder = directory::open(users, ec);
    ASSERT_TRUE(folder) << ec.message();
    for (const char* name : {"downloads", "cache"}) {
        SCOPED_TRACE(name);
        const directory made = folder.open_trusted_folder(name, 0700, ec);
        ASSERT_TRUE(made) << ec.message();
        struct stat st {};
        ASSERT_EQ(0, ::fstat(made.native_handle(), &st));
        EXPECT_EQ(vyro::testing::other_uid, st.st_uid);
        EXPECT_EQ(0700u, st.st_mode & 07777);
        // Root's went aside, kept as it was.
        int aside = 0;
        for (const auto& entry : folder.list(ec))
            aside += entry.rfind("." + std::string(name) + ".untrusted-", 0) == 0 ? 1 : 0;
        EXPECT_EQ(1, aside);
    }
}

TEST_F(directory_test, read_opens_only_regular_files_and_never_waits_on_a_pipe)
{
    ASSERT_EQ(0, ::mkfifo((m_shared + "/pipe").c_str(), 0600));
    ASSERT_EQ(0, ::mkdir((m_shared + "/folder").c_str(), 0755));
    write_file(m_shared + "/file", "bytes");
    struct read_case {
        const char* name;
        std::errc expected;
    };
    const read_case cases[] = {{"pipe", std::errc::invalid_argument},
                               {"folder", std::errc::is_a_directory},
                               {"missing", std::errc::no_such_file_or_directory},
                               {"file", std::errc{}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        unique_fd fd = m_dir.open_for_read(c.name, ec);
        EXPECT_EQ(c.expected == std::errc{}, static_cast<bool>(fd));
        EXPECT_EQ(c.expected == std::errc{} ? std::error_code() : std::make_error_code(c.expected), ec);
        if (fd) {
            EXPECT_TRUE(close_on_exec(fd.get()));
            EXPECT_EQ(0, ::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
        }
    }
}

TEST_F(directory_test, remove_all_takes_a_tree_without_following_its_links)
{
    std::error_code ec;
    const directory tree = m_dir.create_folder("tree/a/b", 0755, ec);
    ASSERT_TRUE(tree);
    write_file(m_shared + "/tree/a/b/f", "x");
    write_file(m_shared + "/tree/top", "y");
    ASSERT_EQ(0, ::symlink(m_outside.c_str(), (m_shared + "/tree/a/out").c_str()));
    ASSERT_EQ(0, ::symlink((m_outside + "/file").c_str(), (m_shared + "/tree/a/b/out_file").c_str()));
    EXPECT_TRUE(m_dir.remove_all("tree", ec)) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(entry_info::kind_t::missing, m_dir.info("tree", ec).kind);
    expect_outside_untouched();
    EXPECT_FALSE(m_dir.remove_all("tree", ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(m_dir.remove("missing/below", ec));
    EXPECT_FALSE(ec);
}

TEST_F(directory_test, created_files_and_renames_stay_below_the_folder)
{
    std::error_code ec;
    unique_fd fd = m_dir.create_file("a.txt", 0640, ec);
    ASSERT_TRUE(fd) << ec.message();
    EXPECT_TRUE(close_on_exec(fd.get()));
    ASSERT_TRUE(vyro::kit::write_all(fd.get(), "hello", 5, ec));
    ASSERT_TRUE(fd.close(ec));
    EXPECT_FALSE(m_dir.create_file("a.txt", 0640, ec));
    EXPECT_EQ(std::errc::file_exists, ec);
    const directory sub = m_dir.create_folder("sub", 0755, ec);
    ASSERT_TRUE(m_dir.rename("a.txt", sub, "b.txt", ec)) << ec.message();
    EXPECT_EQ("hello", read_file(m_shared + "/sub/b.txt"));
    const entry_info info = m_dir.info("sub/b.txt", ec);
    EXPECT_EQ(entry_info::kind_t::file, info.kind);
    EXPECT_EQ(5u, info.size);
    EXPECT_EQ(0640u, info.mode);
    EXPECT_TRUE(m_dir.sync(ec));
}

// Sets the process umask for a scope.
class scoped_umask {
public:
    explicit scoped_umask(mode_t mask) : m_previous(::umask(mask)) {}
    ~scoped_umask() { ::umask(m_previous); }
    scoped_umask(const scoped_umask&) = delete;
    scoped_umask& operator=(const scoped_umask&) = delete;

private:
    mode_t m_previous;
};

// Whatever the umask and whatever group the folder hands its new entries (a
// set-group-id folder of another group), a new file or folder ends with
// exactly the mode asked for (less group and world write for root) and, for
// root, belongs to root:root with no set-group-id bit left from the folder.
TEST_F(directory_test, new_entries_get_exactly_their_mode_and_owner_whatever_the_folder_and_umask)
{
    const bool root = ::geteuid() == 0;
    // Root hands the set-group-id folder to the other user's group.
    const std::string sgid = m_scratch.string() + "/sgid";
    ASSERT_EQ(0, ::mkdir(sgid.c_str(), 0755));
    if (root) {
        ASSERT_EQ(0, ::chown(sgid.c_str(), 0, testing_kit::other_gid));
    }
    ASSERT_EQ(0, ::chmod(sgid.c_str(), 02777));
    std::error_code ec;
    const directory sgid_dir = directory::open(sgid, ec);
    ASSERT_TRUE(sgid_dir) << ec.message();

    struct folder_case {
        const char* name;
        const directory* folder;
    };
    const folder_case folders[] = {{"shared", &m_dir}, {"set-group-id", &sgid_dir}};
    const unsigned modes[] = {0644, 0640, 0755, 0600, 0711, 0750, 0444, 0664, 0777};
    const mode_t masks[] = {022, 077, 0};
    int serial = 0;
    for (const auto& f : folders) {
        for (const mode_t mask : masks) {
            for (const unsigned mode : modes) {
                SCOPED_TRACE(std::string(f.name) + " umask 0" + std::to_string(mask >> 6) +
                             std::to_string((mask >> 3) & 7) + std::to_string(mask & 7) + " mode " +
                             std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) + std::to_string(mode & 7));
                const unsigned expected = root ? mode & ~022u : mode;
                const std::string stem = "e" + std::to_string(++serial);
                {
                    const scoped_umask scope(mask);
                    unique_fd file = f.folder->create_file(stem + "_file", mode, ec);
                    ASSERT_TRUE(file) << ec.message();
                    unique_fd updated = f.folder->open_for_update(stem + "_update", mode, ec);
                    ASSERT_TRUE(updated) << ec.message();
                    // The first folder is made by the walk, the second below it.
                    ASSERT_TRUE(f.folder->create_folder(stem + "_folder/inner", mode | 0500, ec)) << ec.message();
                }
                const std::pair<std::string, unsigned> made[] = {{stem + "_file", expected},
                                                                 {stem + "_update", expected},
                                                                 {stem + "_folder", expected | 0500},
                                                                 {stem + "_folder/inner", expected | 0500}};
                for (const auto& [name, wanted] : made) {
                    SCOPED_TRACE(name);
                    struct stat st;
                    ASSERT_EQ(0, ::fstatat(f.folder->native_handle(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW));
                    EXPECT_EQ(wanted, st.st_mode & 07777);
                    EXPECT_EQ(::geteuid(), st.st_uid);
                    if (root) {
                        EXPECT_EQ(0u, st.st_gid);
                    }
                }
            }
        }
    }
}

// Until its owner, group and mode are set, a new entry shows no one more than
// its final mode will, and its group (which a set-group-id folder picks)
// nothing that everyone else is not shown; a folder stays open to us.
TEST(directory_creation, a_new_entry_never_shows_more_than_its_final_mode)
{
    for (const bool folder : {false, true}) {
        for (unsigned mode = 0; mode <= 07777; ++mode) {
            const unsigned initial = vyro::kit::detail::creation_mode(mode, folder);
            const unsigned group = (initial >> 3) & 07u;
            const unsigned other = initial & 07u;
            if ((initial & ~0755u) != 0 || (group & ~other) != 0 || (initial & 077u & ~mode) != 0 ||
                (folder && (initial & 0500u) != 0500u))
                ADD_FAILURE() << (folder ? "folder" : "file") << " mode " << std::oct << mode << " is made with "
                              << initial;
        }
    }
    // The common modes are made final straight away (nothing to change after);
    // a group given more than everyone is made private first.
    struct mode_case {
        unsigned mode;
        bool folder;
        unsigned initial;
    };
    const mode_case cases[] = {{0644, false, 0644}, {0755, true, 0755},   {0711, true, 0711},
                               {0600, false, 0600}, {0640, false, 0600},  {0750, true, 0700},
                               {0664, false, 0644}, {04755, false, 0600}, {01777, true, 0700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.folder ? " folder" : " file"));
        EXPECT_EQ(c.initial, vyro::kit::detail::creation_mode(c.mode, c.folder));
    }
}

// create_folder expects to make folders: whatever is there already is opened
// as it is (its mode untouched), a file or link in the way fails.
TEST_F(directory_test, create_folder_opens_what_is_there_and_makes_only_the_rest)
{
    ASSERT_EQ(0, ::mkdir((m_shared + "/there").c_str(), 0700));
    write_file(m_shared + "/file", "x");
    ASSERT_EQ(0, ::symlink(m_outside.c_str(), (m_shared + "/link").c_str()));
    struct create_case {
        const char* relative;
        std::errc expected;  // {} when it opens
    };
    const create_case cases[] = {
        {"there", std::errc{}},
        {"there/new/deeper", std::errc{}},
        {"there/new", std::errc{}},
        {"fresh/a/b", std::errc{}},
        {"file", std::errc::not_a_directory},
        {"file/below", std::errc::not_a_directory},
        {"link", std::errc::too_many_symbolic_link_levels},
        {".", std::errc{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        std::error_code ec;
        const directory made = m_dir.create_folder(c.relative, 0755, ec);
        EXPECT_EQ(c.expected == std::errc{} ? std::error_code() : std::make_error_code(c.expected), ec);
        EXPECT_EQ(c.expected == std::errc{}, static_cast<bool>(made));
        if (made) {
            EXPECT_NE(m_dir.native_handle(), made.native_handle());
            EXPECT_TRUE(close_on_exec(made.native_handle()));
        }
    }
    std::error_code ec;
    EXPECT_EQ(0700u, m_dir.info("there", ec).mode);
    EXPECT_EQ(0755u, m_dir.info("there/new/deeper", ec).mode);
    EXPECT_EQ(0755u, m_dir.info("fresh/a/b", ec).mode);
    EXPECT_EQ(std::vector<std::string>{"deeper"}, m_dir.open_folder("there/new", ec).list(ec));
    expect_outside_untouched();
}

TEST(unique_fd, read_errors_are_not_an_end_of_file)
{
    const vyro::testing::scratch_folder scratch("vyro-fd");
    unique_fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char buffer[4];
    std::error_code ec;
    EXPECT_EQ(0u, vyro::kit::read_full(folder.get(), buffer, sizeof buffer, ec));
    EXPECT_EQ(std::errc::is_a_directory, ec);
    EXPECT_FALSE(vyro::kit::write_all(folder.get(), "x", 1, ec));
    EXPECT_TRUE(ec);
    EXPECT_TRUE(folder.close(ec));
    EXPECT_FALSE(folder);
}

}  // namespace
