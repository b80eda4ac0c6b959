#include "vyro/kit/trust.hpp"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vyro/kit/directory.hpp"
#include "vyro/testing/accounts.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using vyro::kit::directory;
using vyro::kit::unique_fd;
using vyro::testing::read_file;
using vyro::testing::write_file;
namespace testing_kit = vyro::testing;

struct stat_of_fd {
    explicit stat_of_fd(int fd) { ok = ::fstat(fd, &st) == 0; }
    bool ok = false;
    struct stat st {};
};

struct stat lstat_of(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

// Names in `folder` that begin with `prefix`.
std::vector<std::string> names_with(const std::string& folder, const std::string& prefix)
{
    std::error_code ec;
    std::vector<std::string> out;
    for (const auto& name : directory::open(folder, ec).list(ec))
        if (name.compare(0, prefix.size(), prefix) == 0)
            out.push_back(name);
    return out;
}

// A 300-level chain of folders below `top`, deeper than a recursive removal
// goes.
void make_deep_chain(testing_kit::as_user& as, const std::string& top)
{
    std::string path = top;
    for (int i = 0; i < 300; ++i) {
        path += "/d";
        as.mkdir(path, 0700);
    }
}

class trust_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        m_shared = m_scratch.shared("shared").string();
        m_outside = m_scratch.string() + "/outside";
        ASSERT_EQ(0, ::mkdir(m_outside.c_str(), 0755));
        write_file(m_outside + "/file", "precious");
        std::error_code ec;
        m_dir = directory::open(m_shared, ec);
        ASSERT_TRUE(m_dir) << ec.message();
        m_pkexec.unset();
        m_sudo.unset();
    }

    void expect_outside_untouched()
    {
        EXPECT_EQ("precious", read_file(m_outside + "/file"));
        std::error_code ec;
        EXPECT_EQ(std::vector<std::string>{"file"}, directory::open(m_outside, ec).list(ec));
    }

    // The folder open_trusted_folder gave is root's, private and a folder.
    static void expect_roots_private_folder(const directory& folder)
    {
        ASSERT_TRUE(folder);
        const stat_of_fd s(folder.native_handle());
        ASSERT_TRUE(s.ok);
        EXPECT_TRUE(S_ISDIR(s.st.st_mode));
        EXPECT_EQ(0u, s.st.st_uid);
        EXPECT_EQ(0700u, s.st.st_mode & 07777);
    }

    testing_kit::scratch_folder m_scratch;
    testing_kit::scoped_environment m_pkexec{"PKEXEC_UID"};
    testing_kit::scoped_environment m_sudo{"SUDO_UID"};
    std::string m_shared;
    std::string m_outside;
    directory m_dir;
};

// Whatever another user (or nobody's rule) left at the name, root never uses
// it: it goes aside under a hidden name, with its content, and root gets a
// fresh private folder.
TEST_F(trust_test, root_renames_every_untrusted_entry_aside_and_makes_its_own_folder)
{
    struct plant_case {
        const char* name;
        std::function<void(testing_kit::as_user&, const std::string&)> plant;  // the other user's steps
        mode_t kind;
        std::function<bool(const std::string&)> root_plant = nullptr;  // or a mode nobody trusts, made by root
    };
    const std::string outside = m_outside;
    using as_t = testing_kit::as_user;
    const plant_case cases[] = {
        {"another user's folder", [](as_t& as, const std::string& p) { as.mkdir(p, 0700); }, S_IFDIR},
        {"another user's folder open to all", [](as_t& as, const std::string& p) { as.mkdir(p, 0777); }, S_IFDIR},
        {"another user's folder with a 300-level chain",
         [](as_t& as, const std::string& p) { make_deep_chain(as.mkdir(p, 0755), p); }, S_IFDIR},
        {"a file", [](as_t& as, const std::string& p) { as.write(p, "", 0644); }, S_IFREG},
        {"a pipe", [](as_t& as, const std::string& p) { as.mkfifo(p, 0644); }, S_IFIFO},
        {"a link to a folder outside", [outside](as_t& as, const std::string& p) { as.symlink(outside, p); }, S_IFLNK},
        {"a dangling link", [](as_t& as, const std::string& p) { as.symlink("/nonexistent/x", p); }, S_IFLNK},
        {"root's folder writable by others", nullptr, S_IFDIR,
         [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0777) == 0; }},
        {"root's folder writable by a group not its own", nullptr, S_IFDIR,
         [](const std::string& p) {
             return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), 0, testing_kit::other_gid) == 0 &&
                    ::chmod(p.c_str(), 0770) == 0;
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "work" + std::to_string(index++);
        const std::string path = m_shared + "/" + name;
        if (c.root_plant) {
            ASSERT_TRUE(c.root_plant(path));
        } else {
            auto as = testing_kit::as_other_user();
            c.plant(as, path);
            ASSERT_TRUE(as.run());
        }

        std::error_code ec;
        std::string problem;
        const directory folder = m_dir.open_trusted_folder(name, 0700, ec, &problem);
        ASSERT_FALSE(ec) << ec.message();
        expect_roots_private_folder(folder);
        EXPECT_TRUE(problem.empty());

        const auto aside = names_with(m_shared, "." + name + ".untrusted-");
        ASSERT_EQ(1u, aside.size());
        EXPECT_EQ(c.kind, lstat_of(m_shared + "/" + aside[0]).st_mode & S_IFMT);
        // The fresh folder is at the name, and it is the one returned.
        const struct stat at_name = lstat_of(path);
        const stat_of_fd returned(folder.native_handle());
        EXPECT_EQ(at_name.st_ino, returned.st.st_ino);
    }
    expect_outside_untouched();
}

TEST_F(trust_test, a_trusted_folder_is_kept_as_it_is)
{
    struct keep_case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char* pkexec;
        const char* sudo;
    };
    const keep_case cases[] = {
        {"root's, 0755", 0, 0, 0755, nullptr, nullptr},
        {"root's, writable by its own group", 0, 0, 0775, nullptr, nullptr},
        {"the user pkexec names", testing_kit::other_uid, testing_kit::other_gid, 0700, "65534", nullptr},
        {"the user sudo names", testing_kit::other_uid, testing_kit::other_gid, 0755, nullptr, "65534"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pkexec != nullptr)
            m_pkexec.set(c.pkexec);
        else
            m_pkexec.unset();
        if (c.sudo != nullptr)
            m_sudo.set(c.sudo);
        else
            m_sudo.unset();
        const std::string name = "kept" + std::to_string(index++);
        const std::string path = m_shared + "/" + name;
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
        ASSERT_EQ(0, ::chown(path.c_str(), c.owner, c.group));
        ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
        write_file(path + "/inside", "kept");
        const ino_t inode = lstat_of(path).st_ino;

        std::error_code ec;
        const directory folder = m_dir.open_trusted_folder(name, 0700, ec);
        ASSERT_TRUE(folder) << ec.message();
        EXPECT_EQ(inode, stat_of_fd(folder.native_handle()).st.st_ino);
        EXPECT_EQ("kept", read_file(path + "/inside"));
        EXPECT_TRUE(names_with(m_shared, "." + name + ".untrusted-").empty());
    }
}

// Only what the elevation itself wrote names a user; anything else in those
// variables names nobody, and that user's folder goes aside like anyone's.
TEST_F(trust_test, only_a_well_formed_elevation_variable_names_a_trusted_user)
{
    struct env_case {
        const char* pkexec;
        const char* sudo;
        bool trusted;
    };
    const env_case cases[] = {
        {"65534", nullptr, true}, {nullptr, "65534", true},       {"", nullptr, false},
        {"0", nullptr, false},    {"65534x", nullptr, false},     {" 65534", nullptr, false},
        {"-1", nullptr, false},   {"4294967295", nullptr, false}, {"99999999999999999999", nullptr, false},
        {"12", "65534", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pkexec ? c.pkexec : "(unset)") + " / " + (c.sudo ? c.sudo : "(unset)"));
        if (c.pkexec != nullptr)
            m_pkexec.set(c.pkexec);
        else
            m_pkexec.unset();
        if (c.sudo != nullptr)
            m_sudo.set(c.sudo);
        else
            m_sudo.unset();
        EXPECT_EQ(c.trusted, vyro::kit::is_trusted_owner(testing_kit::other_uid));
        EXPECT_TRUE(vyro::kit::is_trusted_owner(0));
        const auto owner = vyro::kit::hand_over_owner();
        EXPECT_EQ(c.trusted, owner.has_value() && owner->uid == testing_kit::other_uid);
        if (c.trusted) {
            EXPECT_EQ(testing_kit::other_gid, owner->gid);
        }
    }
}

// The elevation's user as the account database answers: known, unknown (root
// works alone and says so) or not to be looked up (nobody is believed, and
// the failure is named for the run to stop on, never taken as "no account").
TEST_F(trust_test, an_elevation_whose_account_lookup_fails_names_the_failure_and_nobody)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root believes an elevation";
    const std::uint32_t unknown = testing_kit::third_uid();
    testing_kit::failing_account_lookup accounts;
    accounts.fail(testing_kit::other_uid, EIO);
    const testing_kit::replaced_accounts replaced(&accounts);
    struct lookup_case {
        std::string name;
        std::uint32_t uid;
        bool believed;
        std::string ignored;
        std::string failure;
    };
    const std::string other = std::to_string(testing_kit::other_uid);
    const lookup_case cases[] = {
        {"the lookup fails", testing_kit::other_uid, false, "",
         "PKEXEC_UID names uid " + other + ", but the account database cannot look up uid " + other +
             ": Input/output error"},
        {"no such account", unknown, false,
         "PKEXEC_UID names uid " + std::to_string(unknown) + ", which has no account", ""},
        {"a known account", 33, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_pkexec.set(std::to_string(c.uid));
        EXPECT_EQ(c.believed, vyro::kit::invoking_user_id() == std::optional<std::uint32_t>(c.uid));
        EXPECT_EQ(c.believed, vyro::kit::is_trusted_owner(c.uid));
        EXPECT_EQ(c.believed, vyro::kit::hand_over_owner().has_value());
        EXPECT_EQ(c.ignored, vyro::kit::ignored_elevation());
        EXPECT_EQ(c.failure, vyro::kit::elevation_lookup_error());
    }
}

// The other user's side of the test below: in the folder VYRO_FOLDER,
// each entry root or uid 65533 holds is refused, named with its owner and
// (but for a link) its mode; its own folder is made.
TEST(trust_other_user, DISABLED_reports_untrusted_entries)
{
    const std::string shared = testing_kit::scenario_argument("VYRO_FOLDER");
    std::error_code ec;
    const directory dir = directory::open(shared, ec);
    ASSERT_TRUE(dir) << ec.message();
    const std::pair<const char*, std::string> refusals[] = {
        {"foreign", "a folder owned by uid 65533 with mode 0755"},
        {"rootfile", "a file owned by uid 0 with mode 0644"},
        // A folder the user may not even open: its owner is read from the
        // folder that holds it.
        {"hidden", "a folder owned by uid 65533 with mode 0700"},
        // A link's mode grants nothing: it is named by its owner alone.
        {"theirlink", "a link owned by uid 65533"},
    };
    for (const auto& [name, what] : refusals) {
        SCOPED_TRACE(name);
        std::string problem;
        EXPECT_FALSE(dir.open_trusted_folder(name, 0700, ec, &problem));
        EXPECT_EQ(std::errc::operation_not_permitted, ec);
        EXPECT_EQ("'" + shared + "/" + name + "' is not a trusted folder: " + what, problem);
    }
    // Its own folder is fine.
    EXPECT_TRUE(dir.open_trusted_folder("own", 0700, ec)) << ec.message();
}

// A process that is not root cannot move another user's entry: it gives up
// with an error that names the path, what is there and its owner, and
// leaves the entry alone.
TEST_F(trust_test, a_user_process_reports_an_untrusted_entry_by_path_and_owner)
{
    const std::string folder = m_shared + "/foreign";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, ::chown(folder.c_str(), 65533, 65533));
    const std::string file = m_shared + "/rootfile";
    write_file(file, "x");
    ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
    // A folder the user may not even open: its owner is read from the
    // folder that holds it.
    const std::string hidden = m_shared + "/hidden";
    ASSERT_EQ(0, ::mkdir(hidden.c_str(), 0700));
    ASSERT_EQ(0, ::chown(hidden.c_str(), 65533, 65533));
    const std::string link = m_shared + "/theirlink";
    ASSERT_EQ(0, ::symlink(folder.c_str(), link.c_str()));
    ASSERT_EQ(0, ::lchown(link.c_str(), 65533, 65533));
    const std::string shared = m_shared;

    EXPECT_TRUE(testing_kit::run_scenario_as(testing_kit::other_uid, testing_kit::other_gid,
                                             "trust_other_user.DISABLED_reports_untrusted_entries",
                                             {"VYRO_FOLDER=" + shared}));
    EXPECT_EQ(65533u, lstat_of(folder).st_uid);
    EXPECT_TRUE(names_with(m_shared, ".foreign.untrusted-").empty());
}

// The other user puts a folder of theirs, then a link to VYRO_OUTSIDE, at
// the name "race" in VYRO_SHARED, again and again.
TEST(trust_racer, DISABLED_swaps_entries_in)
{
    const std::string shared = testing_kit::scenario_argument("VYRO_SHARED");
    const std::string outside = testing_kit::scenario_argument("VYRO_OUTSIDE");
    const std::string target = shared + "/race";
    const std::string mine = shared + "/mine";
    testing_kit::race_as_scenario([&] {
        ::mkdir(mine.c_str(), 0777);
        ::chmod(mine.c_str(), 0777);
        ::rename(mine.c_str(), target.c_str());
        ::symlink(outside.c_str(), mine.c_str());
        ::rename(mine.c_str(), target.c_str());
        ::unlink(mine.c_str());
        ::rmdir(mine.c_str());
    });
}

// The other user swaps folders, links and files in at the name as fast as it
// can while root opens it again and again. Every answer is root's own
// private folder or a refusal; nothing ever lands outside.
TEST_F(trust_test, a_racing_user_never_gets_root_to_use_its_entry)
{
    const std::string shared = m_shared;
    const std::string outside = m_outside;
    testing_kit::other_user_racer racer("trust_racer.DISABLED_swaps_entries_in",
                                        {"VYRO_SHARED=" + shared, "VYRO_OUTSIDE=" + outside});
    ASSERT_TRUE(racer.wait_for_rounds(20));
    // 400 tries, and on until one has opened (on a loaded machine the racer
    // may hold the name through all of them: refused each time, rightly),
    // so that what an open hands back is checked too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int opened = 0;
    for (int i = 0; i < 400 || (opened == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
        std::error_code ec;
        const directory folder = m_dir.open_trusted_folder("race/inner", 0700, ec);
        if (!folder) {
            EXPECT_TRUE(ec == std::errc::device_or_resource_busy || ec == std::errc::no_such_file_or_directory ||
                        ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory)
                << ec.message();
            continue;
        }
        ++opened;
        const stat_of_fd s(folder.native_handle());
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(0u, s.st.st_uid);
        EXPECT_EQ(0700u, s.st.st_mode & 07777);
        std::error_code file_ec;
        unique_fd fd = folder.create_file("probe" + std::to_string(i), 0600, file_ec);
        EXPECT_TRUE(fd) << file_ec.message();
    }
    racer.stop();
    EXPECT_GT(opened, 0);
    expect_outside_untouched();
}

TEST_F(trust_test, open_trusted_makes_missing_parents_and_a_private_leaf)
{
    std::error_code ec;
    const std::string path = m_scratch.string() + "/a/b/storage";
    const directory folder = directory::open_trusted(path, 0700, ec);
    ASSERT_TRUE(folder) << ec.message();
    expect_roots_private_folder(folder);
    EXPECT_EQ(0755u, lstat_of(m_scratch.string() + "/a/b").st_mode & 07777);
    EXPECT_EQ(path, folder.path());

    // A planted storage folder in a shared parent goes aside too.
    const std::string planted = m_shared + "/storage";
    ASSERT_TRUE(testing_kit::as_other_user().mkdir(planted, 0755).run());
    const directory fresh = directory::open_trusted(planted + "/", 0700, ec);
    ASSERT_TRUE(fresh) << ec.message();
    expect_roots_private_folder(fresh);
    EXPECT_EQ(1u, names_with(m_shared, ".storage.untrusted-").size());
}

TEST_F(trust_test, find_trusted_folder_creates_nothing)
{
    std::error_code ec;
    EXPECT_FALSE(m_dir.find_trusted_folder("missing", ec));
    EXPECT_EQ(std::errc::no_such_file_or_directory, ec);
    EXPECT_EQ(0u, lstat_of(m_shared + "/missing").st_mode);

    const std::string planted = m_shared + "/planted";
    ASSERT_TRUE(testing_kit::as_other_user().mkdir(planted, 0755).run());
    EXPECT_FALSE(m_dir.find_trusted_folder("planted/x", ec));
    EXPECT_EQ(std::errc::no_such_file_or_directory, ec);
    EXPECT_EQ(1u, names_with(m_shared, ".planted.untrusted-").size());
}

TEST_F(trust_test, open_trusted_file_takes_only_a_single_link_file_of_a_trusted_owner)
{
    write_file(m_shared + "/good", "good");
    ASSERT_EQ(0, ::chmod((m_shared + "/good").c_str(), 0600));
    write_file(m_shared + "/linked", "x");
    ASSERT_EQ(0, ::link((m_shared + "/linked").c_str(), (m_shared + "/second").c_str()));
    write_file(m_shared + "/open", "x");
    ASSERT_EQ(0, ::chmod((m_shared + "/open").c_str(), 0666));
    const std::string theirs = m_shared + "/theirs";
    ASSERT_TRUE(testing_kit::as_other_user().write(theirs, "", 0644).run());
    ASSERT_EQ(0, ::symlink((m_shared + "/good").c_str(), (m_shared + "/link").c_str()));

    struct file_case {
        const char* name;
        std::errc error;  // {} for success
        const char* why;
    };
    const file_case cases[] = {
        {"good", std::errc(), ""},
        {"linked", std::errc::operation_not_permitted, "2 hard links"},
        {"open", std::errc::operation_not_permitted, "writable by every user"},
        {"theirs", std::errc::operation_not_permitted, "owned by uid 65534"},
        {"link", std::errc::too_many_symbolic_link_levels, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::string problem;
        unique_fd fd = m_dir.open_trusted_file(c.name, ec, &problem);
        if (c.error == std::errc()) {
            ASSERT_TRUE(fd) << ec.message();
            char buffer[8] = {};
            EXPECT_EQ(4, ::read(fd.get(), buffer, sizeof buffer));
            continue;
        }
        EXPECT_FALSE(fd);
        EXPECT_EQ(c.error, ec);
        EXPECT_NE(std::string::npos, problem.find(c.why)) << problem;
    }
}

TEST_F(trust_test, links_are_read_and_made_below_a_folder_without_following_any)
{
    std::error_code ec;
    ASSERT_TRUE(m_dir.create_folder("Versions/A", 0755, ec)) << ec.message();
    EXPECT_TRUE(m_dir.create_link("Versions/Current", "A", ec)) << ec.message();
    EXPECT_EQ("A", m_dir.read_link("Versions/Current", ec));
    EXPECT_FALSE(ec);
    const std::string long_text(3000, 'x');
    EXPECT_TRUE(m_dir.create_link("long", long_text, ec));
    EXPECT_EQ(long_text, m_dir.read_link("long", ec));

    EXPECT_FALSE(m_dir.create_link("Versions/Current", "B", ec));
    EXPECT_EQ(std::errc::file_exists, ec);
    EXPECT_EQ("", m_dir.read_link("Versions/A", ec));
    EXPECT_EQ(std::errc::invalid_argument, ec);
    // A link on the way is never followed, for reading or making.
    EXPECT_EQ("", m_dir.read_link("Versions/Current/x", ec));
    EXPECT_EQ(std::errc::too_many_symbolic_link_levels, ec);
    EXPECT_FALSE(m_dir.create_link("Versions/Current/x", "y", ec));
    EXPECT_EQ(std::errc::too_many_symbolic_link_levels, ec);
    EXPECT_FALSE(m_dir.create_link("empty", "", ec));
    EXPECT_EQ(std::errc::invalid_argument, ec);
}

TEST_F(trust_test, rename_aside_never_replaces_anything)
{
    write_file(m_shared + "/victim", "v");
    std::error_code ec;
    const std::string first = m_dir.rename_aside("victim", ec);
    ASSERT_FALSE(first.empty()) << ec.message();
    EXPECT_EQ(0u, first.find(".victim.untrusted-"));
    EXPECT_EQ("v", read_file(m_shared + "/" + first));
    EXPECT_TRUE(m_dir.rename_aside("victim", ec).empty());
    EXPECT_EQ(std::errc::no_such_file_or_directory, ec);
}

}  // namespace
