/*
 * Runs real /bin/sh children through spawn and wait_for_exit and checks what reached the child and
 * how its end is reported. The scripts write what they see to a file in the fixture's scratch
 * folder, whose path they get as $0. A test reads that file back only after wait_for_exit has
 * returned, because until then it may be incomplete. A program that cannot start surfaces as an
 * exception from spawn, while one that started and failed is told by the number wait_for_exit
 * returns.
 */
#include "vyro/kit/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vyro/kit/exception.hpp"

#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using vyro::kit::child_process;

class child_process_test : public ::testing::Test {
protected:
    std::string read(const std::string& name) { return vyro::testing::read_file(m_dir + "/" + name); }

    // Must stay declared before m_dir, which is initialised from it.
    const vyro::testing::scratch_folder m_scratch{"vyro-child"};
    const std::string m_dir = m_scratch.string();
};

// Arguments reach the program exactly as given, one argv entry each: spaces,
// quotes and shell syntax are never interpreted.
TEST_F(child_process_test, arguments_reach_the_program_verbatim)
{
    child_process child("/bin/sh");
    child.add_argument("-c");
    // With sh -c, the first argument after the script becomes $0, here the output file, and the
    // later ones become "$@".
    child.add_argument("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0\"");
    child.add_argument(m_dir + "/out");
    const char* const tricky[] = {"two words", "", "$(touch injected)", "a;b", "'quoted'", "*"};
    for (const char* argument : tricky)
        child.add_argument(argument);
    EXPECT_EQ(8u, child.arguments().size()) << "the empty argument was kept";

    const auto pid = child.spawn();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, child_process::wait_for_exit(pid));
    EXPECT_EQ("[two words]\n[$(touch injected)]\n[a;b]\n['quoted']\n[*]\n", read("out"));
    EXPECT_NE(0, ::access((m_dir + "/injected").c_str(), F_OK));
}

TEST_F(child_process_test, only_standard_descriptors_reach_the_child)
{
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe(pipe_ends));  // deliberately without close-on-exec
    const int file = ::open((m_dir + "/held").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    // A dup2 copy never carries close-on-exec, so 200 would survive an exec unless spawn deals
    // with it; it also tests a number far above the low ones.
    const int high = ::dup2(file, 200);
    ASSERT_EQ(200, high);
    struct row {
        int fd;
        bool reaches;
    };
    const row rows[] = {{0, true},     {1, true},    {2, true}, {pipe_ends[0], false}, {pipe_ends[1], false},
                        {file, false}, {high, false}};
    // Creates the report first, so that it exists even if no descriptor is found.
    std::string script = ": > \"$0\"";
    for (const auto& r : rows)
        script += "; if [ -e /proc/$$/fd/" + std::to_string(r.fd) + " ]; then echo " + std::to_string(r.fd) +
                  " >> \"$0\"; fi";
    child_process child("/bin/sh");
    child.add_argument("-c");
    child.add_argument(script);
    child.add_argument(m_dir + "/fds");
    EXPECT_EQ(0, child_process::wait_for_exit(child.spawn()));
    // The leading newline lets each number be matched as a whole line: "\n0\n" does not match
    // inside "200".
    const std::string seen = "\n" + read("fds");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fd);
        EXPECT_EQ(r.reaches, seen.find("\n" + std::to_string(r.fd) + "\n") != std::string::npos) << seen;
    }
    for (int fd : {pipe_ends[0], pipe_ends[1], file, high})
        ::close(fd);
}

TEST_F(child_process_test, exit_codes_and_signals_are_reported)
{
    struct row {
        const char* script;
        int expected;
    };
    // A death by signal is reported the shell's way, 128 plus the signal number: SIGTERM is 15,
    // giving 143.
    const row rows[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + 15}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.script);
        child_process child("/bin/sh");
        child.add_argument("-c");
        child.add_argument(r.script);
        EXPECT_EQ(r.expected, child_process::wait_for_exit(child.spawn()));
    }
}

TEST_F(child_process_test, a_program_that_cannot_start_throws_the_kit_exception)
{
    const std::string not_executable = m_dir + "/plain";
    // The temporary stream closes at the end of this statement, and the new file has no execute
    // bit, hence EACCES even for root.
    std::ofstream(not_executable) << "#!/bin/sh\n";
    struct row {
        std::string path;
        int error;
    };
    const row rows[] = {{m_dir + "/missing", ENOENT}, {not_executable, EACCES}, {"", EINVAL}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        try {
            child_process(r.path).spawn();
            ADD_FAILURE() << "spawn succeeded";
        } catch (const vyro::kit::exception& e) {
            EXPECT_EQ(r.error, e.error_code());
            EXPECT_NE(std::string::npos, std::string(e.what()).find(r.path));
        }
    }
    // No child of this process has this id, so the wait itself must fail.
    EXPECT_THROW(child_process::wait_for_exit(999999999), vyro::kit::exception);
}

}  // namespace
