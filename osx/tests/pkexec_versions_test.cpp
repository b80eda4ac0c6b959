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

// Beside an older pkexec the program starts through env, which can fail
// before the program runs: an env from before coreutils 8.28 knows no
// --chdir (it says so and ends with status 125), and a root without
// usr/bin/env has none (pkexec refuses with 127 before asking anyone). The
// last line names env and what went wrong, never pkexec or a failing
// installer, and the installer never runs.
TEST_F(pkexec_versions, a_failing_env_is_named_and_the_installer_never_runs)
{
    const fs::path env = root() / "usr/bin/env";
    const fs::path folder = own(user_b);
    const fs::path depot = folder / "depots/7/app";
    const std::string installer = (depot / "install").string();
    struct env_case {
        const char* name;
        const char* env_script;  // nullptr: no env below the root
        std::string reason;
    };
    const std::vector<env_case> cases = {
        {"env without --chdir",
         "#!/bin/sh\n"
         "for a in \"$@\"; do case \"$a\" in --chdir*) echo \"$0: unrecognized option '$a'\" >&2;"
         " echo \"Try '$0 --help' for more information.\" >&2; exit 125;; esac; done\n"
         "exec /usr/bin/env \"$@\"\n",
         "'" + env.string() +
             "' (which starts the program in its folder for pkexec before polkit 121) failed with status 125 "
             "and ran nothing: " +
             env.string() + ": unrecognized option '--chdir=" + depot.string() +
             "' (env knows --chdir from coreutils 8.28 on)"},
        {"no env", nullptr,
         "'" + env.string() +
             "' (which starts the program in its folder for pkexec before polkit 121) cannot be reached (No such "
             "file or directory), so pkexec ran nothing: Error accessing " +
             env.string() + ": No such file or directory"},
    };
    publish_recording_build(7, {}, "#!/bin/sh\necho ran > '" + (records() / "run.").string() + "'\"$(date +%s%N)\"\n");
    pkexec_as("0.105");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(env);
        if (c.env_script != nullptr)
            write_file(env, c.env_script, 0755);
        fs::remove_all(folder);
        storage_of(folder, user_b, group_b, 0700);
        const auto outcome = run_as({user_b});
        EXPECT_NE(0, outcome.status);
        EXPECT_EQ("Installation failed: error 902: cannot start the installer '" + installer + "': " + c.reason,
                  outcome.last_line)
            << outcome.error_output;
        EXPECT_EQ(std::vector<std::string>{}, runs());
    }
}

}  // namespace
}  // namespace vyro::osx::testing
