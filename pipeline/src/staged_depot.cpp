#include "staged_depot.hpp"

#include <stdexcept>
#include <system_error>

#include "vyro/kit/durability.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/paths/storage_folders.hpp"

namespace vyro::pipeline {

staged_depot::staged_depot(context_t context, vyro::kit::directory downloads, std::string staging, std::string capsule,
                           std::vector<std::string> files, std::string digest)
    : m_context(std::move(context)), m_downloads(std::move(downloads)), m_staging(std::move(staging)),
      m_capsule(std::move(capsule)), m_files(std::move(files)), m_digest(std::move(digest))
{
}

staged_depot::~staged_depot()
{
    if (!m_published && !m_discarded)
        discard(false);
}

std::string staged_depot::publish()
{
    const std::string& build = m_context.build_id();
    const std::string& name = m_context.depot_name();
    if (!vyro::kit::is_one_path_component(build) || !vyro::kit::is_one_path_component(name))
        throw std::runtime_error("Invalid depot folder '" + build + "/" + name + "'");
    std::error_code ec;
    std::string problem;
    // The saved state will say the depot is here: its files and folders are
    // on the disk before the tree gets its name (the unpacker started their
    // write-back as it closed each file, so one flush of the file system
    // mostly waits for what is already on its way).
    {
        const vyro::kit::directory staging = m_downloads.open_folder(m_staging, ec);
        if (!staging || !vyro::kit::sync_file_system(staging, ec))
            throw std::runtime_error("Cannot write depot folder '" + m_downloads.path() + "/" + m_staging +
                                     "' to the disk: " + ec.message());
    }
    // A build folder made now is an entry of "depots" that must last as well.
    const vyro::kit::directory depots = paths::open_depots_folder(ec, &problem);
    const bool fresh_build = depots && depots.info(build, ec).kind == vyro::kit::entry_info::kind_t::missing;
    ec.clear();
    problem.clear();
    const vyro::kit::directory folder = paths::open_build_folder(build, ec, &problem);
    if (!folder)
        throw std::runtime_error("Cannot open the folder of build '" + build + "' below '" +
                                 paths::storage_folder_path().string() +
                                 "': " + (problem.empty() ? ec.message() : problem));
    const std::string target = folder.path() + "/" + name;
    // An earlier unpacking of the same depot (a run that ended before its
    // state was saved) makes way: into the private folder, then removed.
    const vyro::kit::entry_info existing = folder.info(name, ec);
    if (ec)
        throw std::runtime_error("Cannot look at '" + target + "': " + ec.message());
    const std::string old = m_staging + ".old";
    VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Publishing\n", name.c_str());
    if (existing.kind != vyro::kit::entry_info::kind_t::missing) {
        if (!m_downloads.remove_all(old, ec) && ec)
            throw std::runtime_error("Cannot remove '" + m_downloads.path() + "/" + old + "': " + ec.message());
        if (!folder.rename(name, m_downloads, old, ec))
            throw std::runtime_error("Cannot move '" + target + "' aside: " + ec.message());
    }
    if (!m_downloads.rename(m_staging, folder, name, ec))
        throw std::runtime_error("Cannot publish depot folder '" + target + "': " + ec.message());
    m_published = true;
    // Nothing is left under the key's names.
    m_claim.reset();
    VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Published\n", name.c_str());
    // The rename outlives a crash before the state saying so is written.
    if (!vyro::kit::sync_folder(folder, ec))
        VYRO_LOG_WARNING("pipeline", "Cannot sync '%s': %s\n", folder.path().c_str(), ec.message().c_str());
    if (fresh_build && !vyro::kit::sync_folder(depots, ec))
        VYRO_LOG_WARNING("pipeline", "Cannot sync '%s': %s\n", depots.path().c_str(), ec.message().c_str());
    if (existing.kind != vyro::kit::entry_info::kind_t::missing && !m_downloads.remove_all(old, ec) && ec)
        VYRO_LOG_ERROR("pipeline", "Failed to remove the replaced depot folder '%s/%s': %s\n",
                       m_downloads.path().c_str(), old.c_str(), ec.message().c_str());
    return paths::depot_folder_path(build, name).string();
}

void staged_depot::discard(bool with_capsule)
{
    // Once given back, the names may be another chain's: they are touched once.
    if (m_discarded)
        return;
    m_discarded = true;
    if (m_downloads) {
        std::error_code ec;
        if (!m_published && !m_staging.empty() && !m_downloads.remove_all(m_staging, ec) && ec)
            VYRO_LOG_ERROR("pipeline", "Failed to remove staging folder '%s/%s': %s\n", m_downloads.path().c_str(),
                           m_staging.c_str(), ec.message().c_str());
        if (with_capsule && !m_capsule.empty() && !m_downloads.remove(m_capsule, ec) && ec)
            VYRO_LOG_ERROR("pipeline", "Failed to remove capsule '%s/%s': %s\n", m_downloads.path().c_str(),
                           m_capsule.c_str(), ec.message().c_str());
    }
    m_claim.reset();
}

}  // namespace vyro::pipeline
