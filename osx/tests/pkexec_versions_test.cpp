// A user's run asks for administrator rights through whichever pkexec the
// machine has: one before polkit 121 knows no --keep-cwd (and takes an
// unknown option for the program to run), one from 121 on keeps the
// caller's folder only when told. Either way the build's program starts by
// its own path in its depot's folder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "multi_user_fixture.hpp"
#include "vyro/testing/pkexec.hpp"

namespace vyro::osx::testing {
namespace {

class pkexec_versions : public multi_user {
protected:
    // A stand-in that parses its options as pkexec `version` does, runs the
    // program as the user who asks, and otherwise moves to the target's
    // home first, as pkexec does.
    void pkexec_as(const std::string& version)
    {
        write_file(root() / "usr/bin/pkexec", vyro::testing::pkexec_stand_in{version}.script(), 0755);
    }
};

TEST_F(pkexec_versions, the_program_starts_in_its_depot_folder_through_an_older_and_a_newer_pkexec)
{
    // The system's env, as a machine has it below its root.
    fs::create_directories(root() / "usr/bin");
    fs::create_symlink("/usr/bin/env", root() / "usr/bin/env");
    const fs::path folder = own(user_b);
    const fs::path depot = folder / "depots/7/app";
    // The program records who ran it, its own path and where it started.
    publish_recording_build(
        7, {}, "#!/bin/sh\necho \"$(id -u) $0 $(pwd)\" > '" + (records() / "run.").string() + "'\"$(date +%s%N)\"\n");
    std::vector<std::string> expected;
    for (const std::string version : {"0.105", "121"}) {
        SCOPED_TRACE("pkexec " + version);
        pkexec_as(version);
        // A storage folder afresh: nothing installed yet.
        fs::remove_all(folder);
        storage_of(folder, user_b, group_b, 0700);
        expect_completed(run_as({user_b}));
        expected.push_back("33 " + (depot / "install").string() + " " + depot.string());
        EXPECT_EQ(expected, runs());
    }
}

// An env from before coreutils 8.28 knows no --chdir: it says so and ends
// with status 125 before the program runs. The last line names env, its
// complaint and that nothing ran, not a failing installer.
TEST_F(pkexec_versions, an_env_without_chdir_is_named_with_its_complaint_and_the_installer_never_runs)
{
    fs::create_directories(root() / "usr/bin");
    const fs::path env = root() / "usr/bin/env";
    write_file(env,
               "#!/bin/sh\n"
               "for a in \"$@\"; do case \"$a\" in --chdir*) echo \"$0: unrecognized option '$a'\" >&2;"
               " echo \"Try '$0 --help' for more information.\" >&2; exit 125;; esac; done\n"
               "exec /usr/bin/env \"$@\"\n",
               0755);
    const fs::path folder = own(user_b);
    const fs::path depot = folder / "depots/7/app";
    publish_recording_build(7, {}, "#!/bin/sh\necho ran > '" + (records() / "run.").string() + "'\"$(date +%s%N)\"\n");
    pkexec_as("0.105");
    storage_of(folder, user_b, group_b, 0700);
    const auto outcome = run_as({user_b});
    EXPECT_NE(0, outcome.status);
    EXPECT_EQ("Installation failed: error 902: cannot start the installer '" + (depot / "install").string() + "': '" +
                  env.string() +
                  "' (which starts the program in its folder for pkexec before polkit 121) failed with status 125 "
                  "and ran nothing: " +
                  env.string() + ": unrecognized option '--chdir=" + depot.string() +
                  "' (env knows --chdir from coreutils 8.28 on)",
              outcome.last_line)
        << outcome.error_output;
    EXPECT_EQ(std::vector<std::string>{}, runs());
}

}  // namespace
}  // namespace vyro::osx::testing
