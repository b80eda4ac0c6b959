#pragma once
// The installation engine object: the installation record in memory, the
// source of builds, the whole-product install and the install of one depot.
//
// One per process (vyro::util::singleton), created and destroyed by its
// host; tests may also construct one directly. It starts no thread: every
// operation runs on its caller's thread and blocks it while the programs it
// runs (the previous installation's uninstaller) are running, without a
// time limit. `install` and `install_depot` hold the object's writer lock for
// their whole run; the lock is not recursive.
//
// The record is kept in "installation.json" in the shared updater storage
// folder (vyro::configuration::paths::pipeline_installation_file), which
// every local user can write: it is written through a temporary file and a
// rename (vyro::kit::atomic_file) and read without following a link another
// user planted.
//
// What a depot installs is its manifest's install plan. Safety rules that
// hold for every plan, whatever the manifest says:
// - a file's source is a relative name inside the depot's folder: empty,
//   absolute or ".." sources are refused, and nothing is reached through a
//   link (a link on the way, or a link as the source, is refused);
// - a destination, once formatted, must be an absolute path without ".."
//   inside the file-system root (vyro::kit::fs_root()); folders on the way
//   are opened without following links below the longest existing folder;
// - a tag whose value is empty counts as absent, so a destination that
//   names it installs nothing;
// - paths that are not valid UTF-8 are refused before they are copied or
//   recorded;
// - an existing target is never replaced; only files the copy created are
//   recorded, one entry per path; a failed copy removes what it wrote and is
//   logged, not recorded.

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "vyro/installer/build_source.hpp"
#include "vyro/installer/installer_lookup.hpp"
#include "vyro/protocol/installer.pb.h"
#include "vyro/protocol/updates.pb.h"
#include "vyro/util/rw_lockable.hpp"
#include "vyro/util/singleton.hpp"

namespace vyro::installer {

class installer : public vyro::util::singleton<installer>, public vyro::util::rw_lockable {
public:
    // Takes the source of builds (in the product: the update pipeline, not
    // started, without a status callback). Sets Boost.Filesystem's path
    // conversion to UTF-8 for the whole process.
    explicit installer(std::unique_ptr<build_source> builds);
    ~installer() override;

    // The whole-product install. When the next build has no PRESENT depot it
    // does nothing at all. Otherwise: stops the file-system watcher (when
    // one exists), reloads the record, runs its uninstaller and waits
    // (whatever that does), clears the record, promotes the next build and
    // installs every PRESENT depot of the new current build, then saves the
    // record. A standard exception ends the run with "Failed to install
    // software: %s" in the log; what the stages saved before it stays.
    void install();

    // Installs one depot into the record reloaded from "installation.json"
    // (or the one in memory when the file is missing), with the caller's
    // tags and file groups, and saves it. False when the depot has no
    // install plan, when "integration_install" was asked for and no
    // "{plugin_path}" tag remained, or on a standard exception (logged as
    // "Failed to install depot %s: %s"; the record is then not saved here).
    bool install_depot(const vyro::protocol::updates::Depot& depot, tag_dictionary tags,
                       std::vector<std::string> file_groups);

    // This platform makes no desktop shortcuts.
    static bool desktop_shortcuts_present(const vyro::protocol::installer::Installation& installation);

    // The record in `file`; an empty record when the file is missing, empty,
    // larger than 64 MiB, nested deeper than 64 levels, not JSON (a warning
    // naming the path and the reason) or not a record. Takes no lock.
    static vyro::protocol::installer::Installation load_installation(const boost::filesystem::path& file);
    // Writes the record to `file` (missing folders created): every primitive
    // field and every repeated field printed, keys of every object in
    // ascending byte order, two spaces of indentation, no line break at the
    // end; through a temporary file renamed over the target, so the file
    // holds either its old or its new bytes. A failure is logged (naming
    // the path) and leaves the old file. Takes no lock.
    static void save_installation(const vyro::protocol::installer::Installation& installation,
                                  const boost::filesystem::path& file);

    // A copy of the record in memory, for the host and tests; takes the
    // reader lock.
    vyro::protocol::installer::Installation installation() const;

private:
    void _install_depository(const vyro::protocol::updates::Depository& depository);
    bool _install_depot(const vyro::protocol::updates::Depot& depot, tag_dictionary tags,
                        std::vector<std::string> file_groups);
    bool _install_depot(const vyro::protocol::updates::Depot& depot,
                        const vyro::protocol::installer::Installer& plan, tag_dictionary tags,
                        std::vector<std::string> file_groups);
    void _load_installation();
    void _save_installation();

    // Depot stages, in the order _install_depot runs them.
    void _install_product(const vyro::protocol::installer::Installer& plan);
    void _install_shortcuts(const vyro::protocol::installer::Installer& plan);
    void _record_uninstaller(const vyro::protocol::updates::Depot& depot,
                             const vyro::protocol::installer::Installer& plan);
    tag_dictionary _build_tags(const tag_dictionary& caller_tags) const;
    void _apply_detection_rules(const vyro::protocol::installer::Installer& plan, tag_dictionary& tags) const;
    void _install_files(const vyro::protocol::updates::Depot& depot,
                        const vyro::protocol::installer::Installer& plan, const tag_dictionary& tags,
                        const std::vector<std::string>& file_groups);
    void _register_libraries(const vyro::protocol::updates::Depot& depot,
                             const vyro::protocol::installer::Installer& plan);
    // Not built yet: drivers, services, detached commands and the permission
    // repair log that they were passed over and change nothing.
    void _install_driver_packages_not_built(const vyro::protocol::updates::Depot& depot,
                                            const vyro::protocol::installer::Installer& plan);
    void _record_process_control(const vyro::protocol::installer::Installer& plan);
    void _install_services_not_built(const vyro::protocol::updates::Depot& depot,
                                     const vyro::protocol::installer::Installer& plan);
    void _run_commands_not_built(const vyro::protocol::updates::Depot& depot,
                                 const vyro::protocol::installer::Installer& plan);
    void _repair_path_permissions_not_built();

    // Platform hooks: nothing to do on this platform; they report success.
    bool _register_product(const vyro::protocol::installer::Installer& plan, const std::string& version);
    bool _install_shortcut(const vyro::protocol::installer::Shortcut& shortcut);
    bool _register_library(const vyro::protocol::installer::Installer::File& file,
                           const vyro::protocol::updates::Depot& depot);

    // Record updates (not saved here): a file by its path, a folder by its
    // path; an existing entry of the same path is updated, not repeated.
    void _track_file(const std::string& path, const std::string& sha256, bool register_library);
    void _track_folder(const std::string& path);

    vyro::protocol::installer::Installation m_installation;
    std::unique_ptr<build_source> m_builds;
};

}  // namespace vyro::installer
