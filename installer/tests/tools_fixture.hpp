#pragma once
// An engine in a scratch root with recording stand-ins for the system's
// tools ("/bin/launchctl", "/sbin/kextload", "/sbin/kextunload"), a home
// folder inside the root, a chosen console user, and the statuses the
// uninstall operations publish.

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "console_user.hpp"
#include "engine_fixture.hpp"
#include "vyro/installer/installer.hpp"

namespace vyro::installer::testing {

using vyro::protocol::installer::Installation;

class tools_root : public engine_root {
protected:
    void SetUp() override
    {
        engine_root::SetUp();
        m_home.set("/Users/tester");
        for (const char* tool : {"/bin/launchctl", "/sbin/kextload", "/sbin/kextunload"})
            write_file(at(tool),
                       "#!/bin/sh\n{ printf '%s' \"" + std::string(tool) +
                           "\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; "
                           "done; echo; } >> " +
                           tools_log().string() + "\n",
                       0755);
        auto builds = std::make_unique<fake_builds>();
        m_builds = builds.get();
        m_engine = std::make_unique<installer>(std::move(builds));
        // Names of this run's own: no real program is ever ended.
        m_engine->set_product_programs(product_programs());
        m_engine->set_status_callback([this](uninstall_status status) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_statuses.push_back(status);
        });
        console("tester", 501);
    }
    void TearDown() override
    {
        detail::set_console_user_source({});
        engine_root::TearDown();
    }

    void console(const std::string& name, int uid)
    {
        detail::set_console_user_source([name, uid] { return detail::console_user{name, uid, {}}; });
    }

    // The product's programs as this test run names them.
    static std::vector<std::string> product_programs()
    {
        const std::string run = std::to_string(::getpid());
        return {"qv_front_" + run, "qv_agent_" + run, "qv_updater_" + run};
    }

    fs::path tools_log() const { return at("/tools.log"); }
    // The tool calls so far, one line each: the tool's fixed path and each
    // argument in brackets.
    std::vector<std::string> tool_calls() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(tools_log()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::vector<uninstall_status> statuses()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_statuses;
    }

    void store(const Installation& record) const { installer::save_installation(record, record_file()); }
    Installation stored() const { return installer::load_installation(record_file()); }

    vyro::testing::scoped_environment m_home{"HOME"};
    fake_builds* m_builds = nullptr;
    std::unique_ptr<installer> m_engine;
    std::mutex m_mutex;
    std::vector<uninstall_status> m_statuses;
};

}  // namespace vyro::installer::testing
