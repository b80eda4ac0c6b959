// A console user whose account lookup failed (a directory out of reach) is
// neither "nobody" nor "no account of its own": nothing is run for it, and
// the log names the lookup and its error.

#include "vyro/installer/launchd.hpp"

#include "tools_fixture.hpp"

namespace vyro::installer::testing {
namespace {

class console_lookup : public tools_root {};

TEST_F(console_lookup, a_failed_lookup_runs_nothing_and_is_named)
{
    const std::string failure = "the account database cannot look up uid 1000: Input/output error";
    const Depot depot = make_depot("7", "core", R"({"installer": {
        "launchables": [{"command": {"executable": "/opt/run", "arguments": ["x"]}, "asConsoleUser": true}]}})");
    struct step_case {
        const char* name;
        std::function<void()> run;
        std::string logged;
    };
    const std::vector<step_case> steps = {
        {"a LaunchAgent installed", [] { vyro::darwin::install_agent("/Library/LaunchAgents/com.vyro.agent.plist"); },
         "The console user cannot be told, so nothing is run for it: " + failure},
        {"a LaunchAgent removed", [] { vyro::darwin::uninstall_agent("/Library/LaunchAgents/com.vyro.agent.plist"); },
         "The console user cannot be told, so nothing is run for it: " + failure},
        {"a command as the console user", [&] { m_engine->install_depot(depot, {}, {}); },
         "run_command_detached(): unable to launch, the console user cannot be told: " + failure},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        fs::remove(tools_log());
        m_log.clear();
        detail::set_console_user_source([failure] {
            detail::console_user user;
            user.lookup_error = failure;
            return user;
        });
        step.run();
        EXPECT_EQ(std::vector<std::string>{}, tool_calls());
        EXPECT_TRUE(logged(step.logged));
        EXPECT_FALSE(logged("no account of its own"));
        EXPECT_FALSE(logged("there is no user"));
    }
}

}  // namespace
}  // namespace vyro::installer::testing
