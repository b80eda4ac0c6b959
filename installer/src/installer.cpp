/*
 * Replaces the installed build with a downloaded one, or adds a single depot, and keeps the
 * installation record in step. A full install runs the old record's uninstaller, clears the
 * record, promotes the build and then installs its present depots one by one. The record in
 * m_installation is shared by these steps: it is loaded before the work and saved after it. The
 * public entry points take the object's lock, while the underscore helpers take none themselves.
 * Exceptions end at the entry points, which log them and return false.
 */
#include "vyro/installer/installer.hpp"

#include <exception>
#include <locale>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "vyro/paths/storage_folders.hpp"
#include "vyro/installer/launcher.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/sentinel/sentinel.hpp"

namespace vyro::installer {

namespace {

bool has_present_depot(const vyro::protocol::updates::Depository& depository)
{
    for (const auto& depot : depository.depots())
        if (depot.state() == vyro::protocol::updates::Depot::PRESENT)
            return true;
    return false;
}

}  // namespace

installer::installer(std::unique_ptr<build_source> builds) : m_builds(std::move(builds))
{
    // This changes path conversion for the whole process, not just this object. The locale takes
    // ownership of the facet, so the bare new needs no delete.
    boost::filesystem::path::imbue(std::locale(std::locale(), new boost::filesystem::detail::utf8_codecvt_facet));
}

installer::~installer() = default;

bool installer::install()
{
    vyro::util::writer_lock_guard guard(*this);
    try {
        // Checked before anything is stopped or uninstalled, so that without a downloaded build
        // the current installation stays as it is and the call counts as success.
        if (!has_present_depot(m_builds->next_depository())) {
            VYRO_LOG_INFO("installer", "%s", "No downloaded build to install; nothing changed.\n");
            return true;
        }
        VYRO_LOG_ERROR("installer", "%s", "Stopping the filesystem watcher.\n");
        // Asking is_created first avoids creating a watcher just to stop it.
        if (vyro::util::singleton<vyro::sentinel>::is_created())
            vyro::util::singleton<vyro::sentinel>::instance()->stop();

        _load_installation();
        // The uninstaller is named by the old record, so this must run before the record is
        // cleared.
        if (m_installation.has_uninstaller()) {
            VYRO_LOG_INFO("installer", "%s", "Launching uninstaller of previous installation...\n");
            launch_and_wait(m_installation.uninstaller());
        }
        m_installation.Clear();
        // Has to precede the next line, which installs from current_depository().
        m_builds->promote_build();
        const bool whole = _install_depository(m_builds->current_depository());
        // Saved even when a depot failed, so the record still covers a partial install. An
        // exception skips the save.
        _save_installation();
        repair_path_permissions(true);
        return whole;
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("installer", "Failed to install software: %s\n", e.what());
        return false;
    }
}

bool installer::install_depot(const vyro::protocol::updates::Depot& depot, tag_dictionary tags,
                              std::vector<std::string> file_groups)
{
    vyro::util::writer_lock_guard guard(*this);
    try {
        // Unlike install(), this does not clear the loaded record, so the depot is handled on top
        // of what is already recorded.
        _load_installation();
        const bool result = _install_depot(depot, tags, file_groups);
        _save_installation();
        return result;
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("installer", "Failed to install depot %s: %s\n", depot.name().c_str(), e.what());
        return false;
    }
}

bool installer::desktop_shortcuts_present(const vyro::protocol::installer::Installation&) { return false; }

vyro::protocol::installer::Installation installer::installation() const
{
    // The guard needs a non-const object, hence the cast. The record is returned as a copy made
    // under the lock, so the caller can use it after the lock is released.
    vyro::util::reader_lock_guard guard(const_cast<installer&>(*this));
    return m_installation;
}

bool installer::_install_depository(const vyro::protocol::updates::Depository& depository)
{
    // No file group is asked for, so a depot's result says only whether it
    // was taken whole; a depot without an install plan installs nothing.
    const tag_dictionary tags{{"{plugin_path}", ""}};
    bool whole = true;
    for (const auto& depot : depository.depots()) {
        if (depot.state() != vyro::protocol::updates::Depot::PRESENT)
            continue;
        const auto manifest = load_manifest(depot);
        // A failed depot only lowers the result; the loop goes on with the others.
        if (manifest.has_installer() && !_install_depot(depot, manifest.installer(), tags, {}))
            whole = false;
    }
    return whole;
}

bool installer::_install_depot(const vyro::protocol::updates::Depot& depot, tag_dictionary tags,
                               std::vector<std::string> file_groups)
{
    const auto manifest = load_manifest(depot);
    if (!manifest.has_installer())
        return false;
    return _install_depot(depot, manifest.installer(), std::move(tags), std::move(file_groups));
}

void installer::_load_installation()
{
    // A missing file keeps the record in memory; a present but unusable one
    // gives an empty record (load_installation logs why).
    const auto file = vyro::paths::storage_file(vyro::paths::installation_file_name);
    boost::system::error_code ec;
    // symlink_status looks at the name itself, so a dangling link counts as present and goes to
    // load_installation, which refuses links.
    if (boost::filesystem::symlink_status(file, ec).type() != boost::filesystem::file_not_found)
        m_installation = load_installation(file);
}

void installer::_save_installation()
{
    save_installation(m_installation, vyro::paths::storage_file(vyro::paths::installation_file_name));
}

}  // namespace vyro::installer
