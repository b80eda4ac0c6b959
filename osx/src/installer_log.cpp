/*
 * Writes time-stamped installer messages to one log file, or to standard error when that file
 * cannot be used. The constructor makes that choice once, and m_file holds the result for the
 * object's life. Both write and line end in put, which builds the full line and sends it out under
 * m_mutex. An empty path from user_log_file means that no home folder was found.
 */
#include "vyro/osx/installer_log.hpp"

#include <unistd.h>

#include <ctime>

#include "vyro/kit/directory.hpp"
#include "vyro/util/platform_osx.hpp"

namespace vyro::osx {

namespace {

const char* const log_folder = "Library/Logs/QUARVO";
const char* const log_name = "quarvo_installer.log";

std::string stamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct, so put can call this before it takes the lock.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

installer_log::installer_log(const boost::filesystem::path& file)
{
    if (file.empty()) {
        // user_log_file had no home to give: its reason is the run's one
        // account answer, the same at every ask.
        std::string why;
        vyro::util::platform::get_home_directory(&why);
        put("quarvo_installer", "no log file in the user's home folder (" + why + "); logging to standard error");
        return;
    }
    std::error_code ec;
    std::string problem;
    const auto folder = vyro::kit::directory::create(file.parent_path().string(), 0700, ec, &problem);
    const std::string leaf = file.filename().string();
    vyro::kit::unique_fd fd = folder ? folder.open_for_update(leaf, 0600, ec) : vyro::kit::unique_fd();
    // Moving to the end keeps what is already in the file, and new lines follow it.
    if (fd && ::lseek(fd.get(), 0, SEEK_END) >= 0) {
        m_file = std::move(fd);
        m_file_path = file.string();
        return;
    }
    // Without a folder, problem still holds the text create gave; only a failed open needs its own
    // reason.
    if (folder) {
        // A link at the file's name is never followed: say so, not just
        // that it was refused.
        std::error_code looked;
        const bool link = folder.info(leaf, looked).kind == vyro::kit::entry_info::kind_t::link;
        problem = link ? "'" + file.string() + "' is a link, which is not followed" : ec.message();
    }
    put("quarvo_installer",
        "cannot open the log file '" + file.string() + "': " + problem + "; logging to standard error");
}

boost::filesystem::path installer_log::user_log_file()
{
    const boost::filesystem::path home = vyro::util::platform::get_home_directory();
    // An empty home is returned as is; joining it would give a path relative to the working
    // directory.
    return home.empty() ? home : home / log_folder / log_name;
}

void installer_log::write(const vyro::kit::log_entry& entry)
{
    std::string message = entry.message;
    // put adds the newline itself, so "done\n\n" becomes "done" and leaves no blank line. Newlines
    // inside the message stay.
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    put(entry.subsystem, message);
}

void installer_log::line(const std::string& text) { put("quarvo_installer", text); }

void installer_log::put(const std::string& subsystem, const std::string& text)
{
    const std::string out =
        stamp() + " quarvo_installer[" + std::to_string(::getpid()) + "] " + subsystem + ": " + text + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    // A failed write is dropped, as the log has no other place to report it.
    std::error_code ignored;
    vyro::kit::write_all(m_file ? m_file.get() : STDERR_FILENO, out.data(), out.size(), ignored);
}

}  // namespace vyro::osx
