#include "vyro/testing/other_user.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
    const pid_t pid = static_cast<pid_t>(std::stol(testing_kit::read_file(pid_file)));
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
