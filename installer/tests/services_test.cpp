/*
 * Checks what the engine asks of launchctl for a plan's launchables, what it keeps in the
 * installation record, and how assert_autolaunch later works from that record. A manifest goes
 * through install_depot, and the test then compares the logged tool calls, the stored record and
 * the log. launchctl is looked up in the scratch root's bin/, so a test can replace or remove it.
 * The console user matters throughout: commands and agents meant for that user need an account
 * with an id other than root's.
 */
#include "vyro/installer/launchd.hpp"

#include <chrono>
#include <thread>

#include "tools_fixture.hpp"

namespace vyro::installer::testing {
namespace {

class services_test : public tools_root {
protected:
    // `body` is the bare list of the plan's members, since the outer braces are added here.
    std::string plan(const std::string& body) const { return R"({"installer": {)" + body + "}}"; }

    // Waits, with a deadline, until `file` holds a complete line.
    std::string wait_for_line(const fs::path& file) const
    {
        // After 60 seconds the text is returned as it is, so a command that never writes shows up
        // as a failed comparison and not as a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const std::string text = read_file(file);
            // Text without its final newline may still be half written, so the last byte decides.
            if ((!text.empty() && text.back() == '\n') || std::chrono::steady_clock::now() > deadline)
                return text;
            std::this_thread::yield();
        }
    }
};

TEST(launchd_labels, file_name_without_every_plist)
{
    // Each ".plist" in the file name goes, not just the last, so "a.plist.b.plist" gives "a.b".
    // One in a folder's name has no effect, because the label starts after the last slash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Library/LaunchAgents/com.example.agent.plist", "com.example.agent"},
        {"/Library/LaunchAgents/com.example.agent", "com.example.agent"},
        {"a.plist.b.plist", "a.b"},
        {"/x.plist/name", "name"},
    };
    for (const auto& [plist, label] : cases)
        EXPECT_EQ(vyro::darwin::service_label(plist), label) << plist;
}

TEST(command_text, quotes_only_the_executable)
{
    // The argument "b c" is joined without quotes, so the text cannot be split back into the
    // original arguments. An empty executable still gives a pair of quotes.
    vyro::protocol::installer::CommandLine command;
    command.set_executable("/Applications/Tool/run");
    command.add_arguments("-a");
    command.add_arguments("b c");
    EXPECT_EQ(build_command_line(command), "\"/Applications/Tool/run\" -a b c");
    command.clear_arguments();
    EXPECT_EQ(build_command_line(command), "\"/Applications/Tool/run\"");
    command.clear_executable();
    EXPECT_EQ(build_command_line(command), "\"\"");
}

TEST_F(services_test, install_registers_daemons_records_agents_and_runs_commands)
{
    const fs::path detached_log = at("/detached.log");
    // Brackets mark where each argument begins and ends, and the final echo writes the newline
    // that wait_for_line looks for.
    write_file(at("/bin/detached"),
               "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } > " + detached_log.string() + "\n",
               0755);
    // Five launchables take five routes: a daemon is registered, a console user's agent is only
    // recorded, a plain command is started detached, a console user's command goes through
    // "launchctl asuser", and a command with asKernel but no service causes no launchctl call.
    const Depot depot = make_depot("7", "core",
                                   plan(R"(
        "launchables": [
          {"service": "/Library/LaunchDaemons/com.vyro.helper.plist",
           "command": {"executable": "{depot}/helper", "arguments": ["{depot}/conf"]}, "asKernel": true},
          {"service": "/Library/LaunchAgents/com.vyro.agent.plist", "asConsoleUser": true,
           "command": {"executable": "{depot}/agent", "arguments": ["--quiet"]}, "asKernel": true},
          {"command": {"executable": ")" +
                                        at("/bin/detached").string() + R"(", "arguments": ["a b", "{depot}"]}},
          {"command": {"executable": "{depot}/welcome"}, "asConsoleUser": true},
          {"command": {"executable": "{depot}/never"}, "asKernel": true}
        ],
        "processControl": {"identifiers": ["quarvo_agent"]})"));

    ASSERT_TRUE(m_engine->install_depot(depot, {}, {}));

    const std::string folder = depot.local_folder();
    // The order is part of the check: the daemon is unloaded before it is loaded. The agent is
    // missing here because only assert_autolaunch acts on it.
    EXPECT_EQ(tool_calls(), (std::vector<std::string>{
                                "/bin/launchctl [unload] [/Library/LaunchDaemons/com.vyro.helper.plist]",
                                "/bin/launchctl [load] [/Library/LaunchDaemons/com.vyro.helper.plist]",
                                "/bin/launchctl [asuser] [501] [" + folder + "/welcome]",
                            }));
    // The detached command may still be running when install_depot returns, hence the wait. Its
    // {depot} argument arrives expanded.
    EXPECT_EQ(wait_for_line(detached_log), "[a b][" + folder + "]\n");

    // Only the two launchables that name a service are recorded, and their commands are stored
    // with {depot} already expanded.
    const Installation record = stored();
    ASSERT_EQ(record.services_size(), 2);
    EXPECT_EQ(record.services(0).service(), "/Library/LaunchDaemons/com.vyro.helper.plist");
    EXPECT_FALSE(record.services(0).as_console_user());
    EXPECT_EQ(record.services(0).command().executable(), folder + "/helper");
    EXPECT_EQ(record.services(0).command().arguments(0), folder + "/conf");
    EXPECT_EQ(record.services(1).service(), "/Library/LaunchAgents/com.vyro.agent.plist");
    EXPECT_TRUE(record.services(1).as_console_user());
    EXPECT_EQ(record.services(1).command().arguments(0), "--quiet");
    EXPECT_EQ(record.process_control().identifiers(0), "quarvo_agent");
}

TEST_F(services_test, console_user_commands_need_a_user_with_an_account_of_its_own)
{
    const Depot depot = make_depot("7", "core", plan(R"(
        "launchables": [{"command": {"executable": "/opt/run", "arguments": ["x"]}, "asConsoleUser": true}])"));
    struct user_case {
        const char* name;
        std::string user;
        // Id passed to console() along with the name. Root's id 0 is refused in the same way as
        // -1, the id of a user without an account.
        int uid;
        std::vector<std::string> expected;
        const char* logged;
    };
    const std::vector<user_case> cases = {
        {"user", "tester", 501, {"/bin/launchctl [asuser] [501] [/opt/run] [x]"}, "stderr output: "},
        {"nobody", "", -1, {}, "run_command_detached(): unable to launch, since there is no user!\n"},
        {"no account", "ghost", -1, {}, "has no account of its own"},
        {"root's id", "ghost", 0, {}, "has no account of its own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both logs would otherwise carry over, and the calls of the first case would show up in
        // those that expect none.
        fs::remove(tools_log());
        m_log.clear();
        console(c.user, c.uid);
        m_engine->install_depot(depot, {}, {});
        EXPECT_EQ(tool_calls(), c.expected);
        EXPECT_TRUE(logged(c.logged));
    }
}

TEST_F(services_test, a_console_user_command_logs_its_status_and_standard_error)
{
    // This launchctl complains with its first two arguments and fails, so the log line must show
    // "asuser 501" and return code 3.
    write_file(at("/bin/launchctl"), "#!/bin/sh\necho \"complaint $1 $2\" >&2\nexit 3\n", 0755);
    const Depot depot = make_depot("7", "core", plan(R"(
        "launchables": [{"command": {"executable": "/opt/run"}, "asConsoleUser": true}])"));
    m_engine->install_depot(depot, {}, {});
    EXPECT_TRUE(logged("Status is 0, return code 3, stderr output: complaint asuser 501\n"));
}

TEST_F(services_test, missing_tools_are_logged_and_the_install_goes_on)
{
    // Without launchctl neither the daemon nor the console user's command can start, and the third
    // command names a program that does not exist.
    fs::remove(at("/bin/launchctl"));
    const Depot depot = make_depot("7", "core",
                                   plan(R"(
        "launchables": [{"service": "/Library/LaunchDaemons/d.plist"},
                        {"command": {"executable": "/opt/run"}, "asConsoleUser": true},
                        {"command": {"executable": ")" +
                                        at("/bin/absent").string() + R"("}}])"));
    // A failed start is logged and nothing more: the install still returns true and the daemon is
    // still recorded.
    EXPECT_TRUE(m_engine->install_depot(depot, {}, {}));
    EXPECT_TRUE(logged("Spawn failed\n"));
    EXPECT_TRUE(logged("Cannot start " + at("/bin/absent").string()));
    EXPECT_EQ(stored().services_size(), 1);
}

TEST_F(services_test, autolaunch_asserts_and_removes_only_the_recorded_agents)
{
    // With no record stored yet there are no agents to act on.
    installer::assert_autolaunch(true);
    EXPECT_TRUE(tool_calls().empty());

    Installation record;
    // A daemon is not marked for the console user, so it must not appear in any of the calls
    // below.
    record.add_services()->set_service("/Library/LaunchDaemons/d.plist");
    // The same agent is recorded twice. Duplicates are not merged, so the calls for it are
    // expected twice.
    for (int i = 0; i < 2; ++i) {
        auto* agent = record.add_services();
        agent->set_service("/Library/LaunchAgents/com.vyro.agent.plist");
        agent->set_as_console_user(true);
    }
    store(record);

    installer::assert_autolaunch(false);
    installer::assert_autolaunch(true);
    const std::string bootout = "/bin/launchctl [bootout] [gui/501] [/Library/LaunchAgents/com.vyro.agent.plist]";
    const std::string bootstrap = "/bin/launchctl [bootstrap] [gui/501] [/Library/LaunchAgents/com.vyro.agent.plist]";
    const std::string enable = "/bin/launchctl [enable] [gui/501/com.vyro.agent]";
    // Turning autolaunch off gives one bootout for each recorded agent. Turning it on gives a
    // bootstrap and an enable for the first agent before the second has its turn; bootstrap takes
    // the plist's path, enable the label.
    EXPECT_EQ(tool_calls(), (std::vector<std::string>{bootout, bootout, bootstrap, enable, bootstrap, enable}));

    // Removing the log makes the empty list below speak for the last call alone.
    fs::remove(tools_log());
    // The record still holds both agents, but nothing is started for a console user whose id is
    // root's.
    console("ghost", 0);
    installer::assert_autolaunch(true);
    EXPECT_TRUE(tool_calls().empty());
}

}  // namespace
}  // namespace vyro::installer::testing
