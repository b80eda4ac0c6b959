// Promotion of the next build, and the offering of present depots' files
// through the local content registry.

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <random>
#include <set>
#include <vector>
#include <system_error>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/pipeline/cache_manager.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/util/problem_reports.hpp"
#include "vyro/util/pipeline_uri.hpp"

namespace vyro::pipeline {

namespace updates = vyro::protocol::updates;

namespace {

// What a build's folder is named once moved into "downloads" to be removed:
// "<build>.old-<random>", a name no transfer file takes (theirs are hex
// digests).
const std::string moved_build_mark = ".old-";

void report_removal_failure(const std::string& folder, const std::error_code& ec)
{
    VYRO_LOG_ERROR("pipeline", "Failed to remove local depot folder with %d: %s\n", ec.value(), ec.message().c_str());
    vyro::util::problem_reports::simple_event(vyro::crash_reporting::error, "pipeline",
                                              "failed to remove local depot folder: %s", folder.c_str());
}

}  // namespace

void pipeline::promote_build()
{
    vyro::util::writer_lock_guard guard(*this);
    m_current = m_next;
    m_next.Clear();
    _save_current_depository();
    _save_next_depository();
    _remove_older_builds();
}

void pipeline::remove_older_builds()
{
    vyro::util::writer_lock_guard guard(*this);
    _remove_older_builds();
}

void pipeline::_remove_older_builds()
{
    // With neither build known nothing tells what is older.
    const std::string& kept = m_current.build_id();
    const std::string& next = m_next.build_id();
    if (kept.empty() && next.empty())
        return;
    // Every other build's folder below "depots" (the one the installed build
    // replaced, those an earlier launch forgot about) goes: out of the way at
    // once, one rename each into the private download folder, their contents
    // in the background, not under the lock. Entries are renamed, never
    // followed: a link goes as a link.
    std::error_code ec;
    const auto depots = paths::open_depots_folder(ec);
    const auto downloads = depots ? paths::open_download_folder(ec) : vyro::kit::directory();
    std::vector<std::string> aside;
    const std::vector<std::string> names = downloads ? depots.list(ec) : std::vector<std::string>();
    for (const auto& name : names) {
        if (name == kept || name == next)
            continue;
        const std::string folder = depots.path() + "/" + name;
        VYRO_LOG_INFO("pipeline", "Removing obsolete depot checkout folder: %s\n", folder.c_str());
        const std::string moved = name + moved_build_mark + std::to_string(std::random_device()());
        if (depots.rename(name, downloads, moved, ec))
            aside.push_back(moved);
        else
            report_removal_failure(folder, ec);
    }
    if (ec && names.empty())
        report_removal_failure(depots ? depots.path() : paths::storage_folder_path().string(), ec);
    std::set<std::string> macs;
    for (const auto* build : {&m_current, &m_next})
        for (const auto& depot : build->depots())
            macs.insert(depot.mac());
    cache_manager* cache = m_cache.get();
    _remove_moved(std::move(aside), [macs, cache] {
        // The capsules only older builds had: no delta is made against them
        // and no depot of the kept build is served from them.
        if (cache != nullptr)
            cache->keep_only(macs);
    });
}

void pipeline::_remove_moved(std::vector<std::string> names, std::function<void()> then)
{
    {
        std::lock_guard<std::mutex> lock(m_removing_mutex);
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [this](const std::string& name) { return !m_removing.insert(name).second; }),
                    names.end());
    }
    _in_background([this, names, then] {
        std::error_code remove_ec;
        const auto holder = paths::open_download_folder(remove_ec);
        for (const auto& moved : names)
            if (!holder || (!holder.remove_all(moved, remove_ec) && remove_ec))
                report_removal_failure(holder ? holder.path() + "/" + moved : moved, remove_ec);
        {
            std::lock_guard<std::mutex> lock(m_removing_mutex);
            for (const auto& moved : names)
                m_removing.erase(moved);
        }
        if (then)
            then();
    });
}

void pipeline::_remove_moved_builds()
{
    std::error_code ec;
    const auto downloads = paths::open_download_folder(ec);
    std::vector<std::string> moved;
    for (const auto& name : downloads ? downloads.list(ec) : std::vector<std::string>())
        if (name.find(moved_build_mark) != std::string::npos)
            moved.push_back(name);
    for (const auto& name : moved)
        VYRO_LOG_INFO("pipeline", "Removing an older build's folder that a cut removal left: %s\n", name.c_str());
    if (!moved.empty())
        _remove_moved(std::move(moved), nullptr);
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
