// Kernel extensions and plug-ins of driver packages: installed, updated and
// removed, and compared with the next build's.

#include <cerrno>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "depot_links.hpp"
#include "path_rules.hpp"
#include "trusted_source.hpp"
#include "tool_runner.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/installer/installer.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/driver_bundle.hpp"
#include "vyro/util/string_helper.hpp"
#include "vyro/util/uuid.hpp"

namespace vyro::installer {

namespace {

using driver_t = vyro::protocol::installer::DriverPackage::Driver;
using kind_t = vyro::kit::entry_info::kind_t;

// One driver reduced to what the helpers below work with. driver_details fills it in and leaves
// out what it cannot classify, so an entry in use has type KEXT or PLUGIN and not INVALID_TYPE.
// Its position in the list also links it to its backup name.
struct Driver_Detail {
    driver_t::Type type = driver_t::INVALID_TYPE;
    std::string version;
    std::string source;
    // Full path with the file name, not the folder given in the package: source /d/Bar.plugin with
    // destination /p becomes /p/Bar.plugin.
    std::string destination;
    std::vector<std::string> restart_services;
};

// The size test has to come first because sizes are unsigned: with a text shorter than the suffix
// the subtraction would wrap and compare would throw. For "a.kext" and ".kext" the comparison
// starts at 6 - 5 = 1.
bool ends_with(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Keeps the order of the package but drops entries that cannot be placed, so the result may be
// shorter than package.drivers(). Index backups by this list, not by the package's.
std::vector<Driver_Detail> driver_details(const vyro::protocol::installer::DriverPackage& package)
{
    std::vector<Driver_Detail> details;
    for (const auto& driver : package.drivers()) {
        driver_t::Type kind = driver_t::INVALID_TYPE;
        const bool both = !driver.source().empty() && !driver.destination().empty();
        // A stated type wins, though a plug-in also needs both paths. Without a type the source
        // decides: a .kext ending means a kernel extension, anything else with both paths a
        // plug-in. The .kext test must stay ahead of the last one, or an untyped extension that
        // has a destination would be taken for a plug-in.
        if (driver.type() == driver_t::KEXT)
            kind = driver_t::KEXT;
        else if (driver.type() == driver_t::PLUGIN && both)
            kind = driver_t::PLUGIN;
        else if (driver.type() == driver_t::INVALID_TYPE && ends_with(driver.source(), ".kext"))
            kind = driver_t::KEXT;
        else if (driver.type() == driver_t::INVALID_TYPE && both)
            kind = driver_t::PLUGIN;
        if (kind == driver_t::INVALID_TYPE)
            continue;
        // "", "." and ".." would name the target folder itself.
        const std::string leaf = boost::filesystem::path(driver.source()).filename().string();
        // A KEXT entry with an empty source gets this far, since its type alone selected it, and
        // is stopped here. So is a source ending in a slash, whose last path element is "." or
        // empty.
        if (leaf.empty() || leaf == "." || leaf == "..") {
            VYRO_LOG_ERROR("installer", "Skipping driver '%s': its source names no file\n", driver.source().c_str());
            continue;
        }
        Driver_Detail detail;
        detail.type = kind;
        detail.version = driver.version();
        detail.source = driver.source();
        // A kernel extension goes to the system's extension folder whatever destination the
        // package gives; only a plug-in uses its own.
        const boost::filesystem::path folder = kind == driver_t::KEXT ? vyro::paths::kernel_extensions_folder()
                                                                      : boost::filesystem::path(driver.destination());
        detail.destination = (folder / leaf).string();
        detail.restart_services.assign(driver.restart_services().begin(), driver.restart_services().end());
        details.push_back(std::move(detail));
    }
    return details;
}

// A driver's installed place: its folder opened below the root without
// following links (created when `create`), and its name there.
struct place {
    vyro::kit::directory folder;
    std::string leaf;
};

// Fails with EPERM when the path is not below the root or is the root itself. For the parts a, b
// and c the folder is the one at a, b and the leaf is c. Callers then act on the open folder and
// the leaf instead of the path, so a parent replaced in the meantime does not lead them elsewhere.
bool open_place(const std::string& path, bool create, place& out, std::error_code& ec)
{
    std::vector<std::string> parts;
    if (!detail::split_below_root(path, vyro::kit::fs_root().string(), parts) || parts.empty()) {
        ec = std::error_code(EPERM, std::generic_category());
        return false;
    }
    auto root = vyro::kit::directory::open(vyro::kit::fs_root().string(), ec);
    if (!root)
        return false;
    out.leaf = parts.back();
    // Directly below the root there is no folder part left to open, so the root handle itself
    // becomes the place.
    if (parts.size() == 1) {
        out.folder = std::move(root);
        return true;
    }
    const std::string relative = detail::join_relative(parts, 0, parts.size() - 1);
    // Only copy_driver asks for creation. Lookups and removals must not leave new empty folders
    // behind, and clear_old_drivers reads ENOENT from here as nothing to remove.
    out.folder = create ? root.create_folder(relative, 0755, ec) : root.open_folder(relative, ec);
    return static_cast<bool>(out.folder);
}

// A folder that cannot be opened counts as absent whatever the reason, and so does a name whose
// lookup sets an error.
bool exists(const std::string& path)
{
    place at;
    std::error_code ec;
    if (!open_place(path, false, at, ec))
        return false;
    return at.folder.info(at.leaf, ec).kind != kind_t::missing && !ec;
}

// Copies one regular file, a trusted file, into a new file `to_name` of
// `to`.
bool copy_one_file(const vyro::kit::directory& root, const std::string& name, const vyro::kit::directory& to,
                   const std::string& to_name, std::error_code& ec, std::string& problem)
{
    vyro::kit::unique_fd in = detail::open_checked_file(root, name, ec, problem);
    if (!in)
        return false;
    const auto info = root.info(name, ec);
    if (ec)
        return false;
    // The mask keeps the execute bits but drops write access for group and others as well as
    // set-id bits: 0664 becomes 0644, and 04755 becomes 0755.
    vyro::kit::unique_fd out = to.create_file(to_name, info.mode & 0755, ec);
    if (!out)
        return false;
    char buffer[65536];
    for (;;) {
        const std::size_t got = vyro::kit::read_full(in.get(), buffer, sizeof buffer, ec);
        if (ec || (got > 0 && !vyro::kit::write_all(out.get(), buffer, got, ec)))
            return false;
        // A short read marks the end of the file. 100000 bytes arrive as 65536 and 34464; a file
        // of exactly 65536 bytes needs a second read that gets 0, for which the write is skipped.
        if (got < sizeof buffer)
            break;
    }
    // Closing is part of the result, because some file systems report a failed write only then.
    return out.close(ec);
}

// Copies the folder `name` below `root` (the driver bundle, "" for the
// bundle itself) into `to`: trusted folders and files only, and links as
// links with the same text when they stay inside the bundle. What was
// written stays on failure (the caller removes it).
bool copy_tree(const vyro::kit::directory& root, const std::string& name, const vyro::kit::directory& to, int depth,
               std::error_code& ec, std::string& problem)
{
    // The bundle itself is depth 0, so folders nested up to 64 levels below it are copied and the
    // next level fails with ELOOP. This bounds the recursion and the number of folders held open.
    if (depth > 64) {
        ec = std::error_code(ELOOP, std::generic_category());
        return false;
    }
    vyro::kit::directory found;
    if (!name.empty()) {
        found = detail::find_checked_folder(root, name, ec, problem);
        if (!found)
            return false;
    }
    const vyro::kit::directory& source = name.empty() ? root : found;
    const auto names = source.list(ec);
    if (ec)
        return false;
    for (const auto& entry : names) {
        // Names stay relative to the bundle, not to the current subfolder, for example
        // Contents/MacOS. The link check needs this to judge a link against the whole bundle; only
        // the target side moves down one folder per level.
        const std::string inner = name.empty() ? entry : name + "/" + entry;
        const auto info = root.info(inner, ec);
        if (ec)
            return false;
        if (info.kind == kind_t::file) {
            if (!copy_one_file(root, inner, to, entry, ec, problem))
                return false;
        } else if (info.kind == kind_t::folder) {
            // Folders get 0755 whatever mode the source has, unlike files, whose mode is derived
            // from the source.
            const auto target = to.create_folder(entry, 0755, ec);
            if (!target || !copy_tree(root, inner, target, depth + 1, ec, problem))
                return false;
        } else if (info.kind == kind_t::link) {
            const std::string text = root.read_link(inner, ec);
            if (ec)
                return false;
            // A link Versions/Current with the text "A" stays within the bundle, while "../../x"
            // there would climb above it and ends the whole copy.
            if (!detail::link_stays_inside(root, inner, text)) {
                problem = "the link '" + root.path() + "/" + inner + "' -> '" + text + "' leads outside the driver";
                ec = std::error_code(EPERM, std::generic_category());
                return false;
            }
            if (!to.create_link(entry, text, ec))
                return false;
        } else {
            // Anything else, such as a socket or a device, fails the copy instead of being left
            // out, so a bundle is never put in place with parts missing.
            ec = std::error_code(ENOTSUP, std::generic_category());
            return false;
        }
    }
    return true;
}

// Copies `source` (reached through trusted folders: inside its depot from
// the storage folder down) to `destination` through a temporary name in the
// same folder, renamed into place once complete. Nothing of the copy stays
// on failure.
bool copy_driver(const std::string& source, const std::string& destination, std::error_code& ec, std::string& problem)
{
    std::string leaf;
    const auto from = detail::open_checked_parent(source, leaf, ec, problem);
    if (!from)
        return false;
    const auto info = from.info(leaf, ec);
    if (ec)
        return false;
    // A driver that is itself a link is refused with ELOOP, even though links within a bundle can
    // be copied: no bundle surrounds this one to check it against.
    if (info.kind != kind_t::file && info.kind != kind_t::folder) {
        ec = std::error_code(info.kind == kind_t::missing ? ENOENT : (info.kind == kind_t::link ? ELOOP : ENOTSUP),
                             std::generic_category());
        return false;
    }
    place at;
    if (!open_place(destination, true, at, ec))
        return false;
    // The random part keeps the name from clashing with leftovers of an earlier run. Staying in
    // the destination's folder keeps the final rename on one file system.
    const std::string temp = "." + at.leaf + ".tmp-" + vyro::util::uuid::generate_random_uuid_string();
    bool copied = false;
    if (info.kind == kind_t::file) {
        copied = copy_one_file(from, leaf, at.folder, temp, ec, problem);
    } else {
        const auto bundle = detail::find_checked_folder(from, leaf, ec, problem);
        // If the bundle was not accepted, the empty handle makes the next line skip the copy, and
        // no temporary folder is created.
        const auto target = bundle ? at.folder.create_folder(temp, 0755, ec) : vyro::kit::directory();
        copied = target && copy_tree(bundle, "", target, 0, ec, problem);
    }
    if (copied && at.folder.rename(temp, at.leaf, ec))
        return true;
    // Cleanup uses its own error code so that ec still tells the caller why the copy or the rename
    // failed.
    std::error_code ignored;
    at.folder.remove_all(temp, ignored);
    return false;
}

// The joined string is only for the log; the tool gets its arguments as a separate list. Callers
// receive no result, so they carry on whatever the tool does.
void launch(const std::string& tool, const std::vector<std::string>& arguments)
{
    std::string shown = vyro::kit::system_path(tool).string();
    for (const auto& argument : arguments)
        shown += " " + argument;
    VYRO_LOG_INFO("installer", "Launching: %s\n", shown.c_str());
    detail::run_tool(tool, arguments);
}

// With -k, launchctl kills a running instance before starting it again, so the service starts
// afresh after its plug-in has changed.
void kickstart(const Driver_Detail& detail)
{
    for (const auto& service : detail.restart_services)
        launch("/bin/launchctl", {"kickstart", "-k", service});
}

// Whether a driver of the package is installed and none needs an update,
// so that nothing is to be done; `update` is set (and false returned) when
// an installed one is older than the package's.
bool installed_and_current(const std::vector<Driver_Detail>& details, bool& update)
{
    bool found = false;
    for (const auto& detail : details) {
        if (!exists(detail.destination))
            continue;
        found = true;
        VYRO_LOG_INFO("installer", "driver %s already installed\n", detail.destination.c_str());
        const std::string installed = vyro::util::platform::get_bundle_version_by_path(detail.destination);
        // The argument order matters: installed version first, the package's second, with true
        // taken as older. One outdated driver ends the search, because the caller then replaces
        // all drivers in the list, not just this one.
        if (vyro::util::string_helper::compare_version_number(installed, detail.version)) {
            VYRO_LOG_INFO("installer", "driver %s needs update\n", detail.destination.c_str());
            update = true;
            return false;
        }
    }
    return found;
}

// Unloads the old drivers and moves each aside (an update: the names of
// the moved copies, by detail, "" where none was moved) or removes it. A
// kernel extension being updated is the device path to reset afterwards.
std::vector<std::string> clear_old_drivers(const std::vector<Driver_Detail>& details, bool update,
                                           std::string& reset_path)
{
    std::vector<std::string> backups(details.size());
    for (std::size_t i = 0; i < details.size(); ++i) {
        const auto& detail = details[i];
        if (detail.type == driver_t::KEXT) {
            // Unloading comes before the move or removal because kextunload is given the installed
            // path, which is gone afterwards.
            launch("/sbin/kextunload", {detail.destination});
            // With several extensions the last one in the list supplies the path, so there is one
            // reset for the whole package.
            if (update)
                reset_path = detail.destination;
        }
        place at;
        std::error_code ec;
        if (open_place(detail.destination, false, at, ec)) {
            if (update) {
                const std::string backup = "." + at.leaf + ".old-" + vyro::util::uuid::generate_random_uuid_string();
                // The name is recorded only after the rename worked, so place_drivers tries to
                // restore only what was really moved. ENOENT is no error here: an update may bring
                // a driver that was not installed before.
                if (at.folder.rename(at.leaf, backup, ec))
                    backups[i] = backup;
                else if (ec.value() == ENOENT)
                    ec.clear();
            } else {
                at.folder.remove_all(at.leaf, ec);
            }
        } else if (ec.value() == ENOENT) {
            ec.clear();
        }
        if (ec)
            VYRO_LOG_ERROR("installer", "Removal error %s\n", (detail.destination + ": " + ec.message()).c_str());
        // The restart follows the move or removal so that the services come up without the old
        // plug-in. In an update place_drivers restarts them again with the new one.
        if (detail.type == driver_t::PLUGIN)
            kickstart(detail);
    }
    return backups;
}

// Copies each driver into place and loads it; the moved-aside old copy
// (`backups`, by detail) is removed once its replacement is in, or put back
// when the copy fails. False when any copy failed.
bool place_drivers(const std::vector<Driver_Detail>& details, const std::vector<std::string>& backups)
{
    bool ok = true;
    for (std::size_t i = 0; i < details.size(); ++i) {
        const auto& detail = details[i];
        std::error_code ec;
        std::string problem;
        place at;
        // Opened without creating: if the folder does not exist yet, no backup can be in it, and
        // copy_driver creates the folder itself.
        const bool opened = open_place(detail.destination, false, at, ec);
        if (copy_driver(detail.source, detail.destination, ec, problem)) {
            if (opened && !backups[i].empty()) {
                // A backup that cannot be deleted does not turn a finished copy into a failure.
                std::error_code ignored;
                at.folder.remove_all(backups[i], ignored);
            }
        } else {
            ok = false;
            VYRO_LOG_ERROR("installer", "Copy error %s\n",
                           (detail.destination + ": " + (problem.empty() ? ec.message() : problem)).c_str());
            if (opened && !backups[i].empty()) {
                std::error_code restore;
                if (at.folder.rename(backups[i], at.leaf, restore))
                    VYRO_LOG_WARNING("installer", "Restored the previous driver %s\n", detail.destination.c_str());
                else
                    VYRO_LOG_ERROR("installer", "Cannot restore the previous driver %s: %s\n",
                                   detail.destination.c_str(), restore.message().c_str());
            }
        }
        // This also runs after a failed copy, so a previous driver that was put back is loaded, or
        // its services restarted, after clear_old_drivers had taken it out of use.
        if (detail.type == driver_t::KEXT)
            launch("/sbin/kextload", {detail.destination});
        else
            kickstart(detail);
    }
    return ok;
}

}  // namespace

bool installer::_install_driver(const vyro::protocol::installer::DriverPackage& package)
{
    return _manage_driver(package, true);
}

bool installer::_uninstall_driver(const vyro::protocol::installer::DriverPackage& package)
{
    return _manage_driver(package, false);
}

// Shared path for installing and removing. Removal skips the version check, clears the drivers and
// reports success; its errors are only logged. A fresh install skips the clearing, and an update
// does both steps.
bool installer::_manage_driver(const vyro::protocol::installer::DriverPackage& package, bool install)
{
    const auto details = driver_details(package);
    if (details.empty()) {
        VYRO_LOG_INFO("installer", "%s", "no driver to install\n");
        return true;
    }
    bool update = false;
    if (install && installed_and_current(details, update))
        return true;
    // An update moves each old driver aside and deletes it only once its
    // replacement is in place; a removal deletes it.
    std::string reset_path;
    std::vector<std::string> backups;
    if (!install || update)
        backups = clear_old_drivers(details, update, reset_path);
    // On a fresh install nothing was cleared and the list is still empty. Filling it with empty
    // names lets place_drivers index it and find no backup.
    backups.resize(details.size());
    if (!install)
        return true;
    const bool ok = place_drivers(details, backups);
    // Comes after place_drivers so that the new extension has been handed to kextload before the
    // devices are reset.
    if (update && !reset_path.empty())
        vyro::util::platform::reset_USB_devices(reset_path);
    return ok;
}

// Collects the driver packages of all depots whose manifest has an installer part, whatever the
// depot's state. The packages are copied, so the store outlives the manifests.
vyro::protocol::installer::DriverStore installer::_driver_store(const vyro::protocol::updates::Depository& depository)
{
    vyro::protocol::installer::DriverStore store;
    for (const auto& depot : depository.depots()) {
        const auto manifest = load_manifest(depot);
        if (!manifest.has_installer())
            continue;
        for (const auto& package : manifest.installer().driver_packages())
            *store.add_driver_packages() = package;
    }
    return store;
}

// The source is cleared because two builds may keep the same driver under different paths:
// /b1/X.kext and /b2/X.kext give equal bytes if version, type and the other fields match.
std::string installer::_serialized_driver_config(const driver_t& driver)
{
    driver_t copy = driver;
    copy.clear_source();
    std::string bytes;
    if (!copy.SerializeToString(&bytes))
        return {};
    return bytes;
}

// Finds the counterpart by package name and source file name, and the first match decides. A
// driver with no counterpart in m_next_drivers counts as changed.
bool installer::_has_driver_update(const std::string& package_name, const driver_t& driver) const
{
    const auto name = boost::filesystem::path(driver.source()).filename();
    for (const auto& package : m_next_drivers.driver_packages()) {
        if (package.package_name() != package_name)
            continue;
        for (const auto& next : package.drivers())
            if (boost::filesystem::path(next.source()).filename() == name)
                return _serialized_driver_config(next) != _serialized_driver_config(driver);
    }
    return true;
}

// True only if the next build has the same driver with an equal configuration. Forcing or a full
// uninstall skips the comparison, so that even an unchanged driver counts as not installed.
bool installer::_is_driver_installed(const std::string& package_name, const driver_t& driver, bool force) const
{
    if (force || m_full_uninstall)
        return false;
    return !_has_driver_update(package_name, driver);
}

bool installer::check_for_reboot() { return false; }

bool installer::_run_regsrv(const boost::filesystem::path&, bool) { return true; }

void installer::_unregister_library(const vyro::protocol::installer::Installation::File& file)
{
    if (!_run_regsrv(boost::filesystem::path(file.path()).make_preferred(), false))
        VYRO_LOG_ERROR("installer", "%s", "Failed to unregister library!\n");
}

}  // namespace vyro::installer
