#pragma once
// The program quarvo_installer run the way a user or a script runs it, each
// run in a scratch file-system root of its own (a case: its storage folder
// laid out as on a machine, its own local update service and served folder,
// its channel file), so that several runs can go side by side. A run's
// standard error is kept; its last line, exit status and time to exit are
// what the tests judge.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "publish_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/ports.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/tools/publisher/publisher.hpp"
#include "vyro/tools/update_service.hpp"

namespace vyro::osx::testing {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using vyro::testing::read_file;
using vyro::testing::write_file;

// Generous: the machine may be loaded at twice its core count.
constexpr auto run_deadline = 240s;

// The text after "quarvo_installer: " (silent and terminal lines) or after
// "] quarvo_installer: " (the log sink's lines) of a log line.
inline std::string message_of(const std::string& line)
{
    for (const std::string tag : {"] quarvo_installer: ", " quarvo_installer: "}) {
        const auto at = line.find(tag);
        if (at != std::string::npos)
            return line.substr(at + tag.size());
    }
    return line;
}

struct run_outcome {
    int status = -1;
    std::string output;  // standard output
    std::string error_output;
    std::string last_line;  // the message of the last line on standard error
    std::chrono::steady_clock::duration took{};
};

// One scratch root with what a run needs. The environment a run gets is the
// test's, with the settings of `environment` on top.
class installer_case {
public:
    installer_case(const fs::path& root, const std::string& name) : m_root(root / name), m_name(name)
    {
        fs::create_directories(storage());
        for (fs::path p = storage(); p != m_root.parent_path(); p = p.parent_path())
            ::chmod(p.c_str(), 0755);
        ::chmod(storage().parent_path().c_str(), 01777);
        write_file(www() / "brand", "Acme");
        m_service = std::make_unique<vyro::tools::update_service>(www());
        // On a port the case holds: once the service is stopped, connections
        // there are refused, never answered by another test's server.
        m_service->start(m_service_port.port());
        environment["VYRO_FS_ROOT"] = m_root.string();
        environment["QUARVO_BRAND_URL"] = m_service->url() + "/brand";
        environment["QUARVO_INSTALLER_TERMINAL"] = "1";
        // Long enough for the pipeline to give up on a host by itself (its
        // retries take about half a minute) and report why.
        environment["QUARVO_INSTALLER_STALL_SECONDS"] = "90";
        channel(m_service->url());
    }
    ~installer_case() { m_service->stop(); }
    installer_case(const installer_case&) = delete;
    installer_case& operator=(const installer_case&) = delete;

    const fs::path& root() const { return m_root; }
    fs::path storage() const { return m_root / "Users/Shared/QUARVO"; }
    fs::path www() const { return m_root / "www"; }
    fs::path record() const { return m_root / "installer-runs"; }
    vyro::tools::update_service& service() { return *m_service; }
    // The channel's folder of documents as served.
    fs::path channel_folder(const std::string& channel = "public") const
    {
        return www() / "pipeline/v1/update/quarvo6/osx" / channel;
    }
    std::string channel_url(const std::string& channel = "public") const
    {
        return m_service->url("/pipeline/v1/update/quarvo6/osx/" + channel);
    }

    void channel(const std::string& host, const std::string& name = "public", const std::string& password = "")
    {
        channel_in(storage(), host, name, password);
    }
    // The channel file in `folder` (another storage folder than the shared one).
    static void channel_in(const fs::path& folder, const std::string& host, const std::string& name = "public",
                           const std::string& password = "")
    {
        write_file(folder / "pipeline.json",
                   R"({"currentChannel": {"name": ")" + name + R"(", "password": ")" + password +
                       R"(", "pipelineHost": ")" + host + "\"}}",
                   password.empty() ? 0644 : 0600);
    }

    // Build `build_id` with one required depot "app" whose installer program
    // appends its arguments to record() and exits with `exit_code`; `files`
    // beside it. `adjust` may change the options before publishing.
    vyro::tools::publisher::publish_result publish(
        int exit_code, const std::map<std::string, std::string>& files = {}, int build_id = 7,
        const std::function<void(vyro::tools::publisher::publish_options&)>& adjust = {},
        const std::string& install_script = {})
    {
        const fs::path input = m_root / "build-input";
        fs::remove_all(input);
        write_file(input / "app/manifest.json",
                   R"({"installer": {"installer": {"executable": "{depot}/install", "arguments": ["--quiet"]}}})");
        write_file(input / "app/install",
                   install_script.empty() ? "#!/bin/sh\necho \"$@\" >> '" + record().string() + "'\nexit " +
                                                std::to_string(exit_code) + "\n"
                                          : install_script,
                   0755);
        for (const auto& [name, content] : files)
            write_file(input / "app" / name, content);
        auto options = build_options(input, www(), m_service->url(), build_id, m_root);
        options.depots["app"].required = true;
        if (adjust)
            adjust(options);
        return vyro::tools::publisher::publish(options);
    }

    int installer_runs() const
    {
        const std::string text = fs::exists(record()) ? read_file(record()) : std::string();
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // Starts `arguments` after the program's path (or `argv` whole, when
    // given) with the case's environment; standard error goes to a file of
    // the run's own.
    void start(const std::vector<std::string>& arguments, const std::vector<std::string>& argv = {})
    {
        std::vector<std::string> command = {"/usr/bin/env"};
        for (const auto& [name, value] : environment)
            command.push_back(name + "=" + value);
        if (argv.empty()) {
            command.push_back(QUARVO_INSTALLER_PATH);
            command.insert(command.end(), arguments.begin(), arguments.end());
        } else {
            command.insert(command.end(), argv.begin(), argv.end());
        }
        ++m_runs;
        vyro::testing::child_streams streams;
        streams.stdout_file = (m_root / (run_name() + ".out")).string();
        streams.stderr_file = (m_root / (run_name() + ".err")).string();
        m_started = std::chrono::steady_clock::now();
        m_program = vyro::testing::child(command, streams);
    }
    // Starts the window's terminal mode reading a pipe of the case's own,
    // opens it once the program reads it and presses Enter (the welcome
    // screen's button: the download starts). Returns the pipe's writing end
    // (the caller closes it: end of input), or -1 when it never opened.
    int start_in_terminal_and_press_enter()
    {
        const fs::path input = m_root / "input";
        if (::mkfifo(input.c_str(), 0600) != 0)
            return -1;
        start({}, {"/bin/sh", "-c", "exec \"$0\" < \"$1\"", QUARVO_INSTALLER_PATH, input.string()});
        int fd = -1;
        if (!vyro::testing::eventually(
                [&] { return (fd = ::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                std::chrono::seconds(60)))
            return -1;
        if (::write(fd, "\n", 1) != 1) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Waits for the run to end by itself.
    run_outcome finish()
    {
        run_outcome outcome;
        outcome.status = m_program.wait(run_deadline);
        outcome.took = std::chrono::steady_clock::now() - m_started;
        outcome.error_output = error_output();
        const fs::path out = m_root / (run_name() + ".out");
        outcome.output = fs::exists(out) ? read_file(out) : std::string();
        std::istringstream lines(outcome.error_output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                outcome.last_line = message_of(line);
        return outcome;
    }
    run_outcome run(const std::vector<std::string>& arguments, const std::vector<std::string>& argv = {})
    {
        start(arguments, argv);
        return finish();
    }
    // What the current run wrote to standard error so far.
    std::string error_output() const
    {
        const fs::path file = m_root / (run_name() + ".err");
        return fs::exists(file) ? read_file(file) : std::string();
    }
    vyro::testing::child& program() { return m_program; }

    std::map<std::string, std::string> environment;

private:
    std::string run_name() const { return m_name + "-run" + std::to_string(m_runs); }

    fs::path m_root;
    std::string m_name;
    vyro::testing::held_port m_service_port;
    std::unique_ptr<vyro::tools::update_service> m_service;
    vyro::testing::child m_program;
    std::chrono::steady_clock::time_point m_started;
    int m_runs = 0;
};

// Runs every case's program side by side and returns their outcomes, each
// timed from its own start to its own end.
inline std::vector<run_outcome> run_side_by_side(const std::vector<installer_case*>& cases,
                                                 const std::vector<std::vector<std::string>>& arguments,
                                                 const std::vector<std::vector<std::string>>& argvs)
{
    std::vector<run_outcome> outcomes(cases.size());
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i]->start(arguments[i], argvs[i]);
        waiters.emplace_back([&, i] { outcomes[i] = cases[i]->finish(); });
    }
    for (auto& waiter : waiters)
        waiter.join();
    return outcomes;
}

// A fixture whose tests run the program in scratch roots below one of its
// own; a test with one run uses `m_case`.
class installer_run_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nobody runs these programs on another user's behalf.
        m_pkexec_uid.unset();
        m_sudo_uid.unset();
    }

    installer_case& add_case(const std::string& name)
    {
        m_cases.push_back(std::make_unique<installer_case>(m_root, name));
        return *m_cases.back();
    }

    static std::vector<std::string> silent() { return {"--silent"}; }

    vyro::testing::scoped_environment m_pkexec_uid{"PKEXEC_UID"};
    vyro::testing::scoped_environment m_sudo_uid{"SUDO_UID"};
    // The test's own root too: nothing the test process does reaches the
    // machine's product paths.
    const vyro::testing::scratch_root m_scratch{"installer-run"};
    const fs::path m_root = m_scratch.root();
    std::vector<std::unique_ptr<installer_case>> m_cases;
};

}  // namespace vyro::osx::testing
