// Where quarvo_installer keeps its storage on machines laid out as real ones
// (and on one with no "Users" at all): every account gets a folder that
// nobody else may write, a user's own folder stays theirs, and root works
// in its own folder wherever the shared one is out of its reach. Runs as
// root, as uid 65534 ("nobody", primary group 65534 shared with other
// system accounts) and as uid 33 (www-data, a group of its own).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "multi_user_fixture.hpp"
#include "vyro/testing/acl.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/machine.hpp"

namespace vyro::osx::testing {
namespace {

using vyro::testing::acl_grant;
using vyro::testing::acl_who;

class storage_places : public multi_user {
protected:
    void SetUp() override
    {
        multi_user::SetUp();
        if (IsSkipped())
            return;
        publish_recording_build(7);
    }

    // The elevation variables root's runs get; an empty text leaves one
    // unset.
    void set_elevation(const std::string& pkexec_uid, const std::string& sudo_uid)
    {
        for (const auto& [name, value] : {std::pair{"PKEXEC_UID", pkexec_uid}, std::pair{"SUDO_UID", sudo_uid}}) {
            if (value.empty())
                m_case->environment.erase(name);
            else
                m_case->environment[name] = value;
        }
    }

    // Starts a silent run (`argv` whole when given) and stops it once its
    // "Storage folder" line named `folder`; what it wrote until then.
    std::string start_until_storage_line(const fs::path& folder, const std::vector<std::string>& argv = {})
    {
        m_case->start(argv.empty() ? silent() : std::vector<std::string>{}, argv);
        const std::string line = "Storage folder '" + folder.string() + "': ";
        const auto said = [&] {
            const std::string output = m_case->error_output();
            const auto at = output.find(line);
            return at != std::string::npos && output.find('\n', at) != std::string::npos;
        };
        EXPECT_TRUE(vyro::testing::eventually([&] { return said() || m_case->program().exited(); },
                                              std::chrono::milliseconds(run_deadline)));
        m_case->program().stop();
        const std::string output = m_case->error_output();
        EXPECT_TRUE(said()) << output;
        return output;
    }

    // A silent run by user `uid` with the umask `mask`.
    run_outcome run_with_umask(uid_t uid, const std::string& mask)
    {
        const runner who{uid};
        return m_case->run({}, {"/bin/sh", "-c",
                                "umask " + mask + " && exec /usr/bin/setpriv --reuid=" + std::to_string(uid) +
                                    " --regid=" + std::to_string(who.gid()) + " --clear-groups \"$0\" --silent",
                                QUARVO_INSTALLER_PATH});
    }

    void expect_refused(const run_outcome& outcome, const std::string& naming)
    {
        EXPECT_EQ(1, outcome.status) << outcome.error_output;
        EXPECT_EQ(0u, outcome.last_line.find("Installation failed: error 908: ")) << outcome.error_output;
        EXPECT_NE(std::string::npos, outcome.last_line.find(naming)) << outcome.last_line;
        EXPECT_TRUE(runs().empty());
    }

    // The run's "Storage folder" line names `folder`, with `why` in its
    // reason.
    static void expect_storage_line(const run_outcome& outcome, const fs::path& folder, const std::string& why = {})
    {
        const std::string line = "Storage folder '" + folder.string() + "': ";
        const auto at = outcome.error_output.find(line);
        ASSERT_NE(std::string::npos, at) << outcome.error_output;
        const std::string rest = outcome.error_output.substr(at, outcome.error_output.find('\n', at) - at);
        EXPECT_NE(std::string::npos, rest.find(why)) << rest;
    }

    // The machine afresh: no storage folder, no record of a run, the homes
    // as make_home leaves them.
    void lay_out_afresh()
    {
        for (const char* folder : {"Users", "Library", "nonexistent", "var/www"})
            fs::remove_all(root() / folder);
        vyro::testing::lay_out_machine(root());
        vyro::testing::make_home(root(), user_a);
        vyro::testing::make_home(root(), user_b);
        for (fs::directory_iterator it(records()), end; it != end; ++it)
            fs::remove(it->path());
    }
};

// Homes that another account may write, whoever asks: the run ends with 908
// naming who may write, and nothing of the build runs. A home of a
// user-private group, group-writable under umask 002, is the user's alone.
TEST_F(storage_places, a_home_others_may_write_is_refused_naming_who_may)
{
    struct refused_case {
        std::string name;
        uid_t user;
        std::function<void()> open_home;
        std::function<run_outcome()> run;
        std::string naming;
    };
    const fs::path home_a = root() / vyro::testing::home_of(user_a).substr(1);
    const fs::path home_b = root() / vyro::testing::home_of(user_b).substr(1);
    const std::vector<refused_case> cases = {
        {"an ACL on the home, root raised by its owner", user_b,
         [&] {
             vyro::testing::grant_by_acl(home_b, {{acl_who::user, user_a, 7}});
         },
         [&] {
             return run_as({0, user_b});
         },
         "'" + home_b.string() +
             "' is not a trusted folder: a folder owned by uid 33 with mode 0775, writable by ACL "
             "entry 'user:65534:rwx'"},
        {"an ACL entry for a shared group on the home", user_b,
         [&] {
             vyro::testing::grant_by_acl(home_b, {{acl_who::group, group_a, 7}});
         },
         [&] { return run_as({user_b}); }, "writable by ACL entry 'group:65534:rwx' for group 65534"},
        {"a home 0775 of a primary group other accounts share", user_a, [&] { ::chmod(home_a.c_str(), 0775); },
         [&] { return run_as({user_a}); },
         "'" + home_a.string() +
             "' is not a trusted folder: a folder owned by uid 65534 with mode 0775, writable by "
             "group 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_afresh();
        // The shared folder is the other user's: the run needs its own.
        storage_of(shared(), c.user == user_a ? user_b : user_a, c.user == user_a ? group_b : group_a, 0755);
        c.open_home();
        expect_refused(c.run(), c.naming);
        EXPECT_FALSE(fs::exists(own(c.user)));
    }

    SCOPED_TRACE("a home 0775 of a user-private group, umask 002");
    lay_out_afresh();
    storage_of(shared(), user_a, group_a, 0755);
    storage_of(own(user_b), user_b, group_b, 0700);
    ::chmod(home_b.c_str(), 0775);
    const auto outcome = run_with_umask(user_b, "002");
    expect_completed(outcome);
    expect_storage_line(outcome, own(user_b), "made by an earlier run");
    EXPECT_EQ(std::vector<std::string>{"33 7"}, runs());
    EXPECT_TRUE(fs::exists(own(user_b) / "depots/7/app/install"));
}

// Root working for itself keeps to its own folder wherever the shared one is
// out of its reach or the elevation names nobody it can believe; it never
// gives up, and never works in a user's folder.
TEST_F(storage_places, root_installs_in_its_own_folder_where_the_shared_one_is_out_of_reach)
{
    struct root_case {
        std::string name;
        std::function<void()> arrange;
        std::string pkexec_uid;
        std::string sudo_uid;
        std::string why;
    };
    const uid_t no_account = vyro::testing::unused_id(4242);
    const std::vector<root_case> cases = {
        {"an ACL on Users/Shared",
         [&] {
             vyro::testing::set_owner_and_mode(root() / "Users/Shared", 0, 0, 0755);
             vyro::testing::grant_by_acl(root() / "Users/Shared", {{acl_who::user, user_a, 7}});
         },
         "", "", "writable by ACL entry 'user:65534:rwx'"},
        {"Users/Shared another user's",
         [&] { vyro::testing::set_owner_and_mode(root() / "Users/Shared", user_b, group_b, 0755); }, "", "",
         "a folder owned by uid 33"},
        {"Users another user's", [&] { vyro::testing::set_owner_and_mode(root() / "Users", user_b, group_b, 0755); },
         "", "", "a folder owned by uid 33"},
        {"no Users at all", [&] { fs::remove_all(root() / "Users"); }, "", "", "Users' does not exist"},
        {"both elevation variables", [] {}, std::to_string(user_b), std::to_string(user_a),
         "PKEXEC_UID (33) and SUDO_UID (65534) are both set"},
        {"an elevation naming a uid without an account", [] {}, std::to_string(no_account), "",
         "PKEXEC_UID names uid " + std::to_string(no_account) + ", which has no account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_afresh();
        // The user the variables name has a folder of their own, with the
        // channel: root must not take it.
        storage_of(own(user_b), user_b, group_b, 0700);
        c.arrange();
        // The first run makes root's own folder, which holds no channel yet:
        // it is stopped once it said where it works and why.
        set_elevation(c.pkexec_uid, c.sudo_uid);
        const std::string first = start_until_storage_line(roots());
        EXPECT_NE(std::string::npos, first.find(c.why)) << first;
        ASSERT_TRUE(fs::is_directory(roots()));
        // Then it installs there, the folder kept.
        installer_case::channel_in(roots(), m_case->service().url());
        const auto outcome = m_case->run(silent());
        set_elevation("", "");
        expect_completed(outcome);
        expect_storage_line(outcome, roots(), "made by an earlier run");
        EXPECT_EQ(std::vector<std::string>{"0 7"}, runs());
        EXPECT_TRUE(fs::exists(roots() / "depots/7/app/install"));
        EXPECT_FALSE(fs::exists(own(user_b) / "depots"));
        EXPECT_FALSE(fs::exists(shared()));
        expect_all_owned_by(roots(), 0);
    }
}

// Root passes over a shared folder it cannot trust (Users/Shared 0777) that
// holds the channel file: its own folder has none, so the built-in channel
// is used and fails; the last line names the refused folder, why, and the
// folder in use. Once Users/Shared is mended the own folder is kept, and
// the last line says how to go back; removing the own folder goes back.
TEST_F(storage_places, a_failure_says_when_the_channel_file_of_a_refused_shared_folder_was_not_read)
{
    lay_out_afresh();
    storage_of(shared(), 0, 0, 0755);
    vyro::testing::set_owner_and_mode(root() / "Users/Shared", 0, 0, 0777);
    const std::string users_shared = (root() / "Users/Shared").string();

    auto outcome = run_as({0});
    EXPECT_EQ(1, outcome.status) << outcome.error_output;
    EXPECT_EQ(0u, outcome.last_line.find("Installation failed: error ")) << outcome.last_line;
    const std::string refused = "(the channel file in '" + shared().string() +
                                "' was not read: that folder is not used ('" + users_shared +
                                "' is not a trusted folder: a folder owned by uid 0 with mode 0777, writable by every "
                                "user (mode 0777)); this run works in root's own folder '" +
                                roots().string() + "', which has no channel file)";
    EXPECT_NE(std::string::npos, outcome.last_line.find(refused)) << outcome.last_line;
    EXPECT_EQ(refused.back(), outcome.last_line.back()) << outcome.last_line;
    EXPECT_TRUE(runs().empty());

    SCOPED_TRACE("Users/Shared mended: the own folder is kept");
    vyro::testing::set_owner_and_mode(root() / "Users/Shared", 0, 0, 01777);
    outcome = run_as({0});
    EXPECT_EQ(1, outcome.status) << outcome.error_output;
    EXPECT_NE(std::string::npos,
              outcome.last_line.find("(the channel file in '" + shared().string() +
                                     "' was not read: this run works in root's own folder '" + roots().string() +
                                     "', made by an earlier run, which has no channel file (remove that folder, or "
                                     "put a channel file there, to use it))"))
        << outcome.last_line;

    SCOPED_TRACE("the own folder removed");
    fs::remove_all(roots());
    outcome = run_as({0});
    expect_completed(outcome);
    expect_storage_line(outcome, shared(), "the shared folder");
    EXPECT_EQ(std::vector<std::string>{"0 7"}, runs());
    EXPECT_FALSE(fs::exists(roots()));
}

// The maker of the shared folder removes it: a user and root who moved to
// folders of their own keep them, with their channels, and the free shared
// name is not taken.
TEST_F(storage_places, an_own_folder_stays_in_use_when_the_shared_one_goes)
{
    storage_of(shared(), user_a, group_a, 0755);
    storage_of(own(user_b), user_b, group_b, 0700);
    storage_of(roots(), 0, 0, 0755);
    fs::remove_all(shared());
    for (const auto& [who, folder] : {std::pair{runner{user_b}, own(user_b)}, std::pair{runner{0}, roots()}}) {
        SCOPED_TRACE(who.name());
        const auto outcome = run_as(who);
        expect_completed(outcome);
        expect_storage_line(outcome, folder, "made by an earlier run");
        EXPECT_TRUE(fs::exists(folder / "depots/7/app/install"));
        EXPECT_FALSE(fs::exists(shared()));
    }
    EXPECT_EQ((std::vector<std::string>{"33 7", "0 7"}), runs());
}

// A plain Linux machine has no "Users": a user works in their own folder,
// made below their home, and nobody makes "Users".
TEST_F(storage_places, a_machine_without_users_gives_each_account_its_own_folder)
{
    fs::remove_all(root() / "Users");
    storage_of(own(user_b), user_b, group_b, 0700);
    const auto outcome = run_as({user_b});
    expect_completed(outcome);
    EXPECT_TRUE(fs::exists(own(user_b) / "depots/7/app/install"));
    EXPECT_FALSE(fs::exists(root() / "Users"));

    // A first run of uid 33 there makes the folder itself (and, with no
    // channel yet, would go to the built-in channel: only the choice is
    // judged).
    fs::remove_all(own(user_b).parent_path().parent_path().parent_path());
    const std::string output =
        start_until_storage_line(own(user_b), {"/usr/bin/setpriv", "--reuid=33", "--regid=33", "--clear-groups",
                                               QUARVO_INSTALLER_PATH, "--silent"});
    EXPECT_NE(std::string::npos,
              output.find("uid 33's own folder, since '" + (root() / "Users").string() + "' does not exist"))
        << output;
    struct stat st {};
    ASSERT_EQ(0, ::lstat(own(user_b).c_str(), &st));
    EXPECT_EQ(user_b, st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

// An account without a usable home (nobody's "/nonexistent" missing) installs
// after another user made the shared folder, in a folder named by its uid
// beside it; only a squat of that exact name keeps it out, and the error
// names the squatter.
TEST_F(storage_places, an_account_without_a_home_gets_a_folder_named_by_its_uid)
{
    fs::remove_all(root() / "nonexistent");
    storage_of(shared(), user_b, group_b, 0755);
    const fs::path by_uid = root() / "Users/Shared/QUARVO-65534";
    storage_of(by_uid, user_a, group_a, 0700);
    const auto outcome = run_as({user_a});
    expect_completed(outcome);
    expect_storage_line(outcome, by_uid, "no usable home");
    EXPECT_EQ(std::vector<std::string>{"65534 7"}, runs());
    EXPECT_TRUE(fs::exists(by_uid / "depots/7/app/install"));
    expect_all_owned_by(shared(), user_b);

    SCOPED_TRACE("the name squatted by uid 33");
    fs::remove_all(by_uid);
    for (fs::directory_iterator it(records()), end; it != end; ++it)
        fs::remove(it->path());
    storage_of(by_uid, user_b, group_b, 0755);
    expect_refused(run_as({user_a}), "'" + by_uid.string() + "' is not a trusted folder: a folder owned by uid 33");
}

// A plain Debian machine: no "Users", and "var/tmp" root's with mode 1777.
// An account without a usable home (nobody's "/nonexistent" missing,
// www-data's "/var/www" root's) gets "var/tmp/QUARVO-<uid>", whether it runs
// the installer itself or root runs it for the account: the first run makes
// the folder, the account's with mode 0700, and the next installs there.
TEST_F(storage_places, a_plain_machine_gives_an_account_without_a_usable_home_a_folder_in_var_tmp)
{
    struct plain_case {
        std::string name;
        uid_t user;
        runner who;
        std::string why;
    };
    const std::vector<plain_case> cases = {
        {"no home, its own run", user_a, runner{user_a}, "'" + (root() / "nonexistent").string() + "' does not exist"},
        {"no home, root for it", user_a, runner{0, user_a},
         "'" + (root() / "nonexistent").string() + "' does not exist"},
        {"a home of root's, its own run", user_b, runner{user_b},
         "its home '" + (root() / "var/www").string() + "' is uid 0's"},
        {"a home of root's, root for it", user_b, runner{0, user_b},
         "its home '" + (root() / "var/www").string() + "' is uid 0's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_afresh();
        fs::remove_all(root() / "Users");
        fs::remove_all(root() / "nonexistent");
        vyro::testing::set_owner_and_mode(root() / "var/www", 0, 0, 0755);
        fs::remove_all(root() / "var/tmp");
        fs::create_directories(root() / "var/tmp");
        vyro::testing::set_owner_and_mode(root() / "var/tmp", 0, 0, 01777);
        const fs::path folder = root() / ("var/tmp/QUARVO-" + std::to_string(c.user));
        const runner user{c.user};

        if (c.who.raised_by)
            m_case->environment["PKEXEC_UID"] = std::to_string(*c.who.raised_by);
        else
            m_case->environment.erase("PKEXEC_UID");
        const std::string first = start_until_storage_line(
            folder, c.who.uid == 0 ? std::vector<std::string>{}
                                   : std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(c.user),
                                                              "--regid=" + std::to_string(user.gid()), "--clear-groups",
                                                              QUARVO_INSTALLER_PATH, "--silent"});
        EXPECT_NE(std::string::npos, first.find("uid " + std::to_string(c.user) + "'s own folder (no usable home: "))
            << first;
        EXPECT_NE(std::string::npos, first.find(c.why)) << first;
        struct stat st {};
        ASSERT_EQ(0, ::lstat(folder.c_str(), &st));
        EXPECT_EQ(c.user, st.st_uid);
        EXPECT_EQ(0700u, st.st_mode & 07777);

        installer_case::channel_in(folder, m_case->service().url());
        vyro::testing::set_owner_and_mode(folder / "pipeline.json", c.user, user.gid(), 0644);
        const auto outcome = run_as(c.who);
        expect_completed(outcome);
        expect_storage_line(outcome, folder, "made by an earlier run");
        EXPECT_EQ(std::vector<std::string>{std::to_string(c.who.uid) + " 7"}, runs());
        EXPECT_TRUE(fs::exists(folder / "depots/7/app/install"));
        expect_all_owned_by(folder, c.user);
        EXPECT_FALSE(fs::exists(root() / "Users"));
        EXPECT_FALSE(fs::exists(root() / "nonexistent"));
        ASSERT_EQ(0, ::lstat((root() / "var/tmp").c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(01777u, st.st_mode & 07777);
    }
}

// The channel file says nothing of the channel (empty, "{}", a null
// channel): the built-in channel is used, with a warning naming the file.
// No channel file at all: one line says the built-in channel is used.
TEST_F(storage_places, a_channel_file_without_a_channel_leaves_the_built_in_one)
{
    const fs::path file = roots() / "pipeline.json";
    struct channel_case {
        std::string name;
        const char* content;  // nullptr: no file
        std::string line;
    };
    const std::vector<channel_case> cases = {
        {"empty", "", "The channel file '" + file.string() + "' is empty: the built-in channel is used"},
        {"{}", "{}",
         "The channel file '" + file.string() +
             "' names no channel (\"currentChannel\"): the built-in channel is used"},
        {"a null channel", R"({"currentChannel": null})",
         "The channel file '" + file.string() +
             "' names no channel (\"currentChannel\"): the built-in channel is used"},
        {"no file", nullptr, "No channel file '" + file.string() + "': the built-in channel is used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_afresh();
        storage_of(shared(), user_a, group_a, 0755);
        fs::create_directories(roots());
        if (c.content != nullptr)
            vyro::testing::write_file(file, c.content, 0644);
        m_case->start(silent());
        // The built-in channel's hosts are asked next: the run is stopped there.
        const auto asked = [&] { return m_case->error_output().find("https://quarvo-pipeline.") != std::string::npos; };
        EXPECT_TRUE(vyro::testing::eventually([&] { return asked() || m_case->program().exited(); },
                                              std::chrono::milliseconds(run_deadline)));
        m_case->program().stop();
        const std::string output = m_case->error_output();
        EXPECT_TRUE(asked()) << output;
        EXPECT_NE(std::string::npos, output.find(c.line)) << output;
        EXPECT_EQ(std::string::npos, output.find("error 805")) << output;
    }
}

// An account without a usable home on a machine whose "Users/Shared" every
// user may write (mode 0777): the run does not stop there, it installs from
// the account's folder in the machine's sticky "var/tmp", and its last line
// says why, whether the account runs the installer itself or root runs it
// for the account.
TEST_F(storage_places, an_account_without_a_home_beside_a_users_shared_of_0777_installs_from_var_tmp)
{
    fs::remove_all(root() / "nonexistent");
    vyro::testing::set_owner_and_mode(root() / "Users/Shared", 0, 0, 0777);
    fs::create_directories(root() / "var/tmp");
    vyro::testing::set_owner_and_mode(root() / "var", 0, 0, 0755);
    vyro::testing::set_owner_and_mode(root() / "var/tmp", 0, 0, 01777);
    const std::string uid = std::to_string(user_a);
    const fs::path folder = root() / ("var/tmp/QUARVO-" + uid);
    const std::string why = "uid " + uid + " has no usable home and works in '" + folder.string() + "', since '" +
                            (root() / "Users/Shared").string() +
                            "' is not a trusted folder: a folder owned by uid 0 with mode 0777, writable by every "
                            "user (mode 0777)";
    for (const runner& who : {runner{user_a}, runner{0, user_a}}) {
        SCOPED_TRACE(who.name());
        fs::remove_all(folder);
        for (fs::directory_iterator it(records()), end; it != end; ++it)
            fs::remove(it->path());
        // The folder as the account's first run made it, with the channel.
        fs::create_directories(folder);
        installer_case::channel_in(folder, m_case->service().url());
        vyro::testing::set_owner_and_mode(folder, user_a, group_a, 0700);
        vyro::testing::set_owner_and_mode(folder / "pipeline.json", user_a, group_a, 0644);

        const auto outcome = run_as(who);
        EXPECT_EQ(0, outcome.status) << outcome.error_output;
        EXPECT_EQ("Installation completed. (" + why + ")", outcome.last_line) << outcome.error_output;
        EXPECT_EQ(std::vector<std::string>{std::to_string(who.uid) + " 7"}, runs());
        EXPECT_TRUE(fs::exists(folder / "depots/7/app/install"));
        expect_all_owned_by(folder, user_a);
        EXPECT_FALSE(fs::exists(root() / ("Users/Shared/QUARVO-" + uid)));
        EXPECT_FALSE(fs::exists(shared()));
    }
}

// Her "Library" a link to a folder of her own that holds her storage folder
// and channel file: her run and root's run for her both pass over it to the
// shared folder, and both say so where she reads it, the storage line and
// the last line naming her folder, the link and what she can do; nothing is
// made where the link points.
TEST_F(storage_places, a_link_on_the_way_to_her_folder_is_named_by_her_run_and_roots_for_her)
{
    const std::string uid = std::to_string(user_a);
    const fs::path home = root() / vyro::testing::home_of(user_a).substr(1);
    const fs::path link = home / "Library";
    const fs::path elsewhere = root() / "srv/hers";
    const std::string refused = "uid " + uid + "'s own folder '" + own(user_a).string() + "' is not used: '" +
                                link.string() + "' is not a trusted folder: a link owned by uid " + uid;
    // Every entry where the link points, with its owner.
    const auto entries = [&] {
        std::vector<std::string> out;
        for (fs::recursive_directory_iterator it(elsewhere), end; it != end; ++it) {
            struct stat st {};
            ::lstat(it->path().c_str(), &st);
            out.push_back(it->path().string() + " " + std::to_string(st.st_uid));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const runner& who : {runner{user_a}, runner{0, user_a}}) {
        SCOPED_TRACE(who.name());
        lay_out_afresh();
        fs::remove_all(root() / "srv");
        storage_of(shared(), user_a, group_a, 0755);
        storage_of(elsewhere / "Application Support/QUARVO/Updates", user_a, group_a, 0700);
        vyro::testing::set_owner_and_mode(root() / "srv", 0, 0, 0755);
        fs::create_symlink(elsewhere, link);
        ASSERT_EQ(0, ::lchown(link.c_str(), user_a, group_a));
        const auto before = entries();

        const auto outcome = run_as(who);
        EXPECT_EQ(0, outcome.status) << outcome.error_output;
        EXPECT_EQ(0u, outcome.last_line.find("Installation completed. (" + refused)) << outcome.last_line;
        EXPECT_NE(std::string::npos, outcome.last_line.find("to use it, make each folder on its way a real folder"))
            << outcome.last_line;
        expect_storage_line(outcome, shared(), "the shared folder, since " + refused);
        EXPECT_EQ(std::vector<std::string>{std::to_string(who.uid) + " 7"}, runs());
        EXPECT_EQ(before, entries());
        expect_all_owned_by(shared(), user_a);
    }
}

}  // namespace
}  // namespace vyro::osx::testing
