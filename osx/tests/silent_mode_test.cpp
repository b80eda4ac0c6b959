// The program quarvo_installer run the way a script runs it: every silent
// run ends within a bounded time, with status 0 and "Installation
// completed." as its last line, or with status 1 and a last line that names
// the error code and the reason; the terminal mode ends when its input does;
// two copies started together run the build's installer once.

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "installer_run_support.hpp"
#include "vyro/kit/root_environment.hpp"
#include "vyro/testing/pkexec.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::osx::testing {
namespace {

class silent_mode : public installer_run_test {
protected:
    installer_case& m_case = add_case("silent");
};

TEST_F(silent_mode, a_successful_run_ends_with_status_0_and_says_so_last)
{
    m_case.publish(0);
    const auto outcome = m_case.run(silent());
    EXPECT_EQ(0, outcome.status) << outcome.error_output;
    EXPECT_EQ("Installation completed.", outcome.last_line) << outcome.error_output;
    EXPECT_EQ(1, m_case.installer_runs());
    // The log reaches standard error: the pipeline's and the engine's lines.
    EXPECT_NE(std::string::npos, outcome.error_output.find("pipeline: ")) << outcome.error_output;
    EXPECT_NE(std::string::npos, outcome.error_output.find("installer:   checking if depot app has an installer"))
        << outcome.error_output;
}

// A silent run draws nothing and starts no GTK, which would make its cache
// folder in the user's real home (outside VYRO_FS_ROOT) whether a display
// opens or not.
TEST_F(silent_mode, a_silent_run_leaves_the_users_real_home_untouched)
{
    m_case.publish(0);
    const fs::path home = m_case.root().parent_path() / "real-home";
    fs::create_directories(home);
    m_case.environment.erase("QUARVO_INSTALLER_TERMINAL");
    m_case.environment["HOME"] = home.string();
    m_case.environment["XDG_CACHE_HOME"] = "";
    m_case.environment["DISPLAY"] = "";
    const auto outcome = m_case.run(silent());
    EXPECT_EQ(0, outcome.status) << outcome.error_output;
    EXPECT_EQ("Installation completed.", outcome.last_line) << outcome.error_output;
    EXPECT_TRUE(fs::is_empty(home));
}

// Details the pipeline refuses (a required depot without a well-formed
// mac) end the run with 703 and leave no next build; the same build
// published again with its details corrected is installed by the next run.
TEST_F(silent_mode, refused_details_keep_no_next_build_and_the_corrected_build_installs)
{
    m_case.publish(0);
    const fs::path details = m_case.channel_folder() / "details.json";
    const std::string published = read_file(details);
    auto document = nlohmann::json::parse(published);
    document["depots"][0]["mac"] = "";
    write_file(details, document.dump());
    const auto refused = m_case.run(silent());
    EXPECT_EQ(1, refused.status) << refused.error_output;
    EXPECT_EQ("Installation failed: error 703: Exception while unpacking update summary: depot 'app' has no mac!",
              refused.last_line)
        << refused.error_output;
    EXPECT_FALSE(fs::exists(m_case.storage() / "next.json"));
    EXPECT_EQ(0, m_case.installer_runs());

    write_file(details, published);
    const auto corrected = m_case.run(silent());
    EXPECT_EQ(0, corrected.status) << corrected.error_output;
    EXPECT_EQ("Installation completed.", corrected.last_line) << corrected.error_output;
    EXPECT_EQ(1, m_case.installer_runs());
}

TEST_F(silent_mode, every_failure_ends_the_run_with_its_code_and_reason)
{
    struct failure_case {
        std::string name;
        std::function<std::vector<std::string>()> prepare;  // the argument vector to run
        std::string code;                                   // "" for any code
        std::string reason;                                 // a part of the reason
    };
    const fs::path storage = m_case.storage();
    const vyro::testing::held_port refused;
    const std::vector<failure_case> cases = {
        {"wrong host",
         [&] {
             m_case.channel("http://no-such-host.invalid");
             return std::vector<std::string>{};
         },
         "", ""},
        {"refused connection",
         [&] {
             m_case.channel(refused.url());
             return std::vector<std::string>{};
         },
         "", ""},
        {"an installer program exiting 3",
         [&] {
             m_case.publish(3, {}, 8);
             return std::vector<std::string>{};
         },
         "904", "ended with status 3"},
        {"a full disk",
         [&] {
             m_case.publish(0, {{"data.bin", vyro::testing::random_bytes(4u << 20)}}, 9);
             // The storage folder on a 256 KiB file system of its own, in a
             // mount namespace of the run's own.
             const std::string script = "mount -t tmpfs -o size=256k,mode=0755 tmpfs \"$1\" && "
                                        "cp \"$2\" \"$1/pipeline.json\" && exec \"$3\" --silent";
             write_file(m_case.root() / "pipeline.json", read_file(storage / "pipeline.json"));
             return std::vector<std::string>{"/usr/bin/unshare",
                                             "--mount",
                                             "--propagation",
                                             "private",
                                             "/bin/sh",
                                             "-c",
                                             script,
                                             "sh",
                                             storage.string(),
                                             (m_case.root() / "pipeline.json").string(),
                                             QUARVO_INSTALLER_PATH};
         },
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_case.record());
        m_case.channel(m_case.service().url());
        const auto argv = c.prepare();
        const auto outcome = m_case.run(silent(), argv);
        EXPECT_LT(outcome.took, run_deadline);
        EXPECT_EQ(1, outcome.status) << outcome.error_output;
        EXPECT_EQ(0u, outcome.last_line.find("Installation failed: error " + c.code)) << outcome.error_output;
        EXPECT_EQ(std::string::npos, outcome.last_line.find("error 0:")) << outcome.last_line;
        EXPECT_NE(std::string::npos, outcome.last_line.find(c.reason)) << outcome.last_line;
        EXPECT_EQ(std::string::npos, outcome.last_line.find("no reason given")) << outcome.last_line;
        EXPECT_EQ(c.code == "904" ? 1 : 0, m_case.installer_runs());
    }
}

// The elevation a user's silent run asks for is refused: the run ends, it
// never waits for a password on the terminal.
TEST_F(silent_mode, a_refused_elevation_ends_the_run)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    m_case.publish(0);
    // The user's own storage folder, and an elevation that records how it
    // was asked and refuses.
    for (const fs::path& path : {m_case.storage(), m_case.storage() / "pipeline.json"})
        ASSERT_EQ(0, ::chown(path.c_str(), vyro::testing::other_uid, vyro::testing::other_gid));
    const fs::path shared = m_case.root() / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0777);
    vyro::testing::pkexec_stand_in pkexec{"121", shared / "pkexec-args"};
    pkexec.refuses_with = 126;
    write_file(m_case.root() / "usr/bin/pkexec", pkexec.script(), 0755);
    const auto outcome = m_case.run({}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         QUARVO_INSTALLER_PATH, "--silent"});
    EXPECT_EQ(1, outcome.status) << outcome.error_output;
    EXPECT_EQ(0u, outcome.last_line.find("Installation failed: error 903: administrator rights for"))
        << outcome.error_output;
    EXPECT_EQ("--disable-internal-agent --keep-cwd " + (m_case.storage() / "depots/7/app/install").string() +
                  " --quiet\n",
              read_file(shared / "pkexec-args"));
    EXPECT_EQ(0, m_case.installer_runs());
}

TEST_F(silent_mode, two_copies_started_together_run_the_build_installer_once)
{
    m_case.publish(0, {{"data.bin", vyro::testing::random_bytes(1u << 20)}});
    // Depots come slowly: whichever copy goes on is still downloading when
    // the other one starts.
    vyro::tools::fault slow;
    slow.throttle = 256 * 1024;
    m_case.service().add_fault("*", slow);
    // The second copy shares the first one's root, and so its storage folder.
    installer_case& other = add_case("other");
    other.environment = m_case.environment;
    const auto outcomes = run_side_by_side({&m_case, &other}, {silent(), silent()}, {{}, {}});
    const auto& one = outcomes[0];
    const auto& two = outcomes[1];
    EXPECT_EQ(1, m_case.installer_runs()) << one.error_output << two.error_output;
    EXPECT_EQ(1, one.status + two.status) << one.error_output << two.error_output;
    const std::string refused = one.status == 1 ? one.last_line : two.last_line;
    EXPECT_EQ(0u, refused.find("Installation failed: error 906: another installer is running on ")) << refused;
}

TEST_F(silent_mode, the_terminal_mode_ends_when_its_input_does)
{
    m_case.publish(0);
    const auto outcome = m_case.run({}, {"/bin/sh", "-c", "exec \"$0\" < /dev/null", QUARVO_INSTALLER_PATH});
    EXPECT_EQ(1, outcome.status) << outcome.error_output;
    EXPECT_NE(std::string::npos, outcome.error_output.find("Input closed")) << outcome.error_output;
    // Its last line is the one a silent run would end with.
    EXPECT_EQ("Installation failed: error 907: the terminal's input ended before the install", outcome.last_line)
        << outcome.error_output;
    EXPECT_EQ(0, m_case.installer_runs());
}

// --help, wherever it stands, prints the options and the environment and
// does nothing else: no storage folder, no brand lookup, no clean-up.
TEST_F(silent_mode, help_lists_the_options_and_does_nothing_else)
{
    fs::remove_all(m_case.storage());
    const auto before = m_case.service().requests().size();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"--silent", "--help"}, {"-h", "--silent"}}) {
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        const auto outcome = m_case.run(arguments);
        EXPECT_EQ(0, outcome.status) << outcome.error_output;
        for (const char* part : {"usage: quarvo_installer [--silent]", "  --silent ", "  --help ", "VYRO_FS_ROOT",
                                 "QUARVO_BRAND_URL", "QUARVO_INSTALLER_TERMINAL", "QUARVO_INSTALLER_STALL_SECONDS",
                                 "QUARVO_DOWNLOAD_DEADLINE_SECONDS", "Exit status", "/Users/Shared/QUARVO-<uid>",
                                 "/var/tmp/QUARVO-<uid>", "SUDO_UID", "PKEXEC_UID", vyro::kit::roots_search_path})
            EXPECT_NE(std::string::npos, outcome.output.find(part)) << part << " in\n" << outcome.output;
        EXPECT_EQ("", outcome.error_output);
        EXPECT_FALSE(fs::exists(m_case.storage()));
        EXPECT_EQ(before, m_case.service().requests().size());
    }
}

}  // namespace
}  // namespace vyro::osx::testing
