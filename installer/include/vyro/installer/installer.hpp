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
// The record is kept in "installation.json" in the updater storage folder
// this run works in (vyro/paths/storage_folders.hpp: the shared
// "/Users/Shared/QUARVO", or a folder of the user's own or root's own; the
// run's log line "Storage folder '<folder>': <why>" names it, and the
// channel file "pipeline.json" lies there too): it is written through a temporary file and a rename (vyro::kit::atomic_file)
// into the storage folder opened by the trust rule (vyro/kit/trust.hpp), and
// read only from a trusted folder and only when its open descriptor shows a
// trusted file: the record names the program the next install runs.
//
// What a depot installs is its manifest's install plan. Everything taken
// from the depot is reached from the storage folder down, through the
// depot's folder of its build (vyro/paths/storage_folders.hpp), every folder
// a trusted folder and every file a trusted file, each opened once and read
// through that descriptor; what is not trusted is refused by path and makes
// the depot's result false. Safety rules that hold for every plan, whatever
// the manifest says:
// - a file's source is a relative name inside the depot's folder: empty,
//   absolute or ".." sources are refused;
// - a link in the depot is installed as a link with the same text when
//   following it never leaves the depot; one that leaves it is refused;
// - a destination, once formatted, must be an absolute path without ".."
//   inside the file-system root (vyro::kit::fs_root()); folders on the way
//   are opened without following links below the longest existing folder;
// - a tag whose value is empty counts as absent, so a destination that
//   names it installs nothing;
// - paths that are not valid UTF-8 are refused before they are copied or
//   recorded;
// - an existing target is never replaced; only files the copy created are
//   recorded, one entry per path; a failed copy removes what it wrote and is
//   logged, not recorded;
// - a driver's source and the recorded uninstaller are reached the same way
//   (outside a depot, from the file-system root down), and a program runs
//   from the file it was checked through.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "vyro/installer/build_source.hpp"
#include "vyro/installer/installer_lookup.hpp"
#include "vyro/installer/uninstall_status.hpp"
#include "vyro/kit/spin_rw_lock.hpp"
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
    // True when every depot was installed whole; false after an exception
    // or when a depot held something that could not be taken (logged: an
    // untrusted folder or file, a link leading outside the depot), whose
    // other entries are installed all the same.
    bool install();

    // Installs one depot into the record reloaded from "installation.json"
    // (or the one in memory when the file is missing), with the caller's
    // tags and file groups, and saves it. False when the depot has no
    // install plan, when "integration_install" was asked for and no
    // "{plugin_path}" tag remained, when the depot held something that could
    // not be taken (as for install), or on a standard exception (logged as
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

    // ---- uninstall -------------------------------------------------------
    //
    // Removal rules that hold for every variant, whatever the record says:
    // only paths the record lists are removed, and only when they are an
    // absolute path without ".." strictly inside the file-system root
    // (others are refused and stay recorded); nothing is reached through a
    // link below the root (a link on the way fails; a link at the recorded
    // path is removed itself, never what it points to); files are removed
    // one by one, folders innermost first and only when empty, so anything
    // another user put into a recorded folder stays, and so does the folder.
    // The record is stored after every entry that goes.

    // The staged removal of the installation in "installation.json": stops
    // the product's processes (shutdown request, then up to the wait budget,
    // then SIGKILL; the engine's own process is never counted or killed),
    // removes launchd jobs, libraries and driver packages, then files,
    // folders and renamed items. Publishes stopping_processes,
    // removing_components, removing_files and, unless a full uninstall is
    // running, finished; failures publish their status where they occur.
    // Holds the writer lock; blocks while it waits for processes and tools.
    void uninstall();
    // uninstall, then removal of the product's data folders outside the
    // record (the storage folder this run works in, never another user's:
    // vyro::paths::storage_folders_to_remove; per-user cache, analytics, per-user
    // storage), then finished. Sets the full-uninstall flag for good.
    void full_uninstall();
    // Files, folders and data folders, then renamed items; no process,
    // launchd job or driver is touched. Takes no lock.
    void veiled_uninstall();
    // Kills the product's three programs by name (never the engine itself;
    // every user's as root) and removes the data folders; the record is
    // neither read nor changed.
    // Takes no lock.
    void nuke();
    // Removes the items an earlier uninstall renamed. Publishes nothing.
    // Takes no lock.
    void clean();

    using status_callback_t = std::function<void(uninstall_status)>;
    // Stores the progress and, when the status differs from the last one,
    // calls the callback with it on this thread while holding the status
    // lock (the callback must not publish or set a callback; it may call
    // get_progress). Progress must lie in [0, 1].
    void publish_progress(uninstall_status status, float progress);
    // The last progress published; lock-free, any thread.
    float get_progress() const;
    void set_status_callback(status_callback_t callback);

    // How long uninstall waits for the product's processes before it kills
    // them, and how often it looks (1000 ms and 10000 ms unless changed;
    // tests shorten them).
    void set_process_wait(std::chrono::milliseconds step, std::chrono::milliseconds budget);
    // The executable names of the product's three programs that nuke kills
    // (the front end first, whose name uninstall also kills): the product's
    // unless changed. Tests give names of their own, so that no real
    // program is ever ended. Takes the writer lock.
    void set_product_programs(std::vector<std::string> names);

    // ---- autolaunch and permission repair ----------------------------------

    // Bootstraps and enables (true) or boots out (false) every per-user launch
    // agent that "installation.json" records, for the console user; daemons
    // are left alone. Reads the record itself; needs no engine object.
    static void assert_autolaunch(bool install);
    // The per-user settings and data paths whose permissions an install
    // repairs, in order (the icon cache folder first and last).
    std::vector<boost::filesystem::path> generate_repair_paths() const;
    // Resets the permission bits of each existing repair path: folders to
    // 0755, files to 0644 (never group- or world-writable). A link is never
    // followed or changed; an entry whose owner is not its folder's owner,
    // or a file with another hard link, is left as it is (logged). The flag
    // has no effect.
    void repair_path_permissions(bool flag);

    // This platform never needs a reboot after drivers change.
    static bool check_for_reboot();

private:
    bool _install_depository(const vyro::protocol::updates::Depository& depository);
    bool _install_depot(const vyro::protocol::updates::Depot& depot, tag_dictionary tags,
                        std::vector<std::string> file_groups);
    bool _install_depot(const vyro::protocol::updates::Depot& depot, const vyro::protocol::installer::Installer& plan,
                        tag_dictionary tags, std::vector<std::string> file_groups);
    void _load_installation();
    void _save_installation();

    // Depot stages, in the order _install_depot runs them.
    void _install_product(const vyro::protocol::installer::Installer& plan);
    void _install_shortcuts(const vyro::protocol::installer::Installer& plan);
    void _record_uninstaller(const vyro::protocol::updates::Depot& depot,
                             const vyro::protocol::installer::Installer& plan);
    tag_dictionary _build_tags(const tag_dictionary& caller_tags) const;
    void _apply_detection_rules(const vyro::protocol::installer::Installer& plan, tag_dictionary& tags) const;
    // False when something of the depot could not be taken: an untrusted
    // folder or file, a link that leads outside the depot, a source outside
    // it.
    bool _install_files(const vyro::protocol::updates::Depot& depot, const vyro::protocol::installer::Installer& plan,
                        const tag_dictionary& tags, const std::vector<std::string>& file_groups);
    void _register_libraries(const vyro::protocol::updates::Depot& depot,
                             const vyro::protocol::installer::Installer& plan);
    void _install_driver_packages(const vyro::protocol::updates::Depot& depot,
                                  const vyro::protocol::installer::Installer& plan);
    void _record_process_control(const vyro::protocol::installer::Installer& plan);
    void _install_services(const vyro::protocol::updates::Depot& depot,
                           const vyro::protocol::installer::Installer& plan);
    void _run_commands(const vyro::protocol::updates::Depot& depot, const vyro::protocol::installer::Installer& plan);

    // launchd services and commands.
    void _install_service(const vyro::protocol::installer::Installer::Launchable& launchable,
                          const vyro::protocol::updates::Depot& depot);
    bool _uninstall_service(const vyro::protocol::installer::Installation::Service& service);
    void _run_command_detached(const vyro::protocol::installer::CommandLine& command, bool as_console_user);

    // Drivers.
    bool _install_driver(const vyro::protocol::installer::DriverPackage& package);
    bool _uninstall_driver(const vyro::protocol::installer::DriverPackage& package);
    bool _manage_driver(const vyro::protocol::installer::DriverPackage& package, bool install);
    vyro::protocol::installer::DriverStore _driver_store(const vyro::protocol::updates::Depository& depository);
    bool _has_driver_update(const std::string& package_name,
                            const vyro::protocol::installer::DriverPackage::Driver& driver) const;
    static std::string _serialized_driver_config(const vyro::protocol::installer::DriverPackage::Driver& driver);
    bool _is_driver_installed(const std::string& package_name,
                              const vyro::protocol::installer::DriverPackage::Driver& driver, bool force) const;
    bool _run_regsrv(const boost::filesystem::path& path, bool register_library);
    void _unregister_library(const vyro::protocol::installer::Installation::File& file);

    // Uninstall stages and removals.
    void _stop_processes();
    void _remove_components();
    void _load_next_drivers();
    void _uninstall_files();
    void _uninstall_folders();
    void _uninstall_renamed();
    void _uninstall_untracked();
    bool _uninstall_shortcut(const vyro::protocol::installer::Shortcut& shortcut);
    void _uninstall_autostartable(const vyro::protocol::installer::Installation::Autostartable& autostartable);
    bool _unregister_product(const vyro::protocol::installer::Product& product);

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

    vyro::kit::spin_rw_lock m_status_lock;
    status_callback_t m_status_callback;
    std::int32_t m_status = -255;
    std::atomic<float> m_progress{0.0f};
    bool m_full_uninstall = false;
    vyro::protocol::installer::DriverStore m_next_drivers;
    std::chrono::milliseconds m_wait_step{1000};
    std::chrono::milliseconds m_wait_budget{10000};
    std::vector<std::string> m_product_programs;
};

}  // namespace vyro::installer
