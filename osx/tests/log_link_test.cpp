// The window's log file, made by root for the user it runs for (SUDO_UID,
// PKEXEC_UID) below her home: a link of hers on its path is never followed.
// Her ~/Library/Logs pointing at another account's private home, or at a
// folder of root's, gets nothing of root's made there; the run names the
// link on standard error, logs there instead and goes on. The real program
// in window mode, on a virtual X display.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "multi_user_fixture.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/virtual_display.hpp"

namespace vyro::osx::testing {
namespace {

// Every entry below `top` (itself included) with its kind, owner and mode.
std::map<std::string, std::string> snapshot(const fs::path& top)
{
    std::map<std::string, std::string> out;
    const auto add = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            throw std::runtime_error("cannot look at " + path.string());
        out[path.string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    };
    add(top);
    for (fs::recursive_directory_iterator it(top), end; it != end; ++it)
        add(it->path());
    return out;
}

class log_link : public multi_user {
protected:
    void SetUp() override
    {
        multi_user::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string xvfb = vyro::testing::find_program("Xvfb");
        if (xvfb.empty())
            GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
        m_gtk_home = root() / "gtk-home";
        fs::create_directories(m_gtk_home);
        ASSERT_EQ("", m_display.start(xvfb, root()));
        // The window mode: GTK on the virtual display, its own files in the
        // scratch root, never in the machine's home folders.
        m_case->environment.erase("QUARVO_INSTALLER_TERMINAL");
        m_case->environment["DISPLAY"] = m_display.display();
        m_case->environment["GDK_BACKEND"] = "x11";
        m_case->environment["GTK_THEME"] = "Adwaita";
        m_case->environment["GSETTINGS_BACKEND"] = "memory";
        m_case->environment["NO_AT_BRIDGE"] = "1";
        m_case->environment["HOME"] = m_gtk_home.string();
        m_case->environment["XDG_CACHE_HOME"] = (m_gtk_home / "cache").string();
        m_case->environment["XDG_CONFIG_HOME"] = (m_gtk_home / "config").string();
        m_case->environment["XDG_DATA_HOME"] = (m_gtk_home / "data").string();
    }

    fs::path m_gtk_home;
    vyro::testing::virtual_display m_display;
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
