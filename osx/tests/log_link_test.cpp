// The window's log file, made by root for the user it runs for (SUDO_UID,
// PKEXEC_UID) below her home: a link of hers on its path is never followed.
// Her ~/Library/Logs pointing at another account's private home, or at a
// folder of root's, gets nothing of root's made there; the run names the
// link on standard error, logs there instead and goes on. The real program
// in window mode, on a virtual X display.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <boost/filesystem.hpp>

#include "window_mode_fixture.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::osx::testing {
namespace {

class log_link : public window_mode {
protected:
    void SetUp() override
    {
        window_mode::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_gtk_home = root() / "gtk-home";
        fs::create_directories(m_gtk_home);
        ASSERT_EQ("", start_display());
        // The window mode: GTK on the virtual display, its own files in the
        // scratch root, never in the machine's home folders.
        use_window_mode(m_gtk_home);
        m_case->environment["XDG_CACHE_HOME"] = (m_gtk_home / "cache").string();
        m_case->environment["XDG_CONFIG_HOME"] = (m_gtk_home / "config").string();
        m_case->environment["XDG_DATA_HOME"] = (m_gtk_home / "data").string();
    }

    fs::path m_gtk_home;
};

TEST_F(log_link, her_logs_folder_a_link_gets_nothing_made_where_it_points_and_the_run_names_it)
{
    // The other account, picked now, with its private home; and a folder
    // of root's.
    const uid_t other = vyro::testing::unused_uids(1)[0];
    const fs::path others_home = root() / "Users/other";
    fs::create_directories(others_home / "Documents");
    vyro::testing::set_owner_and_mode(others_home / "Documents", other, other, 0700);
    vyro::testing::set_owner_and_mode(others_home, other, other, 0700);
    const fs::path roots_folder = root() / "Library/Preferences";
    fs::create_directories(roots_folder);
    vyro::testing::set_owner_and_mode(roots_folder, 0, 0, 0755);

    const fs::path home = root() / vyro::testing::home_of(user_a).substr(1);
    fs::create_directories(home / "Library");
    vyro::testing::set_owner_and_mode(home / "Library", user_a, group_a, 0755);
    const fs::path logs = home / "Library/Logs";
    const std::string her_name = ::getpwuid(user_a)->pw_name;

    struct link_case {
        const char* name;
        const char* elevation;  // the variable naming her
        fs::path target;
    };
    const link_case cases[] = {
        {"through sudo, to another account's home", "SUDO_UID", others_home},
        {"through sudo, to a folder of root's", "SUDO_UID", roots_folder},
        {"through pkexec, to another account's home", "PKEXEC_UID", others_home},
        {"through pkexec, to a folder of root's", "PKEXEC_UID", roots_folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(logs);
        fs::create_symlink(c.target, logs);
        ASSERT_EQ(0, ::lchown(logs.c_str(), user_a, group_a));
        const auto before = snapshot(c.target);
        m_case->environment.erase("SUDO_UID");
        m_case->environment.erase("PKEXEC_UID");
        m_case->environment[c.elevation] = std::to_string(user_a);

        m_case->start({});
        const std::string named = "quarvo_installer: cannot open the log file '" +
                                  (logs / "QUARVO/quarvo_installer.log").string() + "': '" + logs.string() +
                                  "' is a link in a folder of " + her_name + " (uid " + std::to_string(user_a) +
                                  "), which root does not follow; logging to standard error\n";
        // The run goes on, its log on standard error: it reaches its
        // storage folder.
        const bool went_on = vyro::testing::eventually(
            [&] {
                const std::string text = m_case->error_output();
                return text.find(named) != std::string::npos && text.find("Storage folder '") != std::string::npos;
            },
            std::chrono::seconds(120));
        const int ended = m_case->program().end(SIGTERM);
        const std::string output = m_case->error_output();
        EXPECT_TRUE(went_on) << "status " << ended << ", standard error:\n" << output;
        EXPECT_EQ(before, snapshot(c.target)) << output;
    }
}

}  // namespace
}  // namespace vyro::osx::testing
