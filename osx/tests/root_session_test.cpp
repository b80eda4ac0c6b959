// Root run on a desktop someone else controls: her session's settings
// manager announces a toolkit module of hers (Gtk/Modules over XSETTINGS on
// the display), and her fonts.conf names a font cache folder in another
// account's private home. Root's window-mode runs, for her (SUDO_UID,
// PKEXEC_UID) and its own, with her HOME, load nothing of hers and write
// nothing there: they draw on the terminal, saying why on the first line.
// Her own run (a process of hers) still opens its window, and loads what
// her session announces, which shows the probes work. The real program, on
// a virtual X display.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "window_mode_fixture.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"

namespace vyro::osx::testing {
namespace {

// Entries below `top` that are not `owner`'s.
std::string not_owned_by(const fs::path& top, uid_t owner)
{
    std::string found;
    for (fs::recursive_directory_iterator it(top), end; it != end; ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid != owner)
            found += it->path().string() + " (uid " + std::to_string(st.st_uid) + ")\n";
    }
    return found;
}

class root_session : public window_mode {
protected:
    void SetUp() override
    {
        window_mode::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (std::string(VYRO_SETTINGS_MANAGER_PATH).empty() || std::string(VYRO_MARKER_MODULE_PATH).empty())
            GTEST_SKIP() << "the settings manager needs the X11 development files (package libx11-dev)";
        ASSERT_EQ("", start_display());

        // Her session announces her module, which leaves its mark beside
        // itself.
        const fs::path module = records() / fs::path(VYRO_MARKER_MODULE_PATH).filename();
        fs::copy_file(VYRO_MARKER_MODULE_PATH, module);
        vyro::testing::child_streams streams;
        streams.read_lines = true;
        streams.stderr_file = (root() / "settings-manager.err").string();
        m_manager = vyro::testing::child(
            {"/usr/bin/env", "DISPLAY=" + m_display.display(), VYRO_SETTINGS_MANAGER_PATH, module.string()}, streams);
        ASSERT_TRUE(m_manager.wait_for_line([](const std::string& line) { return line == "ready"; }, run_deadline))
            << read_file_if_any(root() / "settings-manager.err");

        // Another account's private home, and her fonts.conf naming a cache
        // folder there first (where root could write), then one of hers.
        const uid_t other = vyro::testing::unused_uids(1)[0];
        m_others_home = root() / "Users/other";
        fs::create_directories(m_others_home);
        vyro::testing::set_owner_and_mode(m_others_home, other, other, 0700);
        m_home = root() / vyro::testing::home_of(user_a).substr(1);
        m_her_cache = m_home / "font-cache";
        const fs::path fonts = m_home / "fonts";
        fs::create_directories(fonts);
        for (const char* font : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"})
            if (fs::exists(font))
                fs::copy_file(font, fonts / fs::path(font).filename());
        write_file(m_home / ".config/fontconfig/fonts.conf",
                   "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                   "  <dir>" +
                       fonts.string() +
                       "</dir>\n"
                       "  <cachedir>" +
                       (m_others_home / "font-cache").string() +
                       "</cachedir>\n"
                       "  <cachedir>" +
                       m_her_cache.string() +
                       "</cachedir>\n"
                       "</fontconfig>\n");
        for (fs::recursive_directory_iterator it(m_home), end; it != end; ++it)
            ASSERT_EQ(0, ::lchown(it->path().c_str(), user_a, group_a));

        // The window mode, on her display, with her HOME (as `sudo -E` or
        // `su` keep it) and nothing else pointing the toolkit elsewhere.
        use_window_mode(m_home);
    }

    // `argv` started with the case's environment, less the folders that
    // would take the toolkit's settings from elsewhere than her HOME, and
    // with no input.
    void start(std::vector<std::string> argv)
    {
        std::vector<std::string> command = {"/usr/bin/env"};
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            command.push_back("-u");
            command.push_back(name);
        }
        command.insert(command.end(), argv.begin(), argv.end());
        for (const auto& word : {"/bin/sh", "-c", "exec \"$0\" < /dev/null", QUARVO_INSTALLER_PATH})
            command.push_back(word);
        m_case->start({}, command);
    }

    static std::string read_file_if_any(const fs::path& file)
    {
        return fs::exists(file) ? read_file(file) : std::string();
    }
    fs::path marker(uid_t uid) const { return records() / ("module-loaded-by-" + std::to_string(uid)); }

    vyro::testing::child m_manager;
    fs::path m_others_home;
    fs::path m_home;
    fs::path m_her_cache;
};

TEST_F(root_session, root_loads_no_module_of_her_session_and_writes_no_font_cache_where_she_says)
{
    const auto others_before = snapshot(m_others_home, vanished_entry::left_out);
    struct root_case {
        const char* name;
        const char* elevation;  // the variable naming her; none for root's own run
    };
    const root_case cases[] = {
        {"root for her through sudo", "SUDO_UID"},
        {"root for her through pkexec", "PKEXEC_UID"},
        {"root's own run, typed into her session", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_case->environment.erase("SUDO_UID");
        m_case->environment.erase("PKEXEC_UID");
        if (c.elevation != nullptr)
            m_case->environment[c.elevation] = std::to_string(user_a);
        // No input: drawn on the terminal, the run ends when its input does.
        // A window would never end by itself: it loads the module at once
        // and writes the font cache once it draws its texts.
        start({});
        const bool ended = vyro::testing::eventually(
            [&] {
                return m_case->program().exited() ||
                       (fs::exists(marker(0)) && snapshot(m_others_home, vanished_entry::left_out) != others_before);
            },
            run_deadline);
        m_case->program().end(SIGTERM);
        const run_outcome outcome = m_case->finish();
        EXPECT_TRUE(ended) << outcome.error_output;
        EXPECT_FALSE(fs::exists(marker(0))) << outcome.error_output;
        EXPECT_EQ(others_before, snapshot(m_others_home, vanished_entry::left_out));
        EXPECT_EQ("", not_owned_by(m_home, user_a));
        EXPECT_EQ(0u, outcome.output.find("Drawing on the terminal: this installer runs as root, which opens no "
                                          "window"))
            << outcome.output;
    }
}

TEST_F(root_session, her_own_run_still_opens_its_window_in_her_session)
{
    const auto others_before = snapshot(m_others_home, vanished_entry::left_out);
    start({"/usr/bin/setpriv", "--reuid=" + std::to_string(user_a), "--regid=" + std::to_string(group_a),
           "--clear-groups"});
    // Her toolkit loads what her session announces and caches her fonts
    // where her fonts.conf says, as any program of hers would.
    const bool loaded = vyro::testing::eventually(
        [&] { return fs::exists(marker(user_a)) && fs::exists(m_her_cache) && !fs::is_empty(m_her_cache); },
        run_deadline);
    m_case->program().end(SIGTERM);
    const run_outcome outcome = m_case->finish();
    EXPECT_TRUE(loaded) << outcome.error_output;
    EXPECT_EQ(std::string::npos, outcome.output.find("Drawing on the terminal")) << outcome.output;
    EXPECT_FALSE(fs::exists(marker(0)));
    EXPECT_EQ(others_before, snapshot(m_others_home, vanished_entry::left_out));
    EXPECT_EQ("", not_owned_by(m_home, user_a));
}

// What root starts (the build's installer program) gets root's own home,
// from the account database, and neither her display nor her settings
// folders, whatever the environment root was started with named.
TEST_F(root_session, what_root_starts_gets_roots_own_home_and_nothing_of_her_session)
{
    publish_recording_build(7, {},
                            "#!/bin/sh\necho \"$(id -u) HOME=$HOME DISPLAY=${DISPLAY-} "
                            "XDG_CONFIG_HOME=${XDG_CONFIG_HOME-}\" > '" +
                                (records() / "run.").string() + "'\"$(date +%s%N)\"\n");
    m_case->environment["XDG_CONFIG_HOME"] = (m_home / ".config").string();
    const std::string roots_home = (root() / vyro::testing::home_of(0).substr(1)).string();
    struct root_case {
        const char* name;
        const char* elevation;
    };
    const root_case cases[] = {
        {"root for her through sudo", "SUDO_UID"},
        {"root for her through pkexec", "PKEXEC_UID"},
        {"root's own run", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (fs::directory_iterator it(records()), end; it != end; ++it)
            if (it->path().filename().string().rfind("run.", 0) == 0)
                fs::remove(it->path());
        m_case->environment.erase("SUDO_UID");
        m_case->environment.erase("PKEXEC_UID");
        // A fresh shared folder with the channel, of whoever the run works for.
        fs::remove_all(shared());
        if (c.elevation != nullptr) {
            m_case->environment[c.elevation] = std::to_string(user_a);
            storage_of(shared(), user_a, group_a, 0755);
        } else {
            storage_of(shared(), 0, 0, 0755);
        }
        expect_completed(m_case->run(silent()));
        EXPECT_EQ(std::vector<std::string>{"0 HOME=" + roots_home + " DISPLAY= XDG_CONFIG_HOME="}, runs());
    }
}

}  // namespace
}  // namespace vyro::osx::testing
