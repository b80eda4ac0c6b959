/*
 * Switches reporting on, copies the attachments one by one into a private folder and returns the
 * paths of the files found there. A folder that cannot be prepared ends the run with an exception,
 * while a failed copy is reported and the loop goes on.
 */
#include <cstdio>
#include <system_error>

#include <boost/filesystem/operations.hpp>

#include "sentry_impl.hpp"
#include "vyro/crashkit/files.hpp"

namespace vyro::crash_reporting {

std::string sentry::impl::manual_report_folder() const
{
    // With an error code the lookup does not throw; on failure the result is an empty text.
    boost::system::error_code ec;
    return boost::filesystem::temp_directory_path(ec).string();
}

std::list<std::string> sentry::impl::manual_event_begin()
{
    bool was_initialized = false;
    {
        // The state must be read before the switch below changes it. The guard's block ends first,
        // so this lock is not held during that call.
        vyro::util::reader_lock_guard guard(m_lock);
        was_initialized = m_initialized;
    }
    on_opt_in_changed(true);

    std::string folder_path;
    std::error_code ec;
    const auto folder = vyro::crashkit::private_folder(manual_report_folder(), "vyro_error_report", folder_path, ec);
    if (ec) {
        // Reporting that was already on stays on.
        if (!was_initialized)
            on_opt_in_changed(false);
        throw std::system_error(ec, "cannot use the private report folder " + folder_path);
    }

    std::list<std::string> result;
    for (const auto& attachment : get_attachments()) {
        const std::string name = attachment.filename().string();
        // Drops the error a previous attachment may have left.
        ec.clear();
        // Whole and unchanged, as the files are; the copy replaces an older
        // one in one step and is read-only from the start.
        if (!vyro::crashkit::copy_file_into(attachment.string(), folder, name, 0400, ec)) {
            char message[512];
            std::snprintf(message, sizeof message, "Unable to copy attachments to temp folder: %d - %s\n", ec.value(),
                          ec.message().c_str());
            exception_event(level_t::error, "sentry::impl", "boost::filesystem::filesystem_error", message);
        }
        std::error_code info_error;
        if (folder.info(name, info_error).kind == vyro::kit::entry_info::kind_t::file)
            result.push_back(folder_path + "/" + name);
    }
    return result;
}

void sentry::impl::manual_event_end(bool opted_in) { on_opt_in_changed(opted_in); }

}  // namespace vyro::crash_reporting
