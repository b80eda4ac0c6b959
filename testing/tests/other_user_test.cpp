#include "vyro/testing/other_user.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vyro/testing/files.hpp"
#include "vyro/testing/kill_sweep.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace testing_kit = vyro::testing;
using namespace std::chrono_literals;

struct stat lstat_of(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

// The steps are taken as the other user, with the modes given exactly; the
// first that fails ends the run, named with its cause, and nothing after it
// is taken.
TEST(other_user, steps_are_taken_as_the_user_and_a_failing_one_is_named)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    testing_kit::scratch_folder scratch;
    const std::string shared = scratch.shared("shared").string();
    ASSERT_TRUE(testing_kit::as_other_user()
                    .mkdir(shared + "/dir", 0777)
                    .write(shared + "/dir/file", "theirs", 0666)
                    .symlink("/nonexistent", shared + "/link")
                    .mkfifo(shared + "/pipe", 0640)
                    .contains(shared + "/dir/file", "heir")
                    .run());
    for (const auto& [name, mode] :
         {std::pair<const char*, unsigned>{"/dir", 0777}, {"/dir/file", 0666}, {"/pipe", 0640}}) {
        SCOPED_TRACE(name);
        const struct stat st = lstat_of(shared + name);
        EXPECT_EQ(testing_kit::other_uid, st.st_uid);
        EXPECT_EQ(testing_kit::other_gid, st.st_gid);
        EXPECT_EQ(mode, st.st_mode & 07777);
    }
    EXPECT_EQ(testing_kit::other_uid, lstat_of(shared + "/link").st_uid);

    // Root's private file: the user may not read it, and says so.
    testing_kit::write_file(scratch.string() + "/private", "root's", 0600);
    const auto refused =
        testing_kit::as_other_user().readable(scratch.string() + "/private").write(shared + "/after", "", 0644).run();
    EXPECT_FALSE(refused);
    EXPECT_NE(std::string::npos, std::string(refused.message()).find("step 1 (readable '")) << refused.message();
    EXPECT_NE(std::string::npos, std::string(refused.message()).find("Permission denied")) << refused.message();
    EXPECT_EQ(0u, lstat_of(shared + "/after").st_mode) << "a step after the failed one was taken";
}

// What the kernel lets the user write follows the groups it was given,
// never the test's own: a file of root's group with group write.
TEST(other_user, writable_follows_the_groups_the_user_holds_only)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    testing_kit::scratch_folder scratch;
    const std::string file = scratch.string() + "/grouped";
    testing_kit::write_file(file, "root's", 0600);
    ASSERT_EQ(0, ::chown(file.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0664));

    EXPECT_TRUE(
        testing_kit::as_user(testing_kit::other_uid, testing_kit::other_gid, {0}).writable(file).readable(file).run());
    const auto refused = testing_kit::as_other_user().writable(file).run();
    EXPECT_FALSE(refused);
    EXPECT_NE(std::string::npos, std::string(refused.message()).find("step 1 (writable '" + file + "')"))
        << refused.message();
    EXPECT_NE(std::string::npos, std::string(refused.message()).find("Permission denied")) << refused.message();
}

// A run that does not end by its deadline is killed and fails, saying so.
TEST(other_user, a_run_past_its_deadline_is_killed_and_fails)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    testing_kit::scratch_folder scratch;
    const std::string pid_file = scratch.shared("shared").string() + "/pid";
    const auto started = std::chrono::steady_clock::now();
    const auto late =
        testing_kit::as_other_user().exec({"/bin/sh", "-c", "echo $$ > '" + pid_file + "'; exec sleep 60"}, 1000ms);
    EXPECT_FALSE(late);
    EXPECT_NE(std::string::npos, std::string(late.message()).find("did not end within 1000 ms: killed"))
        << late.message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // On a loaded machine the kill can land before the shell wrote its pid:
    // then nothing of it got as far as the sleep.
    std::string written;
    std::getline(std::ifstream(pid_file), written);
    if (written.empty())
        return;
    const pid_t pid = static_cast<pid_t>(std::stol(written));
    EXPECT_FALSE(running(pid)) << "the late process is still there";
}

// The scenario side of the test below.
TEST(other_user_scenario, DISABLED_runs_as_the_user_with_its_arguments)
{
    EXPECT_EQ(testing_kit::other_uid, ::getuid());
    EXPECT_EQ(testing_kit::other_uid, ::geteuid());
    EXPECT_EQ(testing_kit::other_gid, ::getgid());
    EXPECT_EQ("a value with spaces", testing_kit::scenario_argument("VYRO_TEST_ARGUMENT"));
}

TEST(other_user_scenario, DISABLED_fails) { ADD_FAILURE() << "as it should"; }

// A scenario runs as the user with its arguments; one that fails, or that
// the program does not have, fails the caller.
TEST(other_user, a_scenario_runs_as_the_user_and_passes_only_when_it_ran_and_passed)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    EXPECT_TRUE(testing_kit::run_scenario_as(testing_kit::other_uid, testing_kit::other_gid,
                                             "other_user_scenario.DISABLED_runs_as_the_user_with_its_arguments",
                                             {"VYRO_TEST_ARGUMENT=a value with spaces"}));
    for (const char* test : {"other_user_scenario.DISABLED_fails", "other_user_scenario.DISABLED_no_such_test"}) {
        SCOPED_TRACE(test);
        EXPECT_FALSE(testing_kit::run_scenario_as(testing_kit::other_uid, testing_kit::other_gid, test));
    }
}

// Set by the racing test before it starts its racer: a racer that is a
// fork of the test would see it set.
bool racer_started_by_this_process = false;

// The racer side of the test below: a round lands when it runs with
// exactly the ids and groups asked for, in a process that is no copy of
// the test's.
TEST(other_user_racer_scenario, DISABLED_checks_who_it_is)
{
    const auto id = [](const char* name) {
        return static_cast<unsigned>(std::stoul(testing_kit::scenario_argument(name)));
    };
    const unsigned uid = id("VYRO_UID");
    const unsigned gid = id("VYRO_GID");
    const unsigned group = id("VYRO_GROUP");
    testing_kit::race_as_scenario([&] {
        uid_t ruid = 0, euid = 0, suid = 0;
        gid_t rgid = 0, egid = 0, sgid = 0;
        gid_t groups[4] = {};
        const int count = ::getgroups(4, groups);
        if (!racer_started_by_this_process && ::getresuid(&ruid, &euid, &suid) == 0 &&
            ::getresgid(&rgid, &egid, &sgid) == 0 && ruid == uid && euid == uid && suid == uid && rgid == gid &&
            egid == gid && sgid == gid && count == 1 && groups[0] == group)
            testing_kit::racer_landed();
    });
}

// The racer takes its rounds as the user, holding the group given, in a
// fresh process, and the test sees them counted; a racer whose scenario
// ends, or that the program does not have, fails the wait at once, saying
// what it said.
TEST(other_user, a_racer_runs_its_rounds_as_the_user_in_a_fresh_process)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    racer_started_by_this_process = true;
    const gid_t group = testing_kit::third_gid();
    testing_kit::other_user_racer racer("other_user_racer_scenario.DISABLED_checks_who_it_is",
                                        {"VYRO_UID=" + std::to_string(testing_kit::other_uid),
                                         "VYRO_GID=" + std::to_string(testing_kit::other_gid),
                                         "VYRO_GROUP=" + std::to_string(group)},
                                        testing_kit::other_uid, testing_kit::other_gid, {group});
    ASSERT_TRUE(racer.wait_for_rounds(5));
    const std::uint64_t rounds = racer.rounds();
    // Each round lands before it is counted.
    EXPECT_GE(racer.landed(), rounds);
    racer.stop();
    EXPECT_FALSE(racer.wait_for_rounds(1));

    const auto started = std::chrono::steady_clock::now();
    testing_kit::other_user_racer missing("other_user_racer_scenario.DISABLED_no_such_scenario");
    const auto ended = missing.wait_for_rounds(1, 60s);
    EXPECT_FALSE(ended);
    EXPECT_NE(std::string::npos, std::string(ended.message()).find("ended (status 0) after 0 rounds; it said:"))
        << ended.message();
    EXPECT_NE(std::string::npos, std::string(ended.message()).find("0 tests")) << ended.message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 55s) << "the wait did not see the racer end";
}

// Waiting for a program that does not end: killed at the deadline, and the
// wait throws naming it.
TEST(process, a_program_past_its_deadline_is_killed_and_named)
{
    try {
        testing_kit::run_program({"/bin/sleep", "60"}, "/dev/null", 500ms);
        ADD_FAILURE() << "the wait returned";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("/bin/sleep")) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find("did not end within 500 ms: killed")) << e.what();
    }
}

// A child whose lines are read goes with its object at once, even while a
// process it started still holds its output open.
TEST(process, a_child_goes_while_a_process_it_started_holds_its_output)
{
    const auto started = std::chrono::steady_clock::now();
    pid_t holder = -1;
    {
        testing_kit::child_streams streams;
        streams.read_lines = true;
        testing_kit::child program({"/bin/sh", "-c", "sleep 60 & echo $!; exec sleep 60"}, streams);
        ASSERT_TRUE(program.wait_for_line([](const std::string& line) { return !line.empty(); }));
        holder = static_cast<pid_t>(std::stol(program.lines().at(0)));
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count(), 50)
        << "the reader waited for the held output to end";
    ASSERT_GT(holder, 0);
    ::kill(holder, SIGKILL);
}

// A step that makes a file and then fills it is killed before each of its
// system calls: the first kill leaves nothing, some kill leaves the file
// made and still empty, the last round completes it.
TEST(kill_sweep, each_system_call_of_the_step_is_a_kill_point)
{
    testing_kit::scratch_folder scratch;
    const std::string file = scratch.string() + "/made";
    int empty = 0;
    int whole = 0;
    const int rounds = testing_kit::kill_at_each_system_call(
        [&] {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            const bool ok = fd >= 0 && ::write(fd, "content", 7) == 7;
            return ::close(fd) == 0 && ok;
        },
        [&](const testing_kit::kill_round& round) {
            SCOPED_TRACE(round.number);
            const struct stat st = lstat_of(file);
            if (round.number == 0)
                EXPECT_EQ(0u, st.st_mode) << "the first kill lands before the step's first call";
            if (round.completed) {
                EXPECT_TRUE(round.succeeded);
                EXPECT_EQ(7, st.st_size);
            }
            empty += st.st_mode != 0 && st.st_size == 0 ? 1 : 0;
            whole += st.st_size == 7 ? 1 : 0;
            ::unlink(file.c_str());
        });
    EXPECT_GE(rounds, 3);
    EXPECT_LE(1, empty);
    EXPECT_LE(1, whole);
}

}  // namespace
