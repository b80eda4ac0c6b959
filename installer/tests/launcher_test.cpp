/*
 * Runs small shell scripts as child processes and checks both what the caller learns and what the
 * child was given. run_and_wait reports the details, namely whether the program started, its exit
 * code or signal, and its standard error, while launch_and_wait reduces a command to a bool and a
 * log line. The scripts lie in the scratch root and pass on what they saw through files or exit
 * codes. launch_updater_install takes its command from the next build's depots and is tried while
 * a second thread runs the main run loop.
 */
#include "vyro/installer/launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "engine_fixture.hpp"
#include "vyro/kit/run_loop.hpp"

namespace vyro::installer::testing {
namespace {

class launcher : public engine_root {
protected:
    // A tool in the scratch root's bin/ that runs `body` with /bin/sh.
    std::string tool(const std::string& name, const std::string& body, unsigned mode = 0755)
    {
        const fs::path file = at("/bin") / name;
        // The first line lets the system start the file directly. With a mode that lacks the
        // execute bits, such as 0644, the start is refused with EACCES.
        write_file(file, "#!/bin/sh\n" + body + "\n", mode);
        return file.string();
    }

    static vyro::protocol::installer::CommandLine command(const std::string& executable,
                                                          std::vector<std::string> arguments = {})
    {
        vyro::protocol::installer::CommandLine line;
        line.set_executable(executable);
        for (auto& argument : arguments)
            line.add_arguments(argument);
        return line;
    }
};

TEST_F(launcher, reports_exit_codes_signals_and_programs_that_cannot_run)
{
    struct run_case {
        std::string name;
        std::string executable;
        // Expected result of launch_and_wait: a program that exits with code 3 gives true, one
        // ended by a signal gives false although it did start.
        bool launched;
        std::string log;
    };
    // In a script $$ is the shell's own process id, so "killed" ends itself. A wait status keeps
    // the signal in its low bits, which is why signal 9 is logged as status:9.
    const std::vector<run_case> cases = {
        {"exit code 3 still counts as run", tool("three", "exit 3"), true, "Launching: "},
        {"ended by a signal", tool("killed", "kill -9 $$"), false, "Something bad happened: status:9"},
        {"missing executable", at("/bin/none").string(), false, "Cannot find executable: " + at("/bin/none").string()},
        {"not executable", tool("plain", "exit 0", 0644), false, "Cannot execute"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        m_log.clear();
        EXPECT_EQ(launch_and_wait(command(test.executable)), test.launched);
        EXPECT_TRUE(logged(test.log));
    }
}

TEST_F(launcher, run_result_carries_code_signal_and_standard_error)
{
    vyro::kit::child_process three(tool("three", "echo 'went wrong' >&2; exit 3"));
    const auto exited = run_and_wait(three);
    EXPECT_TRUE(exited.started);
    EXPECT_TRUE(exited.exited);
    EXPECT_EQ(exited.exit_code, 3);
    EXPECT_EQ(exited.error_output, "went wrong\n");

    const auto killed = run_and_wait(vyro::kit::child_process(tool("killed", "kill -15 $$")));
    // Which field counts depends on the flags: `signal` when the child did not exit by itself, and
    // `start_error`, an errno value, when it never started.
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, 15);

    const auto refused = run_and_wait(vyro::kit::child_process(tool("plain", "exit 0", 0644)));
    EXPECT_FALSE(refused.started);
    EXPECT_EQ(refused.start_error, EACCES);
}

TEST_F(launcher, standard_error_is_kept_to_its_first_64_kib_and_never_blocks_the_child)
{
    // 200 KiB written before the exit: a reader that stopped reading would
    // leave the child blocked on a full pipe.
    const auto result =
        run_and_wait(vyro::kit::child_process(tool("noisy", "head -c 204800 /dev/zero | tr '\\0' x >&2; exit 4")));
    // The script reaches its exit only after the pipeline before it has ended, so code 4 shows
    // that the child was not left blocked. Of the 204800 bytes written, the first 65536 are kept.
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.error_output, std::string(64 * 1024, 'x'));
}

TEST_F(launcher, arguments_reach_the_program_one_by_one_and_unformatted)
{
    const fs::path out = at("/arguments.txt");
    const std::string recorder = tool("record", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out.string());
    // No shell handles these on the way: it would run $(id), cut "a;b" in two and could split "two
    // words" over two lines. The {depot} tag arrives as it is, so a caller that wants it expanded
    // has to format the command first.
    EXPECT_TRUE(launch_and_wait(command(recorder, {"two words", "{depot}/log.txt", "$(id)", "a;b"})));
    EXPECT_EQ(read_file(out), "two words\n{depot}/log.txt\n$(id)\na;b\n");
}

// A recorded command starts by its own path, in "/": what lies beside it is
// found through "$0".
TEST_F(launcher, a_command_knows_its_path_and_starts_in_the_root_folder)
{
    const fs::path out = at("/where.txt");
    write_file(at("/bin/payload.txt"), "genuine payload\n");
    const std::string program =
        tool("where", "{ echo \"$0\"; pwd; cat \"$(dirname \"$0\")/payload.txt\"; } > " + out.string());
    EXPECT_TRUE(launch_and_wait(command(program)));
    EXPECT_EQ(program + "\n/\ngenuine payload\n", read_file(out));
}

TEST_F(launcher, the_child_gets_only_the_standard_descriptors)
{
    // A descriptor without close-on-exec, as a careless library might leave.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // The copy gets a fixed number that the script can look for, and a descriptor made by dup2
    // does not have close-on-exec set.
    ASSERT_EQ(::dup2(leaked, 50), 50);
    ::close(leaked);
    // The script reports through its exit code: 50 if descriptor 50 is open in its own shell,
    // otherwise 0.
    const auto result = run_and_wait(vyro::kit::child_process(
        tool("count", "n=0; for f in /proc/$$/fd/*; do n=$((n+1)); done; [ -e /proc/$$/fd/50 ] && exit 50; exit 0")));
    ::close(50);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0);
}

TEST_F(launcher, updater_install_runs_the_next_builds_installer_on_the_main_run_loop)
{
    const fs::path out = at("/ran.txt");
    fake_builds builds;
    const Depot depot = make_depot("7", "core",
                                   R"({"installer": {"installer": {"executable": "{depot}/setup",
                                       "arguments": ["{depot}"]}}})",
                                   {{"setup", "#!/bin/sh\nprintf '%s' \"$1\" > " + out.string() + "\n"}});
    ::chmod((fs::path(depot.local_folder()) / "setup").c_str(), 0755);
    *builds.m_next.add_depots() = depot;
    // A program outside its depot is named but never run.
    const fs::path elsewhere = at("/elsewhere.txt");
    fake_builds outside;
    *outside.m_next.add_depots() = make_depot("8", "core",
                                              R"({"installer": {"installer": {"executable": ")" +
                                                  tool("setup", "printf x > " + elsewhere.string()) + R"("}}})");

    // The main run loop belongs to the thread that asks for it first.
    std::promise<std::shared_ptr<vyro::kit::run_loop>> made;
    std::thread host([&] {
        auto loop = vyro::kit::run_loop::main();
        made.set_value(loop);
        loop->run();
    });
    // Waiting here makes sure the host thread has asked for the main loop before the launches
    // below can.
    const auto loop = made.get_future().get();
    // The results are only stored until the thread is joined. Leaving the test while it is still
    // joinable would end the process through std::terminate.
    const bool ran = launch_updater_install(builds);
    const bool named_outside = launch_updater_install(outside);
    loop->stop();
    host.join();
    EXPECT_TRUE(ran);
    // The executable's {depot} was expanded, or the script could not have run, but its argument
    // arrived as written in the manifest.
    EXPECT_EQ(read_file(out), "{depot}");
    // True says that an installer was found, not that it ran; the absent file below shows that it
    // did not.
    EXPECT_TRUE(named_outside);
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_TRUE(logged("  the installer of depot core cannot be used: the installer '" + at("/bin/setup").string() +
                       "' lies outside the folder of depot core"));

    // The main loop has stopped by now, so with no depots the call has to return without it.
    fake_builds none;
    EXPECT_FALSE(launch_updater_install(none));
    EXPECT_TRUE(logged("  unable to find an installer for the depository!\n"));
}

}  // namespace
}  // namespace vyro::installer::testing
