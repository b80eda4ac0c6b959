// Promotion of the next build, and the offering of present depots' files
// through the local content registry.

#include <boost/filesystem/path.hpp>

#include <random>
#include <system_error>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/pipeline/storage_folders.hpp"
#include "vyro/util/problem_reports.hpp"
#include "vyro/util/pipeline_uri.hpp"

namespace vyro::pipeline {

namespace updates = vyro::protocol::updates;

void pipeline::promote_build()
{
    vyro::util::writer_lock_guard guard(*this);
    const std::string old_id = m_current.build_id();
    // The build id names one folder below "depots", nothing else.
    if (!old_id.empty() && vyro::kit::is_one_path_component(old_id)) {
        const auto folder = storage_folder_path() / s_foldername_depots / old_id;
        std::error_code ec;
        const auto depots = open_work_folder(s_foldername_depots, 0755, ec);
        const auto downloads = depots ? open_work_folder(download_folder_name, 0700, ec) : vyro::kit::directory();
        if (depots && downloads && depots.info(old_id, ec).kind != vyro::kit::entry_info::kind_t::missing) {
            VYRO_LOG_INFO("pipeline", "Removing obsolete depot checkout folder: %s\n", folder.string().c_str());
            // Out of the way at once (one rename); its contents go in the
            // background, not under the lock.
            const std::string aside = old_id + ".old-" + std::to_string(std::random_device()());
            if (depots.rename(old_id, downloads, aside, ec)) {
                _in_background([aside, folder] {
                    std::error_code remove_ec;
                    const auto holder = open_work_folder(download_folder_name, 0700, remove_ec);
                    if (holder && (holder.remove_all(aside, remove_ec) || !remove_ec))
                        return;
                    VYRO_LOG_ERROR("pipeline", "Failed to remove local depot folder with %d: %s\n", remove_ec.value(),
                                   remove_ec.message().c_str());
                    vyro::util::problem_reports::simple_event(vyro::crash_reporting::error, "pipeline",
                                                              "failed to remove local depot folder: %s",
                                                              folder.string().c_str());
                });
            }
        }
        if (ec) {
            VYRO_LOG_ERROR("pipeline", "Failed to remove local depot folder with %d: %s\n", ec.value(),
                           ec.message().c_str());
            vyro::util::problem_reports::simple_event(vyro::crash_reporting::error, "pipeline",
                                                      "failed to remove local depot folder: %s",
                                                      folder.string().c_str());
        }
    }
    m_current = m_next;
    m_next.Clear();
    _save_current_depository();
    _save_next_depository();
}

void pipeline::set_local_content(local_content* registry)
{
    vyro::util::writer_lock_guard guard(*this);
    m_local_content = registry;
}

void pipeline::_mount_depots()
{
    m_mounting_enabled = true;
    for (const auto& depot : m_current.depots())
        if (depot.state() == updates::Depot_State_PRESENT)
            _mount_depot(depot);
}

void pipeline::_mount_depot(const Depot& depot)
{
    if (!m_mounting_enabled || m_local_content == nullptr)
        return;
    for (const auto& name : depot.files()) {
        const auto path = boost::filesystem::path(depot.local_folder()) / name;
        try {
            const std::string content_path =
                m_local_content->add_local_content(depot.name() + "/" + name, path.string());
            m_local_urls[vyro::util::pipeline_uri(depot.name(), name).uri()] = content_path;
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR("pipeline", "Failed to mount '%s' of depot '%s': %s\n", name.c_str(), depot.name().c_str(),
                           e.what());
        }
    }
}

std::string pipeline::pipeline_uri_to_local_url(const std::string& uri) const
{
    vyro::util::reader_lock_guard guard(const_cast<pipeline&>(*this));
    const auto found = m_local_urls.find(uri);
    if (found == m_local_urls.end() || m_local_content == nullptr)
        return "";
    return m_local_content->get_proper_url(found->second);
}

}  // namespace vyro::pipeline
