#pragma once
// The fixture of the tests that run quarvo_installer in window mode as
// several local users: GTK on a virtual X display of the test's own, and
// what those tests compare before and after a run (the entries of a folder
// with their kind, mode and owners).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "multi_user_fixture.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/virtual_display.hpp"

namespace vyro::osx::testing {

// What a snapshot does with an entry that goes while it is looked at (a
// cache being written): throws, or leaves it out.
enum class vanished_entry { fails, left_out };

// Every entry at and below `top` with its kind and mode, owner and group.
inline std::map<std::string, std::string> snapshot(const fs::path& top, vanished_entry vanished = vanished_entry::fails)
{
    std::map<std::string, std::string> out;
    const auto add = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (vanished == vanished_entry::fails)
                throw std::runtime_error("cannot look at " + path.string());
            return;
        }
        out[path.string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    };
    add(top);
    if (vanished == vanished_entry::fails) {
        for (fs::recursive_directory_iterator it(top), end; it != end; ++it)
            add(it->path());
        return out;
    }
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
        add(it->path());
    return out;
}

class window_mode : public multi_user {
protected:
    void SetUp() override
    {
        multi_user::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_xvfb = vyro::testing::find_program("Xvfb");
        if (m_xvfb.empty())
            GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    }

    // Starts the virtual display in the scratch root: "" once it is up, or
    // why it is not.
    std::string start_display() { return m_display.start(m_xvfb, root()); }

    // The case's runs in window mode: GTK on the virtual display, with
    // `home` as HOME, a fixed theme, its settings in memory and no
    // accessibility bus.
    void use_window_mode(const fs::path& home)
    {
        m_case->environment.erase("QUARVO_INSTALLER_TERMINAL");
        m_case->environment["DISPLAY"] = m_display.display();
        m_case->environment["GDK_BACKEND"] = "x11";
        m_case->environment["GTK_THEME"] = "Adwaita";
        m_case->environment["GSETTINGS_BACKEND"] = "memory";
        m_case->environment["NO_AT_BRIDGE"] = "1";
        m_case->environment["HOME"] = home.string();
    }

    std::string m_xvfb;
    vyro::testing::virtual_display m_display;
};

}  // namespace vyro::osx::testing
