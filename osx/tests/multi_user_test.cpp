// quarvo_installer on a machine several people use: a scratch root laid out
// as a real one ("Users" root's 0755, "Users/Shared" root's 1777), runs as
// root, as uid 65534 and as uid 33 (www-data), each ending in the genuine
// install or a reported error; no run uses, runs or leaves behind anything
// of another user's, and what root does in a user's folder stays the
// user's to change.
//
// A user's run asks for administrator rights through the scratch root's
// usr/bin/pkexec: a stand-in that either runs the program as that user or
// refuses (status 126), since a test cannot ask for a password.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "multi_user_fixture.hpp"
#include "installer_run_support.hpp"
#include "publish_support.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::osx::testing {
namespace {

namespace fs = boost::filesystem;
using vyro::testing::read_file;
using vyro::testing::runner;
using vyro::testing::write_file;

// The first user to come made the shared folder theirs (nothing more than
// the folder and a channel): that blocks neither another user, who installs
// from a folder of their own, nor root, who keeps to root's own.
TEST_F(multi_user, users_and_root_install_one_after_another)
{
    publish_recording_build(7);
    storage_of(shared(), user_a, group_a, 0755);
    storage_of(own(user_b), user_b, group_b, 0700);
    storage_of(roots(), 0, 0, 0755);
    struct step {
        runner who;
        fs::path folder;
        uid_t owner;
    };
    const step steps[] = {{{user_a}, shared(), user_a}, {{user_b}, own(user_b), user_b}, {{0}, roots(), 0}};
    std::vector<std::string> expected;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.who.name());
        expect_completed(run_as(s.who));
        expected.push_back(std::to_string(s.who.uid) + " 7");
        EXPECT_EQ(expected, runs());
        EXPECT_TRUE(fs::exists(s.folder / "depots/7/app/install"));
        expect_all_owned_by(s.folder, s.owner);
    }
}

// The other user holds the lock of VYRO_LOCK once it could open it.
TEST(multi_user_racer, DISABLED_holds_the_lock)
{
    const std::string lock = vyro::testing::scenario_argument("VYRO_LOCK");
    int held = -1;
    vyro::testing::race_as_scenario([&] {
        if (held >= 0)
            return;
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            held = fd;
    });
}

// A third user rewrites the build's files in VYRO_DEPOT with a line that
// touches VYRO_MARKER, in place and by a rename of a file of theirs, again
// and again; each write that took counts as landed.
TEST(multi_user_racer, DISABLED_rewrites_the_builds_files)
{
    const fs::path depot = vyro::testing::scenario_argument("VYRO_DEPOT");
    const std::string evil = "touch '" + vyro::testing::scenario_argument("VYRO_MARKER") + "'\n";
    vyro::testing::race_as_scenario([&] {
        for (const char* name : {"helper.sh", "data.txt"}) {
            const int fd = ::open((depot / name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd >= 0 && ::write(fd, evil.data(), evil.size()) > 0)
                vyro::testing::racer_landed();
            if (fd >= 0)
                ::close(fd);
            const std::string theirs = (depot / (std::string(name) + ".theirs")).string();
            const int made = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
            if (made >= 0) {
                ::write(made, evil.data(), evil.size());
                ::close(made);
                if (::rename(theirs.c_str(), (depot / name).c_str()) == 0)
                    vyro::testing::racer_landed();
            }
        }
    });
}

// An older installation's lock file, root's and open to all, held by
// another user: root puts it aside and installs; a user with a folder of
// their own is not kept out either.
TEST_F(multi_user, a_lock_another_user_holds_blocks_no_run)
{
    publish_recording_build(7);
    storage_of(shared(), 0, 0, 0755);
    storage_of(own(user_b), user_b, group_b, 0700);
    const fs::path lock = shared() / ".quarvo_installer.lock";
    write_file(lock, "", 0644);
    vyro::testing::other_user_racer holder("multi_user_racer.DISABLED_holds_the_lock", {"VYRO_LOCK=" + lock.string()});
    ASSERT_TRUE(holder.wait_for_rounds(2));
    ASSERT_NE(0, ::flock(::open(lock.c_str(), O_RDONLY | O_CLOEXEC), LOCK_EX | LOCK_NB)) << "the user holds it";
    for (const runner& who : {runner{0}, runner{user_b}}) {
        SCOPED_TRACE(who.name());
        expect_completed(run_as(who));
    }
    EXPECT_EQ((std::vector<std::string>{"0 7", "33 7"}), runs());
    struct stat st {};
    ASSERT_EQ(0, ::lstat(lock.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// A genuine build carries a file with mode 0777 and one with 0666; user A's
// run unpacks it (and is refused the elevation), then root raised by A
// installs it while a third user tries to rewrite both files in a loop.
// What root's program runs and reads is the genuine build's.
TEST_F(multi_user, a_third_user_cannot_change_what_roots_program_runs)
{
    elevation(false);
    const fs::path depot = shared() / "depots/7/app";
    const std::string program = "#!/bin/sh\n/bin/sh '" + (depot / "helper.sh").string() + "' > '" +
                                (records() / "helper").string() + "'\ncat '" + (depot / "data.txt").string() + "' > '" +
                                (records() / "data").string() + "'\n";
    publish_recording_build(7, {{"helper.sh", "echo genuine helper\n", 0777}, {"data.txt", "genuine data\n", 0666}},
                            program);
    storage_of(shared(), user_a, group_a, 0755);
    const auto unpacked = run_as({user_a});
    EXPECT_EQ(1, unpacked.status);
    EXPECT_EQ(0u, unpacked.last_line.find("Installation failed: error 903")) << unpacked.error_output;
    EXPECT_NE(std::string::npos, unpacked.error_output.find("Capsule entry 'helper.sh' has mode 0777 in the capsule: "
                                                            "unpacked as 0755"))
        << unpacked.error_output;
    for (const auto& [name, mode] : {std::pair{"helper.sh", 0755u}, std::pair{"data.txt", 0644u}}) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat((depot / name).c_str(), &st)) << name;
        EXPECT_EQ(mode, st.st_mode & 07777) << name;
        EXPECT_EQ(user_a, st.st_uid) << name;
    }

    const fs::path marker = records() / "third-user-ran";
    vyro::testing::other_user_racer third("multi_user_racer.DISABLED_rewrites_the_builds_files",
                                          {"VYRO_DEPOT=" + depot.string(), "VYRO_MARKER=" + marker.string()}, user_b,
                                          group_b);
    ASSERT_TRUE(third.wait_for_rounds(10));
    expect_completed(run_as({0, user_a}));
    ASSERT_TRUE(third.wait_for_rounds(2));
    third.stop();
    EXPECT_EQ(0u, third.landed());
    EXPECT_EQ("genuine helper\n", read_file(records() / "helper"));
    EXPECT_EQ("genuine data\n", read_file(records() / "data"));
    EXPECT_FALSE(fs::exists(marker));
}

// Root raised by user A works in A's folder and leaves all of it A's: A's
// next run downloads the build again and puts it where root's run had put
// it, and installs.
TEST_F(multi_user, after_root_raised_by_a_user_that_users_run_installs)
{
    publish_recording_build(7);
    storage_of(shared(), user_a, group_a, 0755);
    expect_completed(run_as({0, user_a}));
    expect_all_owned_by(shared(), user_a);
    for (const char* state : {"next.json", "current.json"})
        fs::remove(shared() / state);
    expect_completed(run_as({user_a}));
    EXPECT_EQ((std::vector<std::string>{"0 7", "65534 7"}), runs());
    expect_all_owned_by(shared(), user_a);
}

// A build whose program names a relative "#!" interpreter, started by root
// from a folder another user owns, in which that user left such an
// interpreter: it is never run, whatever becomes of the install.
TEST_F(multi_user, a_relative_interpreter_is_never_taken_from_the_callers_folder)
{
    publish_recording_build(7, {}, "#!bin/interpreter\n");
    storage_of(shared(), 0, 0, 0755);
    const fs::path theirs = root() / "theirs";
    const fs::path marker = records() / "interpreter-ran";
    write_file(theirs / "bin/interpreter", "#!/bin/sh\ntouch '" + marker.string() + "'\n", 0755);
    vyro::testing::set_owner_and_mode(theirs, user_a, group_a, 0755);
    vyro::testing::set_owner_and_mode(theirs / "bin", user_a, group_a, 0755);
    const auto outcome = m_case->run(
        {}, {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" --silent", "sh", theirs.string(), QUARVO_INSTALLER_PATH});
    EXPECT_EQ(0u, outcome.last_line.find("Installation")) << outcome.error_output;
    EXPECT_FALSE(fs::exists(marker)) << outcome.error_output;
}

}  // namespace
}  // namespace vyro::osx::testing
