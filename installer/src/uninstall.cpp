// The staged uninstall, its variants, the removals of recorded paths and the
// progress reporting.

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "recorded_paths.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/installer/installer.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/platform_osx.hpp"
#include "vyro/util/process_control.hpp"
#include "vyro/util/uuid.hpp"

namespace vyro::installer {

namespace {

using status = uninstall_status;

// Counts slashes as a measure of nesting: "/a/b/c" gives 3 and "/a/b" gives 2. _uninstall_folders
// sorts by it.
std::size_t depth_of(const std::string& path)
{
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Logs a refusal; true when the path may be touched.
bool check_recorded(const std::string& path)
{
    if (detail::is_recorded_path_acceptable(path))
        return true;
    VYRO_LOG_ERROR("installer", "Refusing recorded path %s: not an absolute path inside %s\n", path.c_str(),
                   vyro::kit::fs_root().string().c_str());
    return false;
}

// A name for a file that could not be deleted; the random UUID as extension keeps it from meeting
// an existing name.
std::string renamed_path(const std::string& path)
{
    return detail::replace_extension(path, vyro::util::uuid::generate_random_uuid_string());
}

// rename_recorded takes only the new name within the folder, so the full renamed path is cut down
// to its last component.
std::string leaf_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void installer::publish_progress(uninstall_status new_status, float progress)
{
    VYRO_ASSERT(progress >= 0.0f);
    VYRO_ASSERT(progress <= 1.0f);
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> guard(m_status_lock, false);
    m_progress.store(progress);
    const auto value = static_cast<std::int32_t>(new_status);
    if (value != m_status) {
        m_status = value;
        // The callback runs with m_status_lock held, so it must be short and must not call
        // set_status_callback or cause another publish_progress, which take the same lock.
        if (m_status_callback)
            m_status_callback(new_status);
    }
}

float installer::get_progress() const { return m_progress.load(); }

void installer::set_status_callback(status_callback_t callback)
{
    // Taking the lock that publish_progress holds during the call keeps a callback from being
    // replaced while it runs.
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> guard(m_status_lock, false);
    m_status_callback = std::move(callback);
}

// Sets the sleep between two process queries and the total sleep allowed in _stop_processes. The
// step must be above zero, since the waited time grows only by it; a budget of zero kills without
// waiting. uninstall holds the same writer lock, so the values cannot change during its run.
void installer::set_process_wait(std::chrono::milliseconds step, std::chrono::milliseconds budget)
{
    vyro::util::writer_lock_guard guard(*this);
    m_wait_step = step;
    m_wait_budget = budget;
}

// An empty list means the default names. Otherwise the first name must be the frontend, as
// uninstall kills only that one by name, while nuke kills each name in the list.
void installer::set_product_programs(std::vector<std::string> names)
{
    vyro::util::writer_lock_guard guard(*this);
    m_product_programs = std::move(names);
}

// Runs the stages in a fixed order under the writer lock: processes, components, files, folders,
// renamed items, shortcuts, product information. A stage that leaves something behind publishes a
// status or logs it and the next stage still runs, so finished does not mean that everything is
// gone.
void installer::uninstall()
{
    vyro::util::writer_lock_guard guard(*this);
    // Declared out here so the controllers live until the method returns, across all removals, and
    // not just for one turn of the loop.
    std::vector<std::unique_ptr<vyro::util::process_control>> controllers;

    publish_progress(status::stopping_processes, 0.0f);
    _load_installation();
    if (!m_full_uninstall)
        _load_next_drivers();
    publish_progress(status::stopping_processes, 0.33f);
    const std::string frontend = vyro::paths::frontend_process_name_base();
    for (const auto& identifier : m_installation.process_control().identifiers()) {
        VYRO_LOG_INFO("installer", "Shutting down and locking %s\n", identifier.c_str());
        // The frontend gets no controller: it is killed by program name, and only if its
        // executable is still in place.
        if (identifier == frontend) {
            const auto executable = vyro::paths::frontend_executable_path();
            if (boost::filesystem::exists(executable))
                vyro::util::platform::kill(m_product_programs.empty() ? executable.filename().string()
                                                                      : m_product_programs.front());
            else
                VYRO_LOG_INFO("installer", "Cannot shutdown frontend: %s not found.", executable.string().c_str());
        } else {
            auto controller = vyro::util::process_control::create_process_controller(identifier);
            controller->shutdown_other_instances();
            controllers.push_back(std::move(controller));
        }
    }
    publish_progress(status::stopping_processes, 0.66f);
    // The requests above only ask the processes to end; this waits for them and kills those that
    // stay.
    _stop_processes();
    publish_progress(status::stopping_processes, 1.0f);

    // Must come before _uninstall_files, which takes deleted files off the list that library
    // unregistration walks.
    _remove_components();

    // Files go before folders because only empty folders are removed, and renamed items come after
    // both because the file stage adds to that list.
    _uninstall_files();
    _uninstall_folders();
    _uninstall_renamed();

    for (const auto& shortcut : m_installation.shortcuts())
        _uninstall_shortcut(shortcut);
    if (m_installation.has_product()) {
        VYRO_LOG_INFO("installer", "Removing product information for %s...\n", m_installation.product().name().c_str());
        if (!_unregister_product(m_installation.product())) {
            VYRO_LOG_WARNING("installer", "%s", "Failed to remove product information!\n");
            publish_progress(status::product_left, 0.0f);
        }
    }
    // full_uninstall still has data to remove after this and publishes finished itself.
    if (!m_full_uninstall)
        publish_progress(status::finished, 0.0f);
}

// Waits for each recorded process name in turn, with one budget shared by all. With a step of 100
// ms and a budget of 1000 ms, a first process that takes 700 ms leaves 300 ms for the rest; once
// the budget is used up, later names are killed at their first query without a sleep.
void installer::_stop_processes()
{
    // Only the sleeps count towards the budget; the process queries never
    // report the engine's own process.
    std::chrono::milliseconds waited{0};
    for (const auto& identifier : m_installation.process_control().identifiers()) {
        for (;;) {
            // Queried again on each turn, so a kill goes to the ids found just before it and not
            // to a list from before the sleep.
            std::vector<int> running = vyro::util::platform::get_pid_by_process_name(identifier);
            if (waited >= m_wait_budget) {
                publish_progress(status::processes_killed, 0.0f);
                for (const int pid : running)
                    vyro::util::platform::kill(pid);
                break;
            }
            if (running.empty())
                break;
            std::this_thread::sleep_for(m_wait_step);
            waited += m_wait_step;
        }
    }
}

// Removes services, autostart entries, library registrations and drivers. Only services are taken
// off the record as they go; for the others the step is counted whatever the outcome.
void installer::_remove_components()
{
    // Shortcuts are counted although they are removed later: with 2 services, 1 driver and 1
    // shortcut the steps reach 3/4, and the last publish brings it to 1. A step always belongs to
    // a counted item, so the total it divides by is not zero.
    const float total = static_cast<float>(m_installation.services_size() + m_installation.autostartables_size() +
                                           m_installation.files_size() + m_installation.drivers_size() +
                                           m_installation.shortcuts_size());
    int done = 0;
    const auto step = [&] {
        ++done;
        publish_progress(status::removing_components, std::min(1.0f, static_cast<float>(done) / total));
    };
    publish_progress(status::removing_components, 0.0f);

    auto* services = m_installation.mutable_services();
    // After each success the search starts again at 0, so services that failed earlier get another
    // try. With A failing and B removed, A is tried once more; if it fails again, i reaches the
    // size 1 and the loop ends. Each restart follows a deletion, so the loop is finite.
    for (int i = 0; !services->empty();) {
        if (i >= services->size()) {
            for (const auto& left : *services)
                VYRO_LOG_ERROR("installer", "Service did not uninstall: %s\n", left.service().c_str());
            publish_progress(status::services_left, 0.0f);
            break;
        }
        const auto service = services->Get(i);
        if (_uninstall_service(service)) {
            VYRO_LOG_INFO("installer", "  uninstalled service %s\n", service.service().c_str());
            services->DeleteSubrange(i, 1);
            // Saved after every removal, so an interrupted run continues from what is really left.
            _save_installation();
            step();
            i = 0;
        } else {
            VYRO_LOG_WARNING("installer", "  failed to uninstall service %s\n", service.service().c_str());
            ++i;
        }
    }
    for (const auto& autostartable : m_installation.autostartables()) {
        _uninstall_autostartable(autostartable);
        step();
    }
    for (const auto& file : m_installation.files()) {
        if (file.register_library())
            _unregister_library(file);
        step();
    }
    for (const auto& package : m_installation.drivers()) {
        _uninstall_driver(package);
        step();
    }
    publish_progress(status::removing_components, 1.0f);
}

// Must run before _remove_components gets to the drivers, so that m_next_drivers is filled by
// then.
void installer::_load_next_drivers() { m_next_drivers = _driver_store(m_builds->next_depository()); }

// Deletes the recorded files, restarting from the first after each success as the service loop
// does. A file that cannot be deleted is renamed and moved to the renamed items; one that can be
// neither deleted nor renamed stays on the list and leads to files_left.
void installer::_uninstall_files()
{
    auto* files = m_installation.mutable_files();
    const float total = static_cast<float>(files->size());
    publish_progress(status::removing_files, files->empty() ? 1.0f : 0.0f);
    int deleted = 0;
    for (int i = 0; !files->empty();) {
        if (i >= files->size()) {
            VYRO_LOG_WARNING("installer", "%s", "All these files did not delete:\n");
            for (const auto& left : *files)
                VYRO_LOG_WARNING("installer", " Failed to delete: %s\n", left.path().c_str());
            publish_progress(status::files_left, 0.0f);
            return;
        }
        const std::string path = files->Get(i).path();
        VYRO_LOG_INFO("installer", "About to remove file: %s\n", path.c_str());
        // A refused path is neither touched nor dropped from the record, so it is among the files
        // reported as left.
        if (!check_recorded(path)) {
            ++i;
            continue;
        }
        std::error_code ec;
        if (detail::remove_recorded(path, false, ec)) {
            VYRO_LOG_INFO("installer", " removed file: %s\n", path.c_str());
            files->DeleteSubrange(i, 1);
            _save_installation();
            ++deleted;
            // Only deletions count: with 4 files, 3 deleted and 1 renamed, the progress ends at
            // 0.75.
            publish_progress(status::removing_files, std::min(1.0f, static_cast<float>(deleted) / total));
            i = 0;
            continue;
        }
        VYRO_LOG_ERROR("installer", "Failed to remove %s: %s\n", path.c_str(), ec.message().c_str());
        const std::string renamed = renamed_path(path);
        if (detail::rename_recorded(path, leaf_of(renamed), ec)) {
            VYRO_LOG_INFO("installer", " renamed file: %s -> %s\n", path.c_str(), renamed.c_str());
            files->DeleteSubrange(i, 1);
            // Both list changes come before the one save, so no saved record has lost the file or
            // holds it twice.
            m_installation.add_renamed_items(renamed);
            _save_installation();
            i = 0;
        } else {
            VYRO_LOG_ERROR("installer", "Failed to rename %s to %s\n", path.c_str(), renamed.c_str());
            ++i;
        }
    }
}

void installer::_uninstall_folders()
{
    // Innermost first, and only empty folders: a folder still holding
    // something (another user's file included) stays, and so do the folders
    // around it.
    auto* folders = m_installation.mutable_folders();
    // This reorders the record itself, and the next save keeps that order; folders of equal depth
    // stay in their recorded order.
    std::stable_sort(folders->begin(), folders->end(),
                     [](const auto& a, const auto& b) { return depth_of(a.path()) > depth_of(b.path()); });
    for (int i = 0; !folders->empty();) {
        if (i >= folders->size()) {
            VYRO_LOG_WARNING("installer", "%s", "All these remaining folders failed to delete:\n");
            for (const auto& left : *folders)
                VYRO_LOG_WARNING("installer", " Folder: %s\n", left.path().c_str());
            publish_progress(status::folders_left, 0.0f);
            return;
        }
        const std::string path = folders->Get(i).path();
        VYRO_LOG_INFO("installer", "About to remove folder: %s\n", path.c_str());
        std::error_code ec;
        if (check_recorded(path) && detail::remove_recorded(path, false, ec)) {
            VYRO_LOG_INFO("installer", " removed folder: %s\n", path.c_str());
            folders->DeleteSubrange(i, 1);
            _save_installation();
            i = 0;
            continue;
        }
        // A path refused by check_recorded is already logged and leaves ec clear, so it is not
        // reported twice.
        if (ec)
            VYRO_LOG_ERROR("installer", "Failed to remove %s. Error: %s\n", path.c_str(), ec.message().c_str());
        ++i;
    }
}

// What cannot be removed stays in the record without a status of its own, and a later clean can
// try it again.
void installer::_uninstall_renamed()
{
    // A renamed item was a recorded file: it is removed as one (a folder
    // only when empty), never with content the record does not list.
    auto* items = m_installation.mutable_renamed_items();
    for (int i = 0; !items->empty();) {
        if (i >= items->size()) {
            VYRO_LOG_WARNING("installer", "%s", "All these items did not delete:\n");
            for (const auto& left : *items)
                VYRO_LOG_WARNING("installer", " Failed to delete: %s\n", left.c_str());
            return;
        }
        const std::string path = items->Get(i);
        VYRO_LOG_INFO("installer", "About to remove_all renamed item: %s\n", path.c_str());
        std::error_code ec;
        if (check_recorded(path) && detail::remove_recorded(path, false, ec)) {
            VYRO_LOG_INFO("installer", " removed: %s\n", path.c_str());
            items->DeleteSubrange(i, 1);
            _save_installation();
            i = 0;
            continue;
        }
        VYRO_LOG_ERROR("installer", "Failed to remove_all on %s.\n", path.c_str());
        ++i;
    }
}

void installer::full_uninstall()
{
    // Set before the call because uninstall reads it twice: to skip loading the next drivers and
    // to leave the finished status to this method. It stays set afterwards.
    m_full_uninstall = true;
    uninstall();
    // The storage folders go only after uninstall has worked through the record and saved it for
    // the last time.
    _uninstall_untracked();
    publish_progress(status::finished, 0.0f);
}

// Removes files and data only: no process is stopped, and services, drivers, shortcuts and product
// information are left alone.
void installer::veiled_uninstall()
{
    _load_installation();
    _uninstall_files();
    _uninstall_folders();
    _uninstall_untracked();
    _uninstall_renamed();
    publish_progress(status::finished, 0.0f);
}

// Works without the installation record: it kills the programs by name and removes the storage and
// cache folders whole. Services, drivers and files recorded elsewhere are not touched.
void installer::nuke()
{
    namespace paths = vyro::paths;
    publish_progress(status::stopping_processes, 0.0f);
    const std::vector<std::string> programs =
        !m_product_programs.empty()
            ? m_product_programs
            : std::vector<std::string>{paths::frontend_executable_path().filename().string(),
                                       paths::backend_process_name(), paths::updater_process_name()};
    for (const auto& program : programs)
        vyro::util::platform::kill(program);
    publish_progress(status::stopping_processes, 1.0f);
    _uninstall_untracked();
    publish_progress(status::removing_files, 1.0f);
    publish_progress(status::finished, 0.0f);
}

// Tries again the items that an earlier run could only rename; it publishes no status.
void installer::clean()
{
    _load_installation();
    _uninstall_renamed();
}

// Removes whole folders with their contents, unlike the stages that go by the record. A folder
// that fails is reported and the others are still tried.
void installer::_uninstall_untracked()
{
    namespace paths = vyro::paths;
    // The storage folder this run works in, never another user's: the
    // storage-folder module says which.
    std::vector<boost::filesystem::path> folders = paths::storage_folders_to_remove();
    // The elements of a braced list are const, so each is copied into folder, and that copy can be
    // moved.
    for (auto folder : {paths::frontend_cache_directory(), paths::tolvane_storage_directory(),
                        paths::current_user_storage_directory()})
        folders.push_back(std::move(folder));
    publish_progress(status::removing_data, 0.0f);
    int n = 0;
    for (const auto& folder : folders) {
        ++n;
        const std::string path = folder.string();
        VYRO_LOG_INFO("installer", "About to remove_all from: %s\n", path.c_str());
        std::error_code ec;
        // A refused path becomes EPERM, so it takes the same warning and status as a failed
        // removal.
        if (!detail::is_recorded_path_acceptable(path))
            ec = std::error_code(EPERM, std::generic_category());
        else
            detail::remove_recorded(path, true, ec);
        // Failures count too: with 4 folders, a failure on the third gives 0.75, then folders_left
        // at 0, then 1.0 after the fourth.
        publish_progress(status::removing_data, static_cast<float>(n) / static_cast<float>(folders.size()));
        if (ec) {
            VYRO_LOG_WARNING("installer", "Failed to remove all untracked files: %s\n",
                             (path + ": " + ec.message()).c_str());
            publish_progress(status::folders_left, 0.0f);
        }
    }
    publish_progress(status::removing_data, 1.0f);
}

// Nothing is done for a shortcut here, and uninstall does not look at the result.
bool installer::_uninstall_shortcut(const vyro::protocol::installer::Shortcut&) { return true; }

// Does nothing, yet _remove_components still counts a step for the entry.
void installer::_uninstall_autostartable(const vyro::protocol::installer::Installation::Autostartable&) {}

// Returns true without doing anything, so uninstall does not publish product_left.
bool installer::_unregister_product(const vyro::protocol::installer::Product&) { return true; }

}  // namespace vyro::installer
