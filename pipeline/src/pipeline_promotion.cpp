// Promotion of the next build, and the offering of present depots' files
// through the local content registry.

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <vector>
#include <system_error>

#include <nlohmann/json.hpp>

#include "state_file.hpp"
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

// The record of a removal of older builds under way, in "downloads": the
// builds it keeps (current and next) and the folders of "depots" it moves
// aside. Written before a promotion is saved (or, without one, before the
// first folder is moved), removed once the folders are gone and the cache
// is pruned.
const std::string removal_record_name = "older-builds.removing";
constexpr std::size_t max_removal_record_size = 1u << 20;

void report_removal_failure(const std::string& folder, const std::error_code& ec)
{
    VYRO_LOG_ERROR("pipeline", "Failed to remove local depot folder with %d: %s\n", ec.value(), ec.message().c_str());
    vyro::util::problem_reports::simple_event(vyro::crash_reporting::error, "pipeline",
                                              "failed to remove local depot folder: %s", folder.c_str());
}

std::string removal_record_path(const vyro::kit::directory& downloads)
{
    return downloads.path() + "/" + removal_record_name;
}

bool write_removal_record(const vyro::kit::directory& downloads, const std::string& current, const std::string& next,
                          const std::vector<std::string>& older)
{
    nlohmann::json record = {{"current", current}, {"next", next}, {"remove", older}};
    std::string text;
    try {
        // A folder name that is not UTF-8 is recorded with its bad bytes
        // replaced: the finish then finds no such folder and leaves it.
        text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        VYRO_LOG_WARNING("pipeline", "Cannot record the removal of older builds: %s\n", e.what());
        return false;
    }
    std::string reason;
    if (state_file::write_atomically(removal_record_path(downloads), text, 0600, reason))
        return true;
    VYRO_LOG_WARNING("pipeline", "Cannot record the removal of older builds: %s\n", reason.c_str());
    return false;
}

bool read_removal_record(const vyro::kit::directory& downloads, std::string& current, std::string& next,
                         std::vector<std::string>& older)
{
    const std::string path = removal_record_path(downloads);
    std::string text, reason;
    switch (state_file::read_trusted(path, max_removal_record_size, text, reason)) {
    case state_file::read_result::ok:
        break;
    case state_file::read_result::missing:
        return false;
    default:
        VYRO_LOG_WARNING("pipeline", "Ignoring '%s': %s\n", path.c_str(), reason.c_str());
        return false;
    }
    try {
        const auto record = nlohmann::json::parse(text);
        current = record.at("current").get<std::string>();
        next = record.at("next").get<std::string>();
        for (const auto& name : record.at("remove"))
            older.push_back(name.get<std::string>());
    } catch (const std::exception& e) {
        VYRO_LOG_WARNING("pipeline", "Ignoring '%s': %s\n", path.c_str(), e.what());
        current.clear();
        next.clear();
        older.clear();
    }
    return true;
}

void remove_removal_record(const vyro::kit::directory& downloads)
{
    std::error_code ec;
    if (!downloads.remove(removal_record_name, ec) && ec)
        VYRO_LOG_ERROR("pipeline", "Failed to remove '%s': %s\n", removal_record_path(downloads).c_str(),
                       ec.message().c_str());
}

// Moves each of `names` from "depots" into "downloads" under a name marked as
// a moved build; returns the new names of those moved.
std::vector<std::string> move_builds_aside(const vyro::kit::directory& depots, const vyro::kit::directory& downloads,
                                           const std::vector<std::string>& names)
{
    std::vector<std::string> aside;
    for (const auto& name : names) {
        const std::string folder = depots.path() + "/" + name;
        VYRO_LOG_INFO("pipeline", "Removing obsolete depot checkout folder: %s\n", folder.c_str());
        const std::string moved = name + moved_build_mark + std::to_string(std::random_device()());
        std::error_code ec;
        if (depots.rename(name, downloads, moved, ec))
            aside.push_back(moved);
        else
            report_removal_failure(folder, ec);
    }
    return aside;
}

}  // namespace

struct pipeline::older_builds_removal {
    vyro::kit::directory depots;
    vyro::kit::directory downloads;
    std::vector<std::string> older;
    // Whether there is anything to do: the folders to move, and the cache.
    bool pruning = false;
    bool recorded = false;
    std::uint64_t generation = 0;
};

void pipeline::promote_build()
{
    vyro::util::writer_lock_guard guard(*this);
    // The removal is recorded before the promotion is saved: a kill after
    // "current.json" names the new build finds the record, which names the
    // builds it replaced; one before leaves a record of builds that are not
    // the current ones, which the next check drops.
    older_builds_removal removal = _record_older_builds(m_next.build_id(), std::string());
    m_current = m_next;
    m_next.Clear();
    _save_current_depository();
    VYRO_LOG_INFO("pipeline", "Promoted build '%s' to the installed one\n", m_current.build_id().c_str());
    _save_next_depository();
    _remove_recorded_builds(std::move(removal));
}

void pipeline::remove_older_builds()
{
    vyro::util::writer_lock_guard guard(*this);
    _remove_older_builds();
}

void pipeline::_remove_older_builds()
{
    _remove_recorded_builds(_record_older_builds(m_current.build_id(), m_next.build_id()));
}

pipeline::older_builds_removal pipeline::_record_older_builds(const std::string& kept, const std::string& next)
{
    older_builds_removal removal;
    // With neither build known nothing tells what is older.
    if (kept.empty() && next.empty())
        return removal;
    // Every other build's folder below "depots" (the one the installed build
    // replaces, those an earlier launch forgot about) goes.
    std::error_code ec;
    removal.depots = paths::open_depots_folder(ec);
    removal.downloads = removal.depots ? paths::open_download_folder(ec) : vyro::kit::directory();
    const std::vector<std::string> names = removal.downloads ? removal.depots.list(ec) : std::vector<std::string>();
    if (ec && names.empty())
        report_removal_failure(removal.depots ? removal.depots.path() : paths::storage_folder_path().string(), ec);
    for (const auto& name : names)
        if (name != kept && name != next)
            removal.older.push_back(name);
    removal.pruning = true;
    if (!removal.downloads)
        return removal;
    // The record stays until the folders are gone and the cache is pruned:
    // a kill anywhere before leaves the rest for the next check.
    std::lock_guard<std::mutex> lock(m_removing_mutex);
    removal.recorded = write_removal_record(removal.downloads, kept, next, removal.older);
    if (removal.recorded) {
        removal.generation = ++m_record_generation;
        m_record_owned = true;
        VYRO_LOG_INFO("pipeline", "Recorded the removal of %zu older builds' folders, keeping '%s' and '%s'\n",
                      removal.older.size(), kept.c_str(), next.c_str());
    }
    return removal;
}

void pipeline::_remove_recorded_builds(older_builds_removal removal)
{
    if (!removal.pruning)
        return;
    // Out of the way at once, one rename each into the private download
    // folder, their contents in the background, not under the lock.
    // Entries are renamed, never followed: a link goes as a link.
    std::vector<std::string> aside;
    if (removal.depots && removal.downloads)
        aside = move_builds_aside(removal.depots, removal.downloads, removal.older);
    _remove_moved(std::move(aside), _capsule_pruning(), removal.recorded ? removal.generation : 0);
}

std::function<void()> pipeline::_capsule_pruning() const
{
    std::set<std::string> macs;
    for (const auto* build : {&m_current, &m_next})
        for (const auto& depot : build->depots())
            macs.insert(depot.mac());
    cache_manager* cache = m_cache.get();
    return [macs, cache] {
        // The capsules only older builds had: no delta is made against them
        // and no depot of the kept build is served from them.
        if (cache != nullptr)
            cache->keep_only(macs);
    };
}

void pipeline::_remove_moved(std::vector<std::string> names, std::function<void()> then, std::uint64_t record)
{
    {
        std::lock_guard<std::mutex> lock(m_removing_mutex);
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [this](const std::string& name) { return !m_removing.insert(name).second; }),
                    names.end());
    }
    _in_background([this, names, then, record] {
        std::error_code remove_ec;
        const auto holder = paths::open_download_folder(remove_ec);
        for (const auto& moved : names) {
            VYRO_LOG_INFO("pipeline", "Removing the contents of the older build's folder '%s'\n", moved.c_str());
            if (!holder || (!holder.remove_all(moved, remove_ec) && remove_ec))
                report_removal_failure(holder ? holder.path() + "/" + moved : moved, remove_ec);
        }
        {
            std::lock_guard<std::mutex> lock(m_removing_mutex);
            for (const auto& moved : names)
                m_removing.erase(moved);
        }
        if (then)
            then();
        // Done: the record goes, unless a later removal wrote its own.
        std::lock_guard<std::mutex> lock(m_removing_mutex);
        if (record != 0 && record == m_record_generation) {
            m_record_owned = false;
            if (holder)
                remove_removal_record(holder);
        }
    });
}

bool pipeline::_finish_cut_removal()
{
    {
        // A removal of this process is still under way: the record is its.
        std::lock_guard<std::mutex> lock(m_removing_mutex);
        if (m_record_owned)
            return false;
    }
    std::error_code ec;
    const auto downloads = paths::open_download_folder(ec);
    if (!downloads)
        return false;
    std::string current, next;
    std::vector<std::string> older;
    if (!read_removal_record(downloads, current, next, older))
        return false;
    // A launch that cleared the saved builds (the installer application
    // does) knows them only once the details are read: the record waits.
    if (m_current.build_id().empty() && m_next.build_id().empty() && (!current.empty() || !next.empty()))
        return false;
    // Only what the cut removal meant to remove, and only while the build
    // it kept installed is still the current one and its next one the next
    // (a promotion cut before "next.json" was cleared still has it): never
    // either of them, whatever the record says.
    const bool same_builds = (!current.empty() || !next.empty()) && current == m_current.build_id() &&
                             (next == m_next.build_id() || next.empty());
    if (!same_builds) {
        VYRO_LOG_WARNING("pipeline",
                         "A cut removal of older builds kept builds '%s' and '%s', but the builds are '%s' and "
                         "'%s' now: its record is dropped and nothing it names is removed\n",
                         current.c_str(), next.c_str(), m_current.build_id().c_str(), m_next.build_id().c_str());
        remove_removal_record(downloads);
        return false;
    }
    const auto depots = paths::open_depots_folder(ec);
    std::vector<std::string> left;
    for (const auto& name : older) {
        const bool one_component = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
        if (!depots || !one_component || name == m_current.build_id() || name == m_next.build_id())
            continue;
        std::error_code info_ec;
        if (depots.info(name, info_ec).kind != vyro::kit::entry_info::kind_t::missing)
            left.push_back(name);
    }
    VYRO_LOG_INFO("pipeline", "Finishing the removal of older builds that a kill or power cut stopped\n");
    std::vector<std::string> aside = move_builds_aside(depots, downloads, left);
    // The record goes once the finish has removed and pruned what it would
    // have: this finish may be cut too.
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_removing_mutex);
        generation = ++m_record_generation;
        m_record_owned = true;
    }
    _remove_moved(std::move(aside), _capsule_pruning(), generation);
    return true;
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
    _finish_cut_removal();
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
