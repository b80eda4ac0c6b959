#include <cstdio>
#include <system_error>

#include <boost/filesystem/operations.hpp>

#include "sentry_impl.hpp"
#include "vyro/crashkit/files.hpp"
#include "vyro/kit/atomic_file.hpp"

namespace vyro::crash_reporting {

namespace {

constexpr std::size_t max_copy_size = 16u << 20;

}  // namespace

std::string sentry::impl::manual_report_folder() const
{
    boost::system::error_code ec;
    return boost::filesystem::temp_directory_path(ec).string();
}

std::list<std::string> sentry::impl::manual_event_begin()
{
    bool was_initialized = false;
    {
        vyro::util::reader_lock_guard guard(m_lock);
        was_initialized = m_initialized;
    }
    on_opt_in_changed(true);

    std::string folder_path;
    std::error_code ec;
    const auto folder = vyro::crashkit::private_folder(manual_report_folder(), "vyro_error_report", folder_path, ec);
    if (ec) {
        if (!was_initialized)
            on_opt_in_changed(false);
        throw std::system_error(ec, "cannot use the private report folder " + folder_path);
    }

    std::list<std::string> result;
    for (const auto& attachment : get_attachments()) {
        const std::string name = attachment.filename().string();
        bool copied = false;
        ec.clear();
        const auto bytes = vyro::crashkit::read_file_tail(attachment.string(), max_copy_size, ec);
        if (bytes) {
            const std::string scrubbed = scrub_string(*bytes);
            vyro::kit::atomic_file copy;
            copied = copy.open(folder, name, 0400, ec) && copy.write(scrubbed.data(), scrubbed.size(), ec) &&
                     copy.commit(ec);
        }
        if (!copied) {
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
