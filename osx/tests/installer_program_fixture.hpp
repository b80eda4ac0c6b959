#pragma once
// The program quarvo_installer run as a script or a user runs it, in a
// scratch file-system root with the local update service (which also
// answers the brand lookup): start it (as root, or as another user through
// setpriv), wait for its end with a deadline, read its status, its log
// (standard error) and the last line of it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "publish_support.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/tools/update_service.hpp"

namespace vyro::osx::testing {

struct run_outcome {
    int status = -1;
    std::string error_output;
    std::string last_line;
};

class installer_program_fixture : public ::testing::Test {
protected:
    // Generous: the machine may be loaded at twice its core count.
    static constexpr auto run_deadline = std::chrono::seconds(240);

    void SetUp() override
    {
        m_pkexec_uid.unset();
        m_sudo_uid.unset();
        m_terminal.set("1");
        // Long enough for the pipeline to give up on a host by itself (its
        // retries take about half a minute) and report why.
        m_stall.set("90");
        vyro::testing::write_file(m_root / "www/brand", "Acme");
        m_service.start();
        m_brand.set(m_service.url() + "/brand");
    }
    void TearDown() override { m_service.stop(); }

    // The channel file naming the local service, in `folder`.
    void plant_channel(const boost::filesystem::path& folder, const std::string& host = {}) const
    {
        vyro::testing::write_file(folder / "pipeline.json",
                                  R"({"currentChannel": {"name": "public", "password": "", "pipelineHost": ")" +
                                      (host.empty() ? m_service.url() : host) + "\"}}");
    }

    // Publishes the build in `input` (one folder per depot, each required).
    void publish_build(const boost::filesystem::path& input, int build_id)
    {
        publish_required_build(input, m_root / "www", m_service.url(), build_id, m_root);
    }

    // Starts `argv` with its standard output and error in files of its own.
    vyro::testing::child start(const std::vector<std::string>& argv, const std::string& name)
    {
        vyro::testing::child_streams streams;
        streams.stdout_file = (m_root / (name + ".out")).string();
        streams.stderr_file = (m_root / (name + ".err")).string();
        return vyro::testing::child(argv, streams);
    }
    run_outcome finish(vyro::testing::child& program, const std::string& name)
    {
        run_outcome outcome;
        outcome.status = program.wait(run_deadline);
        outcome.error_output = vyro::testing::read_file(m_root / (name + ".err"));
        std::istringstream lines(outcome.error_output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                outcome.last_line = line;
        return outcome;
    }
    run_outcome run(const std::vector<std::string>& argv, const std::string& name)
    {
        auto program = start(argv, name);
        return finish(program, name);
    }
    static std::vector<std::string> silent() { return {QUARVO_INSTALLER_PATH, "--silent"}; }
    // The same, run as the user `uid` (their primary group `gid`).
    static std::vector<std::string> silent_as(uid_t uid, gid_t gid)
    {
        return {"/usr/bin/setpriv",
                "--reuid=" + std::to_string(uid),
                "--regid=" + std::to_string(gid),
                "--clear-groups",
                QUARVO_INSTALLER_PATH,
                "--silent"};
    }

    // The text after "quarvo_installer: " of a log line.
    static std::string message_of(const std::string& line)
    {
        const std::string tag = "quarvo_installer: ";
        const auto at = line.find(tag);
        return at == std::string::npos ? line : line.substr(at + tag.size());
    }

    vyro::testing::scoped_environment m_pkexec_uid{"PKEXEC_UID"};
    vyro::testing::scoped_environment m_sudo_uid{"SUDO_UID"};
    vyro::testing::scoped_environment m_terminal{"QUARVO_INSTALLER_TERMINAL"};
    vyro::testing::scoped_environment m_stall{"QUARVO_INSTALLER_STALL_SECONDS"};
    vyro::testing::scoped_environment m_brand{"QUARVO_BRAND_URL"};
    const vyro::testing::scratch_root m_scratch_root{"installer-program"};
    const boost::filesystem::path m_root = m_scratch_root.root();
    vyro::tools::update_service m_service{m_root / "www"};
};

}  // namespace vyro::osx::testing
