// A folder reached from "/" with every folder on the way judged, a folder
// made in one step no other user can get between, who owns what root makes
// for the user an elevation names, and a checked program started by its
// own path.

#include "vyro/kit/directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "vyro/kit/atomic_file.hpp"
#include "vyro/kit/account_database.hpp"
#include "vyro/kit/checked_program.hpp"
#include "vyro/kit/trust.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
namespace testing_kit = vyro::testing;
using vyro::kit::child_process;
using vyro::kit::directory;
using vyro::kit::unique_fd;

// Reports on the name itself, so a link is described and not its target. A name that cannot be
// read gives a record of zeros: its owner then reads as 0, like root's, and its inode as 0. The
// mode, also 0, is what tells a missing entry from a real one.
struct stat lstat_of(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

// Names below `folder` that hold `part`.
std::vector<std::string> names_holding(const fs::path& folder, const std::string& part)
{
    std::vector<std::string> out;
    // Compares the last part of each path alone, so a match in a parent's name does not count for
    // what lies below it. The walk does not go through links to folders, which matters where a
    // test leaves a link to "/" in the folder searched.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        if (it->path().filename().string().find(part) != std::string::npos)
            out.push_back(it->path().string());
    return out;
}

// A program that records its "$0", its working folder, the payload beside
// it and what the helper beside it prints in `record`.
fs::path program_in(const fs::path& record, const fs::path& where)
{
    // Neither file needs an execute bit: the script reads one with cat and hands the other to sh.
    // Both are looked up through the folder part of "$0", so the script finds them only when it
    // was started by its real path.
    testing_kit::write_file(where / "payload.txt", "genuine payload\n", 0644);
    testing_kit::write_file(where / "helper.sh", "echo genuine helper\n", 0644);
    // The record's path is written into the script in single quotes, so it must not hold one
    // itself. All four outputs share one redirection, and a second run replaces the first record.
    testing_kit::write_file(where / "install",
                            "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n{ echo \"$0\"; pwd; cat \"$d/payload.txt\"; "
                            "sh \"$d/helper.sh\"; } > '" +
                                record.string() + "'\n",
                            0755);
    return where / "install";
}
// Lies at the top of the scratch folder and not beside the program, so one fixed name serves every
// program a test lays out.
fs::path record_of_program(const testing_kit::scratch_folder& scratch) { return scratch / "record"; }

// A failed open is not reported here; the result then holds -1, and the callers assert on it
// before use. The descriptor is closed on exec, so a program started later does not inherit it by
// accident.
unique_fd open_file(const fs::path& path) { return unique_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// Opens `path` checked: the folder at the path when `error` is none, else
// that error and a problem holding `problem`.
void expect_checked_opening(const std::string& path, std::errc error, const std::string& problem_part)
{
    std::error_code ec;
    std::string problem;
    // With -1 for the mode nothing is made on the way: a missing folder is expected to come back
    // as no_such_file_or_directory. Passing a mode such as 0755 asks for missing folders to be
    // made.
    const directory opened = directory::open_checked(path, -1, ec, &problem);
    if (error == std::errc()) {
        ASSERT_TRUE(opened) << ec.message() << ": " << problem;
        EXPECT_EQ(path, opened.path());
        // The path must lead to the very folder that was opened, so inodes are compared. stat
        // follows links, which lets the case that passes through a link compare the target. The
        // path kept by the object is still the one asked for, link and all.
        struct stat at_path {};
        struct stat got {};
        ASSERT_EQ(0, ::stat(path.c_str(), &at_path));
        ASSERT_EQ(0, ::fstat(opened.native_handle(), &got));
        EXPECT_EQ(at_path.st_ino, got.st_ino);
        return;
    }
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, ec);
    EXPECT_NE(std::string::npos, problem.find(problem_part)) << problem;
}

// The side of a user other than root in the test of chains below.
TEST(checked_folder_other_user, DISABLED_opens_as_expected)
{
    // The expected error travels as its number and is cast back here: "2" becomes
    // no_such_file_or_directory, and "0" becomes the empty errc that stands for success.
    expect_checked_opening(testing_kit::scenario_argument("VYRO_PATH"),
                           static_cast<std::errc>(std::stoi(testing_kit::scenario_argument("VYRO_ERROR"))),
                           testing_kit::scenario_argument("VYRO_PROBLEM"));
}

// Lays out folders with chosen owners, which takes root, and judges them from root's side or
// another user's. Tests skip when that other user is not available. Both elevation variables start
// unset, so a run that is itself under sudo or pkexec does not change whose folders are accepted.
class checked_folder_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and the test body is then not run, so no test has to check
        // again for the other user.
        if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        m_pkexec.unset();
        m_sudo.unset();
    }

    // A folder below the scratch folder with its owner, group and exact mode.
    fs::path folder(const std::string& relative, uid_t owner, mode_t mode, gid_t group = ~gid_t(0)) const
    {
        // Only the last folder gets the owner and mode; parents made along the way stay root's
        // with the default mode. Callers that need a special parent lay it out in a call of its
        // own. Repeating a call for an existing folder just sets its owner and mode anew.
        const fs::path path = m_scratch / relative;
        fs::create_directories(path);
        // Without a group, the owner's number serves as the group's too. The default value, all
        // bits set, is what chown reads as "leave unchanged", so it can't be mistaken for a real
        // group. The chmod is needed because the umask trims the mode a folder is created with.
        if (::chown(path.c_str(), owner, group == ~gid_t(0) ? owner : group) != 0 || ::chmod(path.c_str(), mode) != 0)
            throw std::runtime_error("cannot lay out " + path.string());
        return path;
    }

    testing_kit::scratch_folder m_scratch{"vyro-checked"};
    testing_kit::scoped_environment m_pkexec{"PKEXEC_UID"};
    testing_kit::scoped_environment m_sudo{"SUDO_UID"};
};

// Runs a table of folder chains in order within one scratch folder. Each layout uses its own
// letter, and two cases have an empty layout because they open again what the case before them
// laid out, so their order matters.
TEST_F(checked_folder_test, a_folder_is_reached_only_through_folders_nobody_else_can_change)
{
    const uid_t other = testing_kit::other_uid;
    struct chain_case {
        const char* name;
        std::function<void()> lay_out;
        std::string path;  // below the scratch folder
        uid_t as_uid;      // who opens it
        // Null leaves PKEXEC_UID unset; a number in it names the user who raised root.
        const char* pkexec;
        std::errc error;  // {} when it opens
        std::string problem;
    };
    const std::string top = m_scratch.string();
    const std::vector<chain_case> cases = {
        {"root's folders below a sticky one",
         [&] {
             // The sticky bit lets only an entry's owner, the folder's owner or root rename or
             // remove that entry. Another user can add names to "shared" but cannot replace root's
             // "mine", so the chain holds.
             folder("a", 0, 0755);
             folder("a/shared", 0, 01777);
             folder("a/shared/mine", 0, 0755);
         },
         "a/shared/mine", 0, nullptr, std::errc(), ""},
        {"a folder others can write, without the sticky bit",
         [&] {
             // The last folder is root's own, yet anyone may rename "x" here and put another
             // folder at its name. The refusal has to name the parent, not the folder asked for.
             folder("b", 0, 0777);
             folder("b/x", 0, 0755);
         },
         "b/x", 0, nullptr, std::errc::operation_not_permitted,
         "'" + top + "/b' is not a trusted folder: a folder owned by uid 0 with mode 0777"},
        {"another user's folder on the way",
         [&] {
             // Mode 0755 shuts others out, but the owner can still swap "x", so the owner counts
             // as much as the mode.
             folder("c", other, 0755);
             folder("c/x", 0, 0755);
         },
         "c/x", 0, nullptr, std::errc::operation_not_permitted,
         "'" + top + "/c' is not a trusted folder: a folder owned by uid 65534 with mode 0755"},
        {"another user's folder in a sticky one",
         [&] {
             // The sticky parent passes and "theirs" is the folder refused for plain root. The
             // next two cases open this same chain as its owner, and as root with PKEXEC_UID
             // naming that owner, and both are accepted.
             folder("d", 0, 01777);
             folder("d/theirs", other, 0755);
             folder("d/theirs/x", other, 0755);
         },
         "d/theirs/x", 0, nullptr, std::errc::operation_not_permitted,
         "'" + top + "/d/theirs' is not a trusted folder: a folder owned by uid 65534 with mode 0755"},
        {"that folder for its own user", [] {}, "d/theirs/x", other, nullptr, std::errc(), ""},
        {"that folder for root raised by its user", [] {}, "d/theirs/x", 0, "65534", std::errc(), ""},
        {"a folder its group can write, the group not its owner's",
         [&] {
             // The group is given apart from the owner here: root owns the folder, but members of
             // another group can change what it holds.
             folder("e", 0, 0775, testing_kit::other_gid);
             folder("e/x", 0, 0755);
         },
         "e/x", 0, nullptr, std::errc::operation_not_permitted,
         "'" + top + "/e' is not a trusted folder: a folder owned by uid 0 with mode 0775"},
        {"a link in a folder only root can change",
         [&] {
             // "f" itself comes into being as a parent and so belongs to root with the default
             // mode. Nobody else can change the link in it, and so it may be followed.
             folder("f/real", 0, 0755);
             fs::create_directory_symlink("real", m_scratch / "f/link");
         },
         "f/link", 0, nullptr, std::errc(), ""},
        {"a link in a sticky folder",
         [&] {
             // The link is root's and the sticky bit protects it, yet it is refused: for links the
             // folder must be one that only root can change, a stricter rule than for real
             // folders.
             folder("g", 0, 01777);
             folder("g/real", 0, 0755);
             fs::create_directory_symlink("real", m_scratch / "g/link");
         },
         "g/link", 0, nullptr, std::errc::too_many_symbolic_link_levels,
         "'" + top + "/g/link' is a link in a folder that someone besides root can change"},
        {"a link in the user's own folder, for that user",
         [&] {
             // "h" is first made as root's parent folder and then given to the user. Even that
             // user, who may open their own folders, does not get through a link there, because
             // someone besides root can change the folder it lies in.
             folder("h/real", other, 0755);
             folder("h", other, 0755);
             fs::create_directory_symlink("real", m_scratch / "h/link");
         },
         "h/link", other, nullptr, std::errc::too_many_symbolic_link_levels, "is a link in a folder"},
        {"a missing folder", [&] { folder("i", 0, 0755); }, "i/missing", 0, nullptr,
         std::errc::no_such_file_or_directory, "'" + top + "/i/missing' does not exist"},
        {"a third user's private folder in a sticky one, named though it cannot be opened",
         [&] {
             // "x" is laid out first, and its parent is closed to 0700 afterwards. The user
             // opening the path can't enter "theirs", but the answer must still be the verdict
             // with owner and mode, not a bare permission error.
             folder("j", 0, 01777);
             folder("j/theirs/x", testing_kit::www_uid, 0755);
             folder("j/theirs", testing_kit::www_uid, 0700);
         },
         "j/theirs/x", other, nullptr, std::errc::operation_not_permitted,
         "'" + top + "/j/theirs' is not a trusted folder: a folder owned by uid 33 with mode 0700"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.lay_out();
        // Set or cleared for each case, so the user named by one case does not carry over to the
        // next.
        if (c.pkexec != nullptr)
            m_pkexec.set(c.pkexec);
        else
            m_pkexec.unset();
        const std::string path = top + "/" + c.path;
        if (c.as_uid == 0) {
            expect_checked_opening(path, c.error, c.problem);
        } else {
            // The other user's side runs as the disabled test above, under that uid and a group of
            // the same number. The case goes along as NAME=value strings, which the scenario reads
            // back by name.
            EXPECT_TRUE(testing_kit::run_scenario_as(
                c.as_uid, c.as_uid, "checked_folder_other_user.DISABLED_opens_as_expected",
                {"VYRO_PATH=" + path, "VYRO_ERROR=" + std::to_string(static_cast<int>(c.error)),
                 "VYRO_PROBLEM=" + c.problem}));
        }
    }
    // Refused folders stay as they were: nothing is renamed.
    EXPECT_TRUE(names_holding(m_scratch.path(), "untrusted").empty());
    // The refusals must also leave owner and mode alone: "c" is still the other user's, and "d"
    // still has its sticky bit. The mask 07777 drops the file type bits from the mode.
    EXPECT_EQ(other, lstat_of(m_scratch / "c").st_uid);
    EXPECT_EQ(01777u, lstat_of(m_scratch / "d").st_mode & 07777);
}

TEST_F(checked_folder_test, missing_folders_are_made_and_judged_like_the_others)
{
    std::error_code ec;
    std::string problem;
    // None of the three folders exists yet, and the mode given applies to all of them, not just to
    // the last.
    const directory made = directory::open_checked((m_scratch / "new/a/b").string(), 0755, ec, &problem);
    ASSERT_TRUE(made) << problem;
    for (const char* name : {"new", "new/a", "new/a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0u, lstat_of(m_scratch / name).st_uid);
        EXPECT_EQ(0755u, lstat_of(m_scratch / name).st_mode & 07777);
    }
    // Below a folder others can write, nothing is made.
    folder("open", 0, 0777);
    // The judgement of "open" has to come before anything is made in it. Were "x" made first and
    // the chain refused afterwards, the error would look the same, so the missing "x" is checked
    // as well.
    EXPECT_FALSE(directory::open_checked((m_scratch / "open/x/y").string(), 0755, ec, &problem));
    EXPECT_EQ(std::errc::operation_not_permitted, ec);
    EXPECT_FALSE(fs::exists(m_scratch / "open/x"));
}

// The name is taken in one step or not at all: what is returned is the
// folder this call made, with its owner and mode, and nothing of the call
// stays behind when the name was taken.
TEST_F(checked_folder_test, a_folder_made_at_once_is_the_callers_or_nothing)
{
    // Sticky and open to all, as a shared temporary folder is: others can take names in it, but
    // they can't move root's entries.
    const fs::path shared = folder("shared", 0, 01777);
    std::error_code ec;
    const directory parent = directory::open(shared.string(), ec);
    ASSERT_TRUE(parent) << ec.message();
    // Two names are taken beforehand. The other user's folder has mode 0777, and the link leads to
    // "/", a real folder, so a call that followed it would find something to open instead of
    // reporting the name as taken.
    folder("shared/theirs", testing_kit::other_uid, 0777);
    fs::create_symlink("/", shared / "link");
    struct make_case {
        const char* name;
        std::optional<vyro::kit::owner_ids> owner;
        unsigned mode;
        std::errc error;
        uid_t expected_owner;
    };
    // For a taken name the expected owner is that of the entry already there. It is 0 for "link"
    // because root made that link and lstat reads the link, not its target.
    const make_case cases[] = {
        {"fresh", vyro::kit::owner_ids{0, 0}, 0755, std::errc(), 0},
        {"fresh-for-user", vyro::kit::owner_ids{testing_kit::other_uid, testing_kit::other_gid}, 0700, std::errc(),
         testing_kit::other_uid},
        {"theirs", vyro::kit::owner_ids{0, 0}, 0755, std::errc::file_exists, testing_kit::other_uid},
        {"link", vyro::kit::owner_ids{0, 0}, 0755, std::errc::file_exists, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the fresh names this is 0, since nothing is there yet; the value is compared only
        // when the name was taken.
        const ino_t before = lstat_of(shared / c.name).st_ino;
        const directory made = parent.make_folder_at_once(c.name, c.mode, c.owner, ec);
        const struct stat after = lstat_of(shared / c.name);
        if (c.error == std::errc()) {
            ASSERT_TRUE(made) << ec.message();
            // The handle is examined with fstat and then matched by inode with the name, which
            // shows that the folder returned and the folder at the name are one and the same.
            struct stat st {};
            ASSERT_EQ(0, ::fstat(made.native_handle(), &st));
            EXPECT_EQ(after.st_ino, st.st_ino);
            EXPECT_EQ(c.expected_owner, st.st_uid);
            EXPECT_EQ(c.mode, st.st_mode & 07777);
            EXPECT_EQ((shared / c.name).string(), made.path());
        } else {
            EXPECT_FALSE(made);
            EXPECT_EQ(c.error, ec);
            // An unchanged inode shows that the entry was not removed and made anew, which an
            // equal owner alone would not show.
            EXPECT_EQ(before, after.st_ino);
            EXPECT_EQ(c.expected_owner, after.st_uid);
        }
    }
    // Looks for temporary names that a call would leave if it gave up halfway, both after success
    // and after file_exists.
    EXPECT_TRUE(names_holding(shared, ".new-").empty());
}

// The other user makes VYRO_NAME a folder open to all and removes it, again
// and again.
TEST(checked_folder_racer, DISABLED_makes_and_removes_the_name)
{
    const std::string name = testing_kit::scenario_argument("VYRO_NAME");
    // The results are ignored on purpose. While root holds the name, mkdir fails because it
    // exists, and chmod and rmdir fail because the sticky folder and the entry are root's. The
    // chmod makes the mode a full 0777, whatever the umask, so this folder can be told from root's
    // 0755.
    testing_kit::race_as_scenario([&] {
        ::mkdir(name.c_str(), 0777);
        ::chmod(name.c_str(), 0777);
        ::rmdir(name.c_str());
    });
}

// Another user makes and removes the name as fast as it can: every call
// either gives root its own folder or says the name is taken, never theirs,
// and leaves nothing behind.
TEST_F(checked_folder_test, a_user_racing_for_the_name_never_gets_their_folder_used)
{
    // The sticky bit keeps the racer from removing a folder root has just made; without it, the
    // removal at the end of a round could find the name gone.
    const fs::path shared = folder("shared", 0, 01777);
    const fs::path name = shared / "race";
    testing_kit::other_user_racer racer("checked_folder_racer.DISABLED_makes_and_removes_the_name",
                                        {"VYRO_NAME=" + name.string()});
    // Waiting for some rounds first makes sure the other user is really at work before the first
    // attempt.
    ASSERT_TRUE(racer.wait_for_rounds(20));
    std::error_code ec;
    const directory parent = directory::open(shared.string(), ec);
    ASSERT_TRUE(parent) << ec.message();
    int made = 0;
    for (int i = 0; i < 300; ++i) {
        const directory folder = parent.make_folder_at_once("race", 0755, vyro::kit::owner_ids{0, 0}, ec);
        if (!folder) {
            // Losing the name is a fair outcome, but it must be reported as file_exists; another
            // error would mean the race showed through halfway.
            EXPECT_EQ(std::errc::file_exists, ec) << ec.message();
            continue;
        }
        ++made;
        struct stat st {};
        // Owner and mode are read from the handle, not the name, since the handle is what a caller
        // would go on to use. The other user's folder would show their uid and mode 0777.
        ASSERT_EQ(0, ::fstat(folder.native_handle(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0755u, st.st_mode & 07777);
        // Frees the name for the next round. Without this, all later rounds would end in
        // file_exists and test nothing new.
        EXPECT_TRUE(parent.remove("race", ec)) << ec.message();
    }
    // The racer stops before the folder is walked, so that entries do not vanish under the
    // iterator.
    racer.stop();
    // If every round had lost the name, the checks on owner and mode would not have run at all, so
    // at least one success is required.
    EXPECT_GT(made, 0);
    EXPECT_TRUE(names_holding(shared, ".new-").empty());
}

// Root raised by a user hands what it makes in that user's folder to them,
// whichever operation makes it; in its own folder everything stays root's.
TEST_F(checked_folder_test, what_root_makes_in_the_invoking_users_folder_is_theirs)
{
    m_pkexec.set(std::to_string(testing_kit::other_uid));
    // The operations return different types, so each is wrapped to take a folder and a name and
    // say whether it succeeded. The name of a case is also the name it makes, which keeps the five
    // from meeting.
    struct make_case {
        const char* name;
        std::function<bool(const directory&, const std::string&)> make;
    };
    const make_case operations[] = {
        {"file",
         [](const directory& d, const std::string& n) {
             std::error_code ec;
             return static_cast<bool>(d.create_file(n, 0644, ec));
         }},
        {"folder",
         [](const directory& d, const std::string& n) {
             std::error_code ec;
             return static_cast<bool>(d.create_folder(n, 0755, ec));
         }},
        {"trusted folder",
         [](const directory& d, const std::string& n) {
             std::error_code ec;
             return static_cast<bool>(d.open_trusted_folder(n, 0700, ec));
         }},
        {"link",
         [](const directory& d, const std::string& n) {
             std::error_code ec;
             return d.create_link(n, "elsewhere", ec);
         }},
        {"replaced file",
         [](const directory& d, const std::string& n) {
             std::error_code ec;
             vyro::kit::atomic_file file;
             return file.open(d, n, 0600, ec) && file.write("x", 1, ec) && file.commit(ec);
         }},
    };
    struct owner_case {
        const char* folder;
        uid_t owner;
        uid_t expected;
    };
    // The variable stays set for both folders, so the only difference is who owns the folder
    // written to. In "users" the new entry goes to uid 65534; in "roots" it stays with 0.
    const owner_case owners[] = {{"users", testing_kit::other_uid, testing_kit::other_uid}, {"roots", 0, 0}};
    for (const auto& where : owners) {
        const fs::path base = folder(where.folder, where.owner, 0755);
        std::error_code ec;
        const directory dir = directory::open(base.string(), ec);
        ASSERT_TRUE(dir) << ec.message();
        for (const auto& op : operations) {
            SCOPED_TRACE(std::string(where.folder) + ": " + op.name);
            ASSERT_TRUE(op.make(dir, op.name));
            // lstat is needed for the link, whose target "elsewhere" does not exist. The replaced
            // file is examined after its commit, so the owner checked is the one that ends up at
            // the final name.
            const struct stat st = lstat_of(base / op.name);
            EXPECT_EQ(where.expected, st.st_uid);
            // PKEXEC_UID carries a uid and no group, so the group is checked separately: handing
            // over the owner alone would leave the entry in root's group.
            EXPECT_EQ(where.expected == 0 ? 0u : testing_kit::other_gid, st.st_gid);
        }
    }
}

// Reads the machine's real accounts, so it relies on root's home being /root and on the other
// user's entry having the usual group and the home /nonexistent.
TEST(account_database, the_password_database_gives_home_and_group)
{
    const auto& accounts = vyro::kit::system_accounts();
    std::optional<vyro::kit::account_record> root;
    ASSERT_EQ(0, accounts.find_account(0, root));
    ASSERT_TRUE(root);
    EXPECT_EQ(0u, root->gid);
    EXPECT_EQ("/root", root->home);
    std::optional<vyro::kit::account_record> nobody;
    ASSERT_EQ(0, accounts.find_account(testing_kit::other_uid, nobody));
    ASSERT_TRUE(nobody);
    EXPECT_EQ(testing_kit::other_gid, nobody->gid);
    EXPECT_EQ("/nonexistent", nobody->home);
    std::optional<vyro::kit::account_record> unknown;
    // An unknown uid is not an error: the call returns 0 and leaves the record empty. Callers must
    // check both, the return value for a failed lookup and the record for a user who does not
    // exist.
    EXPECT_EQ(0, accounts.find_account(testing_kit::third_uid(), unknown));
    EXPECT_FALSE(unknown);
}

// ---- a checked program started by its own path ---------------------------
// It finds what lies beside it and starts in the folder given; a path that
// another user could change between the check and the start is refused,
// also while that user swaps a folder on it in a loop.

TEST_F(checked_folder_test, the_program_knows_its_path_and_starts_in_the_folder_given)
{
    const fs::path depot = folder("depots/7/app", 0, 0755);
    const fs::path program = program_in(record_of_program(m_scratch), depot);
    const unique_fd file = open_file(program);
    ASSERT_TRUE(file);
    std::error_code ec;
    const directory working = directory::open(depot.string(), ec);
    ASSERT_TRUE(working);

    child_process original(program.string());
    std::string problem;
    // This only prepares the program; nothing runs until run_and_wait. The descriptor says which
    // file was checked, and the path held by the program must lead to that same file.
    ASSERT_TRUE(vyro::kit::start_by_checked_path(original, file.get(), working, ec, &problem)) << problem;
    // The program is to run by its path and not through the descriptor, as otherwise "$0" would
    // not lead to the files beside it.
    EXPECT_FALSE(original.runs_passed_file());
    // A copy outlives the original and still holds what it needs.
    auto copy = std::make_unique<child_process>(original);
    // Assigning over the original drops what it held, so the run below depends on the copy alone.
    original = child_process(std::string("/nonexistent"));
    const auto result = copy->run_and_wait();
    ASSERT_TRUE(result.started) << result.start_error;
    EXPECT_EQ(0, result.exit_code) << result.error_output;
    // The four parts come in the script's order: its path "<depot>/install", the working folder
    // "<depot>", then the payload and the helper's line. The first shows how it was started, the
    // last two that it found its neighbours.
    EXPECT_EQ(program.string() + "\n" + depot.string() + "\ngenuine payload\ngenuine helper\n",
              testing_kit::read_file(record_of_program(m_scratch)));
}

TEST_F(checked_folder_test, a_path_that_someone_else_could_change_is_refused)
{
    const std::string top = m_scratch.string();
    const uid_t other = testing_kit::other_uid;
    // A file checked by the cases whose path names another one, or nothing.
    const fs::path elsewhere = program_in(record_of_program(m_scratch), folder("checked", 0, 0755));
    // A case gives the path and the checked file separately, so that the two can disagree. The
    // layout runs inside the loop, just before the case is tried.
    struct path_case {
        std::string name;
        // The program's path, and the file the caller checked.
        std::function<std::pair<fs::path, fs::path>()> lay_out;
        std::errc error;  // {} when it may start
        std::string problem;
    };
    const auto same = [](const fs::path& program) { return std::pair{program, program}; };
    // The expected texts are compared from the start of the problem, so they may stop early but
    // must begin with the path at fault.
    const std::vector<path_case> cases = {
        {"root's folders below a sticky one",
         [&] {
             folder("a", 0, 01777);
             return same(program_in(record_of_program(m_scratch), folder("a/app", 0, 0755)));
         },
         std::errc(), ""},
        {"a folder on the way others can write",
         [&] {
             folder("b", 0, 0777);
             return same(program_in(record_of_program(m_scratch), folder("b/app", 0, 0755)));
         },
         std::errc::operation_not_permitted,
         "'" + top + "/b' is not a trusted folder: a folder owned by uid 0 with mode 0777, writable by every user"},
        {"another user's folder on the way",
         [&] {
             folder("c", other, 0755);
             return same(program_in(record_of_program(m_scratch), folder("c/app", 0, 0755)));
         },
         std::errc::operation_not_permitted,
         "'" + top + "/c' is not a trusted folder: a folder owned by uid 65534 with mode 0755"},
        {"another user's folder in a sticky one",
         [&] {
             folder("d", 0, 01777);
             return same(program_in(record_of_program(m_scratch), folder("d/app", other, 0755)));
         },
         std::errc::operation_not_permitted,
         "'" + top + "/d/app' is not a trusted folder: a folder owned by uid 65534"},
        {"the program's name a link to the file checked",
         [&] {
             // The link leads to the very file that was checked, so comparing files would find
             // them equal. The refusal must come from the name being a link, which could be
             // pointed elsewhere before the start.
             const fs::path program = program_in(record_of_program(m_scratch), folder("e", 0, 0755));
             fs::rename(program, m_scratch / "e/real");
             fs::create_symlink("real", program);
             return std::pair{program, m_scratch / "e/real"};
         },
         std::errc::too_many_symbolic_link_levels, "'" + top + "/e/install' is a link"},
        {"another file at the path than the one checked",
         [&] {
             // Both programs come from the same helper with the same record, so their contents are
             // equal. The refusal shows that the identity of the file counts, not what it holds.
             return std::pair{program_in(record_of_program(m_scratch), folder("f", 0, 0755)), elsewhere};
         },
         std::errc::operation_not_permitted, "'" + top + "/f/install' is not the file that was checked: a file"},
        {"nothing at the path",
         [&] {
             // The checked file has to open for the case to reach the call, so an existing one
             // stands in while the path leads to nothing.
             return std::pair{folder("g", 0, 0755) / "install", elsewhere};
         },
         std::errc::no_such_file_or_directory, "'" + top + "/g/install' does not exist"},
        {"a relative path",
         [&] {
             return std::pair{fs::path("bin/install"), elsewhere};
         },
         std::errc::invalid_argument, "'bin/install' does not name a program by an absolute path"},
        {"a path that names a folder",
         [&] {
             // The slash at the end leaves no program name after the folder, so this fails as an
             // invalid argument although the folder exists.
             return std::pair{fs::path(folder("h", 0, 0755).string() + "/"), elsewhere};
         },
         std::errc::invalid_argument, "'" + top + "/h/' does not name a program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [path, checked] = c.lay_out();
        const unique_fd file = open_file(checked);
        ASSERT_TRUE(file);
        std::error_code ec;
        const directory working = directory::open(top, ec);
        child_process program(path.string());
        // An argument set beforehand shows below whether a refusal touches what the caller had
        // prepared.
        program.add_argument("--quiet");
        std::string problem;
        const bool started = vyro::kit::start_by_checked_path(program, file.get(), working, ec, &problem);
        if (c.error == std::errc()) {
            EXPECT_TRUE(started) << problem;
            // Success leaves the working folder attached to the program. The program is not run
            // here, as only the decision is tested.
            EXPECT_TRUE(program.working_folder());
            continue;
        }
        EXPECT_FALSE(started);
        EXPECT_EQ(std::make_error_code(c.error), ec) << ec.message();
        EXPECT_EQ(0u, problem.find(c.problem)) << problem;
        // A refusal must leave the program as it was: no working folder added and the arguments
        // unchanged, so nothing half prepared remains.
        EXPECT_FALSE(program.working_folder());
        EXPECT_EQ(std::vector<std::string>{"--quiet"}, program.arguments());
    }
}

// The other user puts their folder VYRO_THEIRS at the name VYRO_GENUINE,
// the genuine one at VYRO_ASIDE, and both back, again and again.
TEST(checked_folder_racer, DISABLED_swaps_a_folder_in)
{
    const std::string genuine = testing_kit::scenario_argument("VYRO_GENUINE");
    const std::string aside = testing_kit::scenario_argument("VYRO_ASIDE");
    const std::string theirs = testing_kit::scenario_argument("VYRO_THEIRS");
    // The four renames bring all names back to where they began, so each round starts from the
    // same state. Moving a folder to another parent needs write access to that folder as well,
    // which the user has for their own.
    testing_kit::race_as_scenario([&] {
        ::rename(genuine.c_str(), aside.c_str());
        ::rename(theirs.c_str(), genuine.c_str());
        ::rename(genuine.c_str(), theirs.c_str());
        ::rename(aside.c_str(), genuine.c_str());
    });
}

// The caller checked the program through a folder it holds open; meanwhile
// the folder's name lies in a folder every user can write, where another
// user swaps it for a folder of their own in a loop. The path is refused
// every time, and the user's program never runs.
TEST_F(checked_folder_test, a_user_swapping_a_folder_on_the_path_in_a_loop_never_gets_his_program_run)
{
    // Without the sticky bit the other user may rename root's "app" here, which the swap depends
    // on.
    const fs::path swap = folder("swap", 0, 0777);
    const fs::path genuine = program_in(record_of_program(m_scratch), folder("swap/app", 0, 0755));
    std::error_code ec;
    // Folder and file are opened before the racer starts, while the names still lead to the
    // genuine ones. The handles keep pointing there whatever happens to the names.
    const directory working = directory::open((swap / "app").string(), ec);
    ASSERT_TRUE(working);
    const unique_fd file = open_file(genuine);
    ASSERT_TRUE(file);

    const fs::path marker = m_scratch / "users-program-ran";
    const fs::path theirs = m_scratch.shared("theirs");
    // The user's program has the same name as the genuine one, so the same path reaches it while
    // the folders are swapped. Its only effect is the marker, whose presence would show that it
    // ran.
    testing_kit::write_file(theirs / "app/install", "#!/bin/sh\ntouch '" + marker.string() + "'\n", 0755);
    fs::permissions(theirs / "app", fs::perms(0777));
    ASSERT_EQ(0, ::chown((theirs / "app").c_str(), testing_kit::other_uid, testing_kit::other_gid));
    ASSERT_EQ(0, ::chown((theirs / "app/install").c_str(), testing_kit::other_uid, testing_kit::other_gid));
    const std::string app = (swap / "app").string();
    const std::string aside = (swap / "app.genuine").string();
    const std::string their_app = (theirs / "app").string();
    testing_kit::other_user_racer racer("checked_folder_racer.DISABLED_swaps_a_folder_in",
                                        {"VYRO_GENUINE=" + app, "VYRO_ASIDE=" + aside, "VYRO_THEIRS=" + their_app});
    ASSERT_TRUE(racer.wait_for_rounds(10));
    for (int round = 0; round < 200; ++round) {
        child_process program(genuine.string());
        std::string problem;
        // An accepted path is already a failure, but the program is run all the same, so that the
        // marker can tell whether the user's own one was reached.
        if (vyro::kit::start_by_checked_path(program, file.get(), working, ec, &problem)) {
            ADD_FAILURE() << "round " << round << ": the path was taken";
            program.run_and_wait();
        } else {
            // The problem must name "swap", the folder that makes the path changeable, in every
            // round. It does not depend on which folder happens to be at "app" or whether one is
            // there at that moment.
            EXPECT_EQ(0u, problem.find("'" + swap.string() + "' is not a trusted folder")) << problem;
        }
    }
    racer.stop();
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
