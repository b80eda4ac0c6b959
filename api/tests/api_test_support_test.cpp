#include "api_test_support.hpp"

#include <sched.h>
#include <signal.h>

#include <gtest/gtest-spi.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace vyro::api {
namespace {

using std::chrono::milliseconds;

// The failures `body` reported, their messages joined.
std::string failures_of(const std::function<void()>& body)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
    }
    std::string text;
    for (int i = 0; i < results.size(); ++i)
        text += results.GetTestPartResult(i).message() + std::string("\n");
    return text;
}

// A child's end is its exit code or 128 + its signal, even when it printed
// more than a pipe holds after the test stopped reading; what it printed is
// still there to read afterwards.
TEST(api_test_child, wait_gives_how_the_child_ended_and_keeps_its_output)
{
    struct end_case {
        const char* name;
        const char* script;
        int expected;
    };
    const end_case cases[] = {
        {"an exit code", "echo last; exit 3", 3},
        {"a signal", "echo last; kill -TERM $$", 128 + 15},
        {"a megabyte printed, then an exit code", "head -c 1000000 /dev/zero | tr '\\0' x; echo; echo last; exit 5", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::child program({"/bin/sh", "-c", c.script});
        EXPECT_EQ(c.expected, program.wait());
        EXPECT_EQ("last", program.read_until("last"));
    }
}

// A child still running at the deadline is killed and reaped; the test
// fails, naming it with what it printed, read by the test or not.
TEST(api_test_child, a_child_past_its_deadline_is_killed_and_named_with_what_it_printed)
{
    testing::child program({"/bin/sh", "-c", "echo read; echo unread; exec sleep 60"});
    ASSERT_EQ("read", program.read_line());
    const auto started = std::chrono::steady_clock::now();
    int code = 0;
    const std::string failure = failures_of([&] { code = program.wait(milliseconds(300)); });
    EXPECT_EQ(-1, code);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count(), 50)
        << "the sleep was not killed";
    EXPECT_NE(std::string::npos, failure.find("/bin/sh -c echo read")) << failure;
    EXPECT_NE(std::string::npos, failure.find("did not end within 300 ms: killed")) << failure;
    EXPECT_NE(std::string::npos, failure.find("  read\n")) << failure;
    EXPECT_NE(std::string::npos, failure.find("unread")) << failure;
}

// A line for a child that has ended goes nowhere, and the test program goes
// on (the pipe's SIGPIPE used to end it, 141).
TEST(api_test_child, a_line_for_a_child_that_ended_is_dropped)
{
    testing::child program({"/bin/sh", "-c", "exec 0<&-; echo gone"});
    EXPECT_EQ("gone", program.read_line());
    EXPECT_EQ(0, program.wait());
    program.write_line("anyone there?");
    program.write_line("again");
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(0, sigpending(&pending));
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE)) << "left pending, to end the program once let through";
}

// A child that says when it has started (the python clients do): however
// long it took to get there, a wait gets its whole time after that line;
// a wait begun later counts from its call; its other output is read as
// before, the start line never.
TEST(api_test_child, waits_count_from_the_childs_start_line)
{
    struct start_case {
        const char* name;
        const char* script;
        // What read_until("OPEN", 400 ms) gives, called at once.
        const char* read;
    };
    const start_case cases[] = {
        {"a start slower than the wait", "sleep 1.5; echo STARTED; echo OPEN 1; exec sleep 60", "OPEN 1"},
        {"nothing after the start", "echo STARTED; exec sleep 60", ""},
        {"an answer slower than the wait after the start", "echo STARTED; sleep 2; echo OPEN 1; exec sleep 60", ""},
        {"an end without a start line", "exit 0", ""},
        {"another first line", "echo OPEN 2; exec sleep 60", "OPEN 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::child program({"/bin/sh", "-c", c.script});
        program.count_from_start("STARTED");
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(c.read, program.read_until("OPEN", milliseconds(400)));
        // Not the start's own patience: the line came, or the output ended.
        EXPECT_LT(std::chrono::steady_clock::now() - began, testing::start_patience / 4);
        for (const auto& line : program.lines())
            EXPECT_NE("STARTED", line);
    }
    // The process's end, too, is waited for from its start.
    testing::child program({"/bin/sh", "-c", "sleep 2.5; echo STARTED; sleep 0.1; echo done"});
    program.count_from_start("STARTED");
    EXPECT_EQ(0, program.wait(milliseconds(2000)));
    EXPECT_EQ("done", program.read_line());
}

// How much slower than alone the machine runs work: a thread at work on
// the one core the measure may use too leaves it half of that core (less
// still when other work shares it), so its work takes about twice as long
// (the scheduler shares the core in slices: 1.8 was seen); the
// factor is never below 1.
TEST(machine_slowdown, is_the_time_its_work_takes_over_that_work)
{
    cpu_set_t before;
    ASSERT_EQ(0, ::sched_getaffinity(0, sizeof before, &before));
    int core = 0;
    while (!CPU_ISSET(core, &before))
        ++core;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    // This thread's one core, which the threads it starts inherit: the
    // measure's and the other's.
    ASSERT_EQ(0, ::sched_setaffinity(0, sizeof one, &one));
    std::atomic<bool> measured{false};
    std::thread at_work([&] {
        while (!measured.load()) {
        }
    });
    testing::machine_slowdown machine;
    const double shared = machine.factor();
    measured.store(true);
    at_work.join();
    ASSERT_EQ(0, ::sched_setaffinity(0, sizeof before, &before));
    EXPECT_LE(1.5, shared);
    EXPECT_LE(1.0, testing::machine_slowdown().factor());
}

}  // namespace
}  // namespace vyro::api
