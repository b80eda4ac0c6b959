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

}  // namespace
}  // namespace vyro::osx::testing
