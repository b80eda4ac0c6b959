// A build's installer program as quarvo_installer starts it: by its real
// path in the depot's folder, in that folder, so that a script's "$0" and a
// compiled program's /proc/self/exe lead to the files beside it; as root in
// its own folder, as root for a user (PKEXEC_UID, SUDO_UID) and through the
// pkexec stand-in. A second user who swaps a folder on the program's path
// in a loop never gets a file of his run, and a home that a group not the
// user's own may write is refused before anything runs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "multi_user_fixture.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"

namespace vyro::osx::testing {
namespace {

namespace fs = boost::filesystem;
using vyro::testing::read_file;
using vyro::testing::write_file;

// Who runs the installer, and the storage folder it then works in.
struct runner_case {
    std::string name;
    uid_t uid;                        // 0: root
    std::optional<uid_t> pkexec_uid;  // root raised by that user through pkexec
    std::optional<uid_t> sudo_uid;    // ... or through sudo
    bool roots_folder;                // root alone: root's own storage folder
};

class installer_program : public multi_user {
protected:
    // A silent run by `c`'s runner.
    run_outcome run_for(const runner_case& c)
    {
        m_case->environment.erase("PKEXEC_UID");
        m_case->environment.erase("SUDO_UID");
        if (c.sudo_uid)
            m_case->environment["SUDO_UID"] = std::to_string(*c.sudo_uid);
        return run_as(runner{c.uid, c.pkexec_uid});
    }

    // The storage folder `c`'s run works in, made with its channel.
    fs::path storage_for(const runner_case& c)
    {
        if (c.roots_folder) {
            storage_of(shared(), 0, 0, 0755);
            return shared();
        }
        storage_of(shared(), user_a, group_a, 0755);
        return shared();
    }

    // The shell program: it reads the payload beside it and runs the helper
    // beside it, found through "$0", and records who ran it and where.
    std::string script() const
    {
        return "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n{ echo \"$(id -u) $0\"; pwd; cat \"$d/payload.txt\"; sh "
               "\"$d/helper.sh\"; } > '" +
               (records() / "run.").string() + "'\"$(date +%s%N)\"\n";
    }

    // A compiled program that reads the payload beside /proc/self/exe and
    // records the same; empty when no compiler is at hand.
    std::string compiled_program() const
    {
        const fs::path source = root() / "reader.c";
        const fs::path binary = root() / "reader";
        write_file(source, R"(#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(void)
{
    char exe[4096], folder[4096], cwd[4096], payload[256] = {0}, path[4200];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0 || getcwd(cwd, sizeof cwd) == NULL)
        return 2;
    exe[n] = 0;
    strcpy(folder, exe);
    snprintf(path, sizeof path, "%s/payload.txt", dirname(folder));
    FILE* in = fopen(path, "r");
    if (in == NULL)
        return 3;
    fread(payload, 1, sizeof payload - 1, in);
    fclose(in);
    FILE* out = fopen(RECORD, "w");
    if (out == NULL)
        return 4;
    fprintf(out, "%u %s\n%s\n%s", (unsigned)getuid(), exe, cwd, payload);
    return fclose(out) == 0 ? 0 : 5;
}
)");
        const std::string record = "-DRECORD=\"" + (records() / "run.compiled").string() + "\"";
        vyro::testing::child compiler({"/usr/bin/cc", "-O1", record, "-o", binary.string(), source.string()});
        if (compiler.wait() != 0 || !fs::exists(binary))
            return {};
        return read_file(binary);
    }

    static std::vector<std::tuple<std::string, std::string, mode_t>> beside()
    {
        return {{"payload.txt", "genuine payload\n", 0644}, {"helper.sh", "echo genuine helper\n", 0644}};
    }
};

class installer_program_runs : public installer_program, public ::testing::WithParamInterface<runner_case> {};

TEST_P(installer_program_runs, a_script_and_a_compiled_program_find_the_files_beside_them)
{
    const runner_case& c = GetParam();
    const fs::path storage = storage_for(c);
    const uid_t runs_as = c.uid;  // the stand-in runs the program as the user who asks
    publish_recording_build(7, beside(), script());
    expect_completed(run_for(c));
    const fs::path depot7 = storage / "depots/7/app";
    ASSERT_EQ(1u, runs().size());
    EXPECT_EQ(std::to_string(runs_as) + " " + (depot7 / "install").string() + "\n" + depot7.string() +
                  "\ngenuine payload\ngenuine helper",
              runs().front());

    const std::string program = compiled_program();
    if (program.empty())
        GTEST_SKIP() << "no C compiler to build the compiled program with";
    for (fs::directory_iterator it(records()), end; it != end; ++it)
        fs::remove(it->path());
    publish_recording_build(8, beside(), program);
    expect_completed(run_for(c));
    const fs::path depot8 = storage / "depots/8/app";
    EXPECT_EQ((std::vector<std::string>{std::to_string(runs_as) + " " + (depot8 / "install").string() + "\n" +
                                        depot8.string() + "\ngenuine payload"}),
              runs());
}

INSTANTIATE_TEST_SUITE_P(
    runners, installer_program_runs,
    ::testing::Values(runner_case{"root_in_its_own_folder", 0, std::nullopt, std::nullopt, true},
                      runner_case{"root_for_a_user_through_pkexec", 0, user_a, std::nullopt, false},
                      runner_case{"root_for_a_user_through_sudo", 0, std::nullopt, user_a, false},
                      runner_case{"a_user_through_the_pkexec_stand_in", user_a, std::nullopt, std::nullopt, false}),
    [](const ::testing::TestParamInfo<runner_case>& info) { return info.param.name; });

// User B puts his folder VYRO_THEIRS at the name VYRO_SWAPPED, the genuine
// one at VYRO_ASIDE, and both back, again and again.
TEST(installer_program_racer, DISABLED_swaps_his_folder_in)
{
    const std::string swapped = vyro::testing::scenario_argument("VYRO_SWAPPED");
    const std::string aside = vyro::testing::scenario_argument("VYRO_ASIDE");
    const std::string theirs = vyro::testing::scenario_argument("VYRO_THEIRS");
    vyro::testing::race_as_scenario([&] {
        ::rename(swapped.c_str(), aside.c_str());
        ::rename(theirs.c_str(), swapped.c_str());
        ::rename(swapped.c_str(), theirs.c_str());
        ::rename(aside.c_str(), swapped.c_str());
    });
}

// User B swaps, in a loop, the folder on root's program path that he can
// reach: in the machine's layout none (the genuine program runs), in a home
// that a group he kept in a session may write the home's Library (the home
// is refused before anything runs). His program never runs.
TEST_F(installer_program, a_user_swapping_a_folder_on_the_programs_path_never_gets_his_file_run)
{
    const fs::path marker = records() / "his-program-ran";
    const std::string evil = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
    const fs::path home_a = root() / vyro::testing::home_of(user_a).substr(1);
    // His tree, laid out as the genuine one, in a folder of his own.
    const fs::path his = records() / "his";
    const auto plant_his_tree = [&](const fs::path& storage_below_his) {
        write_file(storage_below_his / "pipeline.json", "{}");
        write_file(storage_below_his / "depots/7/app/install", evil, 0755);
        for (fs::recursive_directory_iterator it(his), end; it != end; ++it)
            ASSERT_EQ(0, ::lchown(it->path().c_str(), user_b, group_b));
        ASSERT_EQ(0, ::lchown(his.c_str(), user_b, group_b));
    };
    struct swap_case {
        std::string name;
        fs::path swapped;  // the folder he swaps for his own
        fs::path storage;  // where the run works
        std::vector<gid_t> his_groups;
        bool installs;  // else refused with 908
        std::string naming;
    };
    std::vector<swap_case> cases = {
        {"the machine's layout", shared() / "depots", shared(), {}, true, ""},
    };
    if (const auto group = vyro::testing::unclaimed_local_group())
        cases.push_back({"a home its group may write, the group kept by his session",
                         home_a / "Library",
                         own(user_a),
                         {group->first},
                         false,
                         "'" + home_a.string() +
                             "' is not a trusted folder: a folder owned by uid 65534 with mode 0775, "
                             "writable by group " +
                             std::to_string(group->first)});
    publish_recording_build(7, beside(), script());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared());
        fs::remove_all(his);
        for (fs::directory_iterator it(records()), end; it != end; ++it)
            fs::remove_all(it->path());
        if (c.storage == shared()) {
            storage_of(shared(), user_a, group_a, 0755);
        } else {
            // The shared folder is his: A works below her home, which a
            // group he holds may write.
            storage_of(shared(), user_b, group_b, 0755);
            storage_of(c.storage, user_a, group_a, 0700);
            vyro::testing::set_owner_and_mode(home_a, user_a, c.his_groups.front(), 0775);
        }
        fs::create_directories(his);
        const fs::path his_copy = his / c.swapped.filename();
        plant_his_tree(c.swapped == shared() / "depots" ? his_copy.parent_path()
                                                        : his_copy / "Application Support/QUARVO/Updates");
        const std::string swapped = c.swapped.string();
        const std::string aside =
            (c.swapped.parent_path() / ("." + c.swapped.filename().string() + ".genuine")).string();
        const std::string theirs = his_copy.string();
        vyro::testing::other_user_racer racer(
            "installer_program_racer.DISABLED_swaps_his_folder_in",
            {"VYRO_SWAPPED=" + swapped, "VYRO_ASIDE=" + aside, "VYRO_THEIRS=" + theirs}, user_b, group_b, c.his_groups);
        ASSERT_TRUE(racer.wait_for_rounds(10));
        const auto outcome = run_as(runner{0, user_a});
        racer.stop();
        EXPECT_FALSE(fs::exists(marker)) << outcome.error_output;
        if (c.installs) {
            expect_completed(outcome);
            EXPECT_EQ(1u, runs().size());
        } else {
            EXPECT_EQ(1, outcome.status) << outcome.error_output;
            EXPECT_EQ(0u, outcome.last_line.find("Installation failed: error 908: ")) << outcome.error_output;
            EXPECT_NE(std::string::npos, outcome.last_line.find(c.naming)) << outcome.last_line;
            EXPECT_TRUE(runs().empty());
        }
    }
}

// Group write on the home whose storage folder root works in for its user:
// refused for any group that is not the user's own private group, which
// still installs with the umask 002 of such machines.
TEST_F(installer_program, a_home_writable_by_a_group_not_the_users_own_is_refused)
{
    const fs::path home_a = root() / vyro::testing::home_of(user_a).substr(1);
    const fs::path home_b = root() / vyro::testing::home_of(user_b).substr(1);
    const gid_t unknown = vyro::testing::unused_id(40000);
    struct group_case {
        std::string name;
        gid_t group;
        std::string naming;
    };
    std::vector<group_case> cases = {
        {"a group the machine does not know", unknown,
         "writable by group " + std::to_string(unknown) + ", which the group database does not know"},
    };
    if (const auto group = vyro::testing::unclaimed_local_group())
        cases.push_back({"a local group that lists nobody", group->first,
                         "writable by group " + std::to_string(group->first) + " (" + group->second +
                             "): its members cannot be listed"});
    publish_recording_build(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared());
        storage_of(shared(), user_b, group_b, 0755);
        storage_of(own(user_a), user_a, group_a, 0700);
        vyro::testing::set_owner_and_mode(home_a, user_a, c.group, 0775);
        const auto outcome = run_as(runner{0, user_a});
        EXPECT_EQ(1, outcome.status) << outcome.error_output;
        EXPECT_EQ(0u, outcome.last_line.find("Installation failed: error 908: ")) << outcome.error_output;
        EXPECT_NE(std::string::npos, outcome.last_line.find("'" + home_a.string() +
                                                            "' is not a trusted folder: a folder owned by uid 65534 "
                                                            "with mode 0775, " +
                                                            c.naming))
            << outcome.last_line;
        EXPECT_TRUE(runs().empty());
    }

    SCOPED_TRACE("the user's private group, umask 002, root raised by the user");
    fs::remove_all(shared());
    storage_of(shared(), user_a, group_a, 0755);
    vyro::testing::set_owner_and_mode(home_b, user_b, group_b, 0775);
    const fs::path folder = own(user_b);
    storage_of(folder, user_b, group_b, 0770);
    for (fs::path p = folder.parent_path(); p != home_b; p = p.parent_path())
        vyro::testing::set_owner_and_mode(p, user_b, group_b, 0775);
    expect_completed(run_as(runner{0, user_b}));
    EXPECT_EQ(std::vector<std::string>{"0 7"}, runs());
    EXPECT_TRUE(fs::exists(folder / "depots/7/app/install"));
}

// Another user's private folder at the name of an account's folder: the
// 908 names its owner, although the account cannot even look inside.
TEST_F(installer_program, a_private_squat_of_the_accounts_folder_is_named)
{
    fs::remove_all(root() / vyro::testing::home_of(user_a).substr(1));
    storage_of(shared(), user_b, group_b, 0755);
    const fs::path by_uid = root() / "Users/Shared/QUARVO-65534";
    fs::create_directories(by_uid);
    vyro::testing::set_owner_and_mode(by_uid, user_b, group_b, 0700);
    publish_recording_build(7);
    const auto outcome = run_as(runner{user_a});
    EXPECT_EQ(1, outcome.status) << outcome.error_output;
    EXPECT_EQ(0u, outcome.last_line.find("Installation failed: error 908: ")) << outcome.error_output;
    EXPECT_NE(std::string::npos, outcome.last_line.find("'" + by_uid.string() +
                                                        "' is not a trusted folder: a folder owned by uid 33 with "
                                                        "mode 0700"))
        << outcome.last_line;
    EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace vyro::osx::testing
