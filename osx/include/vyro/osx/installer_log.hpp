#pragma once
// Where the installer's log goes: every entry of the process's logger
// manager (the pipeline's reasons, the engine's lookup, the kit's notes on
// what it renamed aside) and the delegate's own lines, one line each:
// "<date> <time> quarvo_installer[<pid>] <subsystem>: <message>".
//
// Standard error in the terminal and silent modes; with the window, the
// file "Library/Logs/QUARVO/quarvo_installer.log" in the user's home folder
// (made 0700 and 0600 when missing; appended to; standard error when it
// cannot be opened, with a line saying why). The file and its folders are
// reached as directory::create reaches a folder: root working for a user
// follows no link in a folder of hers, and the line names the link ("cannot
// open the log file '<file>': '<home>/Library/Logs' is a link in a folder of
// alice (uid 1000), which root does not follow; logging to standard
// error"). Writes are serialised and never throw; any thread.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vyro/kit/logger.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::osx {

class installer_log : public vyro::kit::log_sink {
public:
    // Lines to standard error.
    installer_log() = default;
    // Lines appended to `file`; standard error when it cannot be opened, or
    // when `file` is empty (user_log_file had none), with a first line
    // saying why.
    explicit installer_log(const boost::filesystem::path& file);

    // The log file in the home folder of the account the run works for
    // (util's get_home_directory: the run's one account lookup); empty when
    // that home cannot be had (a failed lookup, no home): never one below
    // $HOME.
    static boost::filesystem::path user_log_file();

    void write(const vyro::kit::log_entry& entry) override;
    // One of the delegate's lines.
    void line(const std::string& text);

    // The file the lines go to; empty for standard error.
    const std::string& file() const { return m_file_path; }

private:
    void put(const std::string& subsystem, const std::string& text);

    std::mutex m_mutex;
    vyro::kit::unique_fd m_file;
    std::string m_file_path;
};

}  // namespace vyro::osx
