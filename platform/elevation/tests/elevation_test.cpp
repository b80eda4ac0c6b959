/*
 * Checks how a program is started with administrator rights: directly as root, otherwise through a
 * pkexec written as a script into a scratch root. Small scripts note what they were given in
 * record files under that root, and the tests compare these with the expected text.
 * elevated_command takes as_root as an argument, so its helper route can be built and run even by
 * root; run_as_administrator goes by the real user, so several of its checks depend on geteuid.
 * The last test runs the disabled one before it as another user and hands it the answers to
 * expect.
 */
#include "vyro/elevation/elevation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <sstream>
#include "vyro/kit/checked_program.hpp"
#include "vyro/kit/exception.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/pkexec.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::elevation {
namespace {

namespace fs = boost::filesystem;

// Gives a test its own file-system root. While it is in place vyro::kit::system_path leads into
// it, so the pkexec and env that the code under test names are the ones below m_root, not the
// machine's.
class elevation_test : public ::testing::Test {
protected:
    // The working folder belongs to the whole process: a test that moves into its scratch root
    // would otherwise leave the next one starting there.
    void TearDown() override { EXPECT_EQ(0, ::chdir("/")); }

    // A program that writes each of its arguments on a line of `record`.
    fs::path recorder(const fs::path& where, const fs::path& record)
    {
        fs::create_directories(where.parent_path());
        std::ofstream out(where.string());
        // Quoting "$@" keeps an argument with spaces on one line. The record's path stands in
        // single quotes inside the script, so it must not hold a single quote itself.
        out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << "'\nexit 0\n";
        out.close();
        ::chmod(where.c_str(), 0755);
        return where;
    }

    static std::string read(const fs::path& path) { return vyro::testing::read_file(path); }

    // Must stay declared before m_root, which is initialised from it; members are initialised in
    // the order of declaration.
    const vyro::testing::scratch_root m_scratch_root{"elevation"};
    const fs::path m_root = m_scratch_root.root();
};

TEST_F(elevation_test, command_vector_goes_through_pkexec_unless_root)
{
    const std::vector<std::string> arguments = {"--a", "", "b c"};
    // The empty second argument disappears in both forms, while "b c" stays one word. Passing
    // as_root explicitly makes the result independent of who runs the test.
    EXPECT_EQ((std::vector<std::string>{"/opt/x", "--a", "b c"}), command_vector("/opt/x", arguments, true));
    EXPECT_EQ((std::vector<std::string>{(m_root / "usr/bin/pkexec").string(), "/opt/x", "--a", "b c"}),
              command_vector("/opt/x", arguments, false));
}

TEST_F(elevation_test, hostile_path_and_arguments_run_exactly_one_program)
{
    const fs::path folder = m_root / "it's \"x\"; touch pwned $(touch pwned2)";
    // The record lies directly in the scratch root, not in the folder above, whose name holds a
    // single quote that would end the quoting in the recorder's script.
    const fs::path program = recorder(folder / "set up; touch pwned3 `touch pwned4`", m_root / "record");
    const std::vector<std::string> arguments = {"'; touch pwned5; '", "\"$(touch pwned6)\"", "a b"};
    // The touch commands name relative files. If a shell ever ran one, its file would land in the
    // working folder, so that has to lie inside the tree searched at the end.
    ASSERT_EQ(0, ::chdir(m_root.c_str()));
    const auto outcome = run_as_administrator(program.string(), arguments);
    ASSERT_TRUE(outcome.started) << outcome.error;
    EXPECT_EQ(0, outcome.exit_code);
    EXPECT_TRUE(outcome.succeeded());
    if (::geteuid() == 0) {
        EXPECT_EQ("'; touch pwned5; '\n\"$(touch pwned6)\"\na b\n", read(m_root / "record"));
    }
    // The names of the program and its folder hold "pwned" too, but further in. Only a name that
    // starts with it, where find gives 0, was made by a touch; npos and later positions pass.
    for (const auto& entry : fs::recursive_directory_iterator(m_root))
        EXPECT_NE(0u, entry.path().filename().string().find("pwned")) << entry.path();
}

TEST_F(elevation_test, outcomes_of_failures)
{
    // Refused by the check for a leading '/', before a command is even built; the error quotes the
    // path as given.
    const auto relative = run_as_administrator("bin/tool", {});
    EXPECT_FALSE(relative.started);
    EXPECT_NE(std::string::npos, relative.error.find("bin/tool"));

    // As root, `started` is set only after spawn() returns, so a failure thrown there leaves it
    // false and the catch fills in the error.
    const auto missing = run_as_administrator((m_root / "missing").string(), {});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());

    const fs::path failing = m_root / "fail";
    {
        // The block closes the stream before the script is run: the text must have been flushed,
        // and Linux will not execute a file that is still open for writing.
        std::ofstream out(failing.string());
        out << "#!/bin/sh\nexit 3\n";
    }
    ::chmod(failing.c_str(), 0755);
    const auto failed = run_as_administrator(failing.string(), {});
    // Exit code 3 is sure to come back only when the program is started directly; for another user
    // the result depends on the helper.
    if (::geteuid() == 0) {
        EXPECT_TRUE(failed.started);
        EXPECT_EQ(3, failed.exit_code);
        EXPECT_FALSE(failed.succeeded());
    }
}

// A program opened and checked runs from that open file: replacing the file
// at its path afterwards changes nothing, as root and through the helper,
// which gets "/proc/self/fd/0" and the arguments unchanged.
TEST_F(elevation_test, a_checked_program_runs_from_its_file_whatever_is_at_its_path_later)
{
    const fs::path program = m_root / "opt/setup";
    vyro::testing::write_file(
        program, "#!/bin/sh\nprintf 'genuine %s\\n' \"$*\" > '" + (m_root / "record").string() + "'\n", 0755);
    auto file = std::make_shared<vyro::kit::unique_fd>(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(*file);
    // Renaming keeps the inode that the descriptor holds, and the file written next gets one of
    // its own. Writing over the old file in place could change the very contents the descriptor
    // leads to.
    fs::rename(program, m_root / "opt/setup.genuine");
    vyro::testing::write_file(program, "#!/bin/sh\ntouch '" + (m_root / "pwned").string() + "'\n", 0755);

    vyro::kit::child_process checked(program.string());
    checked.add_argument("--mode");
    checked.add_argument("a b");
    checked.set_program_file(file);

    // The helper does what pkexec does before it runs the program: every
    // descriptor from 3 up is marked close-on-exec. It records what it was
    // asked to run, then runs it; the script's interpreter must still find
    // the file.
    vyro::testing::write_file(m_root / "usr/bin/pkexec",
                              "#!/usr/bin/python3\n"
                              "import fcntl, os, sys\n"
                              "open('" +
                                  (m_root / "helper-args").string() +
                                  "', 'w').write(''.join(a + '\\n' for a in sys.argv[1:]))\n"
                                  "for fd in range(3, 256):\n"
                                  "    try: fcntl.fcntl(fd, fcntl.F_SETFD, fcntl.FD_CLOEXEC)\n"
                                  "    except OSError: pass\n"
                                  "os.execv(sys.argv[1], sys.argv[1:])\n",
                              0755);
    // Without a working folder the helper is not asked for its version and neither "--keep-cwd"
    // nor env is added; with the terminal prompt left on, no option comes first either. So the
    // first word is the program, as the script above expects when it executes sys.argv[1].
    const auto helper = elevated_command(checked, false);
    EXPECT_EQ((m_root / "usr/bin/pkexec").string(), helper.path());
    EXPECT_EQ((std::vector<std::string>{"/proc/self/fd/0", "--mode", "a b"}), helper.arguments());
    // The helper itself is started by its path. The checked file is merely its standard input,
    // descriptor 0, which the closing from 3 up does not touch.
    EXPECT_FALSE(helper.runs_passed_file());
    EXPECT_EQ(file, helper.passed_file());
    EXPECT_EQ(0, vyro::kit::child_process::wait_for_exit(helper.spawn()));
    EXPECT_EQ("genuine --mode a b\n", read(m_root / "record"));
    EXPECT_EQ("/proc/self/fd/0\n--mode\na b\n", read(m_root / "helper-args"));

    // Removed so that the text read below can come only from the second run.
    fs::remove(m_root / "record");
    if (::geteuid() == 0) {
        const auto outcome = run_as_administrator(checked);
        ASSERT_TRUE(outcome.started) << outcome.error;
        EXPECT_FALSE(outcome.through_helper);
        EXPECT_EQ(0, outcome.exit_code);
        EXPECT_EQ("genuine --mode a b\n", read(m_root / "record"));
    }
    EXPECT_FALSE(fs::exists(m_root / "pwned"));
}

// A stand-in for pkexec of `version` that records what it was asked to
// run (not the version question) and where it started.
std::string pkexec_stand_in(const std::string& version, const fs::path& record, const fs::path& home)
{
    return vyro::testing::pkexec_stand_in{version, record, true, home}.script();
}

// A program started by its checked path keeps that path and its working
// folder through any pkexec: one that has --keep-cwd is told it, an older
// one (or one that does not say) runs the program through env, which
// starts it in the folder; the program finds what lies beside it.
TEST_F(elevation_test, a_program_started_by_its_checked_path_keeps_its_path_and_folder_through_any_pkexec)
{
    const fs::path depot = m_root / "depots/7/app";
    // Lies beside the program, whose script prints its own path and arguments, its working folder
    // and this text: one record shows all that has to survive the helper.
    vyro::testing::write_file(depot / "payload.txt", "genuine payload\n", 0644);
    const fs::path program = depot / "install";
    vyro::testing::write_file(program,
                              "#!/bin/sh\n{ echo \"$0 $*\"; pwd; cat \"$(dirname \"$0\")/payload.txt\"; } > '" +
                                  (m_root / "record").string() + "'\n",
                              0755);
    // Kept apart from the depot, so a program started in the home instead of its own folder would
    // print another path.
    const fs::path home = m_root / "root-home";
    fs::create_directories(home);
    fs::create_directories(m_root / "usr/bin");
    // elevated_command looks for env under the scratch root. The link leads to the machine's own,
    // which has to know --chdir for the older route to work.
    fs::create_symlink("/usr/bin/env", m_root / "usr/bin/env");
    const vyro::kit::unique_fd file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    std::error_code ec;
    const auto working = vyro::kit::directory::open(depot.string(), ec);
    ASSERT_TRUE(working);
    vyro::kit::child_process checked(program.string());
    checked.add_argument("--quiet");
    std::string problem;
    ASSERT_TRUE(vyro::kit::start_by_checked_path(checked, file.get(), working, ec, &problem)) << problem;

    // The order matters: pkexec takes its first word that is no option for the program, and env
    // does the same after its own options. The folder is expected as the kernel names it, so this
    // text matches only while the scratch root's path holds no symbolic links.
    const std::vector<std::string> through_env = {"--disable-internal-agent", (m_root / "usr/bin/env").string(),
                                                  "--chdir=" + depot.string(), program.string(), "--quiet"};
    struct helper_case {
        std::string version;  // empty: the helper does not say
        std::vector<std::string> arguments;
    };
    // The digits before the first dot decide: "121" gives 121, which meets the threshold of 121,
    // while "0.105" gives 0 and takes the route through env.
    const std::vector<helper_case> cases = {
        {"121", {"--disable-internal-agent", "--keep-cwd", program.string(), "--quiet"}},
        {"0.105", through_env},
        {"", through_env},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("pkexec version '" + c.version + "'");
        // The version answer is remembered for the life of the process by path, device, inode,
        // modification time and size. The helper rewritten at the same path must differ in one of
        // these to be asked again.
        vyro::testing::write_file(m_root / "usr/bin/pkexec", pkexec_stand_in(c.version, m_root / "helper-args", home),
                                  0755);
        fs::remove(m_root / "record");
        const auto helper = elevated_command(checked, false, false);
        EXPECT_EQ(c.arguments, helper.arguments());
        EXPECT_FALSE(helper.passed_file());
        EXPECT_EQ(checked.working_folder(), helper.working_folder());
        EXPECT_EQ(0, vyro::kit::child_process::wait_for_exit(helper.spawn()));
        std::string asked;
        for (const auto& argument : c.arguments)
            asked += (asked.empty() ? "" : " ") + argument;
        EXPECT_EQ(asked + "\n" + depot.string() + "\n", read(m_root / "helper-args"));
        EXPECT_EQ(program.string() + " --quiet\n" + depot.string() + "\ngenuine payload\n", read(m_root / "record"));
    }

    if (::geteuid() == 0) {
        fs::remove(m_root / "record");
        const auto outcome = run_as_administrator(checked);
        ASSERT_TRUE(outcome.started) << outcome.error;
        EXPECT_FALSE(outcome.through_helper);
        EXPECT_EQ(0, outcome.exit_code);
        EXPECT_EQ(program.string() + " --quiet\n" + depot.string() + "\ngenuine payload\n", read(m_root / "record"));
    }
}

// What env cannot carry is refused before anything starts: a program path
// with '=' (env would set it as a variable) under an older pkexec.
TEST_F(elevation_test, a_program_env_cannot_carry_is_refused_under_an_older_pkexec)
{
    // The '=' is in the folder's name and so in the program's path. After its options env would
    // read ".../a=b/install" as the variable ".../a" with the value "b/install" and have no
    // program left to run.
    const fs::path depot = m_root / "depots/7/a=b";
    const fs::path program = depot / "install";
    vyro::testing::write_file(program, "#!/bin/sh\ntouch '" + (m_root / "ran").string() + "'\n", 0755);
    vyro::testing::write_file(m_root / "usr/bin/pkexec", pkexec_stand_in("0.105", m_root / "helper-args", m_root),
                              0755);
    std::error_code ec;
    const auto working = vyro::kit::directory::open(depot.string(), ec);
    ASSERT_TRUE(working);
    vyro::kit::child_process checked(program.string());
    // Needed to reach the refusal: without a working folder env is not used, and a '=' in the path
    // does not matter.
    checked.set_working_folder(working);
    EXPECT_THROW(elevated_command(checked, false), vyro::kit::exception);
    EXPECT_FALSE(fs::exists(m_root / "ran"));
    EXPECT_FALSE(fs::exists(m_root / "helper-args"));
}

// The user's side of the test below: the program given, run through the
// helper, answers as expected.
TEST(elevation_other_user, DISABLED_is_answered)
{
    using vyro::testing::scenario_argument;
    // GoogleTest skips a test whose name starts with DISABLED_ unless told otherwise; the test
    // below asks for it by name and supplies these values. The process must not be root, or
    // through_helper would be false.
    const auto outcome = run_as_administrator(scenario_argument("VYRO_PROGRAM"), {});
    EXPECT_TRUE(outcome.started);
    EXPECT_TRUE(outcome.through_helper);
    EXPECT_EQ(scenario_argument("VYRO_REFUSED") == "1", outcome.refused());
    EXPECT_EQ(scenario_argument("VYRO_HELPER_FAILED") == "1", outcome.helper_failed());
    EXPECT_EQ(std::stoi(scenario_argument("VYRO_EXIT_CODE")), outcome.exit_code);
    EXPECT_FALSE(outcome.succeeded());
}

TEST_F(elevation_test, a_user_who_refuses_the_prompt_is_told_apart_from_a_failing_program)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path program = m_root / "opt/setup";
    // 3 is neither 126 nor 127, so it cannot be mistaken for an answer of pkexec's own.
    vyro::testing::write_file(program, "#!/bin/sh\nexit 3\n", 0755);
    const fs::path helper = m_root / "usr/bin/pkexec";
    struct refusal_case {
        std::string name;
        std::string helper;
        bool refused;
        bool helper_failed;
        int exit_code;
    };
    // Status 126 is a refusal whatever was printed. With 127 the text decides: "Not authorized" or
    // silence is a refusal, other words mean that the helper failed. The two flags are never both
    // true, since refused() excludes helper_failed().
    const std::vector<refusal_case> cases = {
        {"prompt dismissed",
         "#!/bin/sh\necho 'Error executing command as another user: Request dismissed' >&2\nexit 126\n", true, false,
         126},
        {"not authorised", "#!/bin/sh\necho 'Error executing command as another user: Not authorized' >&2\nexit 127\n",
         true, false, 127},
        {"not authorised, silently", "#!/bin/sh\nexit 127\n", true, false, 127},
        // Nobody was asked: that is no refusal.
        {"no polkit daemon",
         "#!/bin/sh\necho 'Error checking for authorization org.freedesktop.policykit.exec: "
         "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown' >&2\nexit 127\n",
         false, true, 127},
        {"program ran and failed", "#!/bin/sh\nexec \"$@\"\n", false, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vyro::testing::write_file(helper, c.helper, 0755);
        // As a user (not root) the helper is asked.
        EXPECT_TRUE(vyro::testing::run_scenario_as(
            vyro::testing::other_uid, vyro::testing::other_gid, "elevation_other_user.DISABLED_is_answered",
            {"VYRO_PROGRAM=" + program.string(), std::string("VYRO_REFUSED=") + (c.refused ? "1" : "0"),
             std::string("VYRO_HELPER_FAILED=") + (c.helper_failed ? "1" : "0"),
             "VYRO_EXIT_CODE=" + std::to_string(c.exit_code)}));
    }
}

}  // namespace
}  // namespace vyro::elevation
