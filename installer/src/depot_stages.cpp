// The depot installation: its stages in order, and the stages before and
// after the files.

#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include "path_rules.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/installer/installer.hpp"
#include "vyro/installer/steam_detection.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/util/application.hpp"
#include "vyro/util/protobuf.hpp"

namespace vyro::installer {

namespace {

const std::string plugin_path_tag = "{plugin_path}";
const std::string integration_group = "integration_install";

// Called on commands after formatting, so that text brought in from paths is checked as well as
// the plan's own.
bool command_is_utf8(const vyro::protocol::installer::CommandLine& command)
{
    if (!vyro::kit::is_valid_utf8(command.executable()))
        return false;
    return std::all_of(command.arguments().begin(), command.arguments().end(),
                       [](const std::string& argument) { return vyro::kit::is_valid_utf8(argument); });
}

// `text` resolved against `base` as a canonical existing path; an empty base
// is no location (never the working folder). A landmark or suffix that
// begins with one dot is taken in a file's folder.
bool resolve(const std::string& base_text, const std::string& text, boost::filesystem::path& resolved)
{
    if (base_text.empty())
        return false;
    // With the file /opt/app/bin/tool as base, ./lib is looked up in /opt/app/bin, while lib or
    // ../lib is taken against the file path itself.
    boost::filesystem::path base(base_text);
    boost::system::error_code ec;
    if (!text.empty() && text[0] == '.' && text.compare(0, 2, "..") != 0 &&
        boost::filesystem::is_regular_file(base, ec) && base.has_parent_path())
        base = base.parent_path();
    // canonical resolves symbolic links and fails when the path does not exist, so a true result
    // names something on disk.
    resolved = boost::filesystem::canonical(text, base, ec);
    return !ec && boost::filesystem::exists(resolved, ec) && !ec;
}

}  // namespace

// Runs the stages in a fixed order: the tags must be complete before _install_files, which looks
// destinations up in them, and libraries, drivers, services and commands come after the files they
// may depend on. A refused file does not stop the later stages. The result covers the files and
// the integration location; failures reported by the other stages do not change it.
bool installer::_install_depot(const vyro::protocol::updates::Depot& depot,
                               const vyro::protocol::installer::Installer& plan, tag_dictionary tags,
                               std::vector<std::string> file_groups)
{
    _install_product(plan);
    _install_shortcuts(plan);
    _record_uninstaller(depot, plan);
    tags = _build_tags(tags);
    _apply_detection_rules(plan, tags);
    const bool files_taken = _install_files(depot, plan, tags, file_groups);
    _register_libraries(depot, plan);
    _install_driver_packages(depot, plan);
    _record_process_control(plan);
    _install_services(depot, plan);
    _run_commands(depot, plan);

    // An empty "{plugin_path}" names no location, so it counts as absent.
    const bool integration_asked =
        std::find(file_groups.begin(), file_groups.end(), integration_group) != file_groups.end();
    const auto plugin = tags.find(plugin_path_tag);
    return files_taken && (!integration_asked || (plugin != tags.end() && !plugin->second.empty()));
}

void installer::_install_product(const vyro::protocol::installer::Installer& plan)
{
    if (!plan.has_product())
        return;
    VYRO_LOG_INFO("installer", "%s", "Saving product information...\n");
    // The product enters the installation record only after registration succeeds, so the record
    // does not claim one that is not registered.
    if (!_register_product(plan, m_builds->next_depository().version())) {
        VYRO_LOG_ERROR("installer", "Failed to save product information: %s!\n", plan.product().name().c_str());
        return;
    }
    *m_installation.mutable_product() = plan.product();
    _save_installation();
}

void installer::_install_shortcuts(const vyro::protocol::installer::Installer& plan)
{
    for (const auto& shortcut : plan.shortcuts()) {
        VYRO_LOG_INFO("installer", "%s", "Creating shortcuts...\n");
        if (_install_shortcut(shortcut)) {
            *m_installation.add_shortcuts() = shortcut;
            // Saved after each shortcut, so that a run that stops halfway still leaves a record of
            // those already made.
            _save_installation();
        } else {
            VYRO_LOG_ERROR("installer", "Failed to create a shortcut for path: %s!\n", shortcut.path().c_str());
        }
    }
}

void installer::_record_uninstaller(const vyro::protocol::updates::Depot& depot,
                                    const vyro::protocol::installer::Installer& plan)
{
    // The first uninstaller recorded stays: a later depot that brings its own does not replace it.
    if (!plan.has_uninstaller() || m_installation.has_uninstaller())
        return;
    VYRO_LOG_INFO("installer", "%s", "Saving uninstaller information...\n");
    vyro::protocol::installer::CommandLine uninstaller;
    // Formatted with no tags, since this stage runs before they are built; just the depot folder
    // is passed in.
    uninstaller.set_executable(format_path(plan.uninstaller().executable(), depot.local_folder(), {}).string());
    for (const auto& argument : plan.uninstaller().arguments())
        uninstaller.add_arguments(format_path(argument, depot.local_folder(), {}).string());
    if (!command_is_utf8(uninstaller)) {
        VYRO_LOG_ERROR("installer", "Refusing uninstaller of depot %s: not valid UTF-8\n", depot.name().c_str());
        return;
    }
    *m_installation.mutable_uninstaller() = uninstaller;
    VYRO_LOG_INFO("installer", " Saved uninstaller: %s\n",
                  vyro::util::protobuf::to_string(uninstaller, true, true).c_str());
    _save_installation();
}

tag_dictionary installer::_build_tags(const tag_dictionary& caller_tags) const
{
    tag_dictionary tags = vyro::paths::configuration_dictionary();
    // insert leaves a key that is already there, so a configuration tag wins over a caller's tag
    // of the same name.
    for (const auto& entry : caller_tags)
        tags.insert(entry);
    return tags;
}

// Works through the rules in plan order and changes the tags in place, so a rule can build on the
// results of earlier ones. A second rule for the same tag acts as a fallback when the first finds
// nothing; when the first succeeds, the second applies its own landmarks and suffix to that value.
void installer::_apply_detection_rules(const vyro::protocol::installer::Installer& plan, tag_dictionary& tags) const
{
    using rule_t = vyro::protocol::installer::Installer::Detection;
    for (const auto& rule : plan.detection()) {
        if (rule.tag().empty())
            continue;
        const std::string key = "{" + rule.tag() + "}";
        // A tag set by the configuration, the caller or an earlier rule skips detection but still
        // has to pass the landmarks and the suffix below.
        if (tags.find(key) == tags.end()) {
            std::string location;
            switch (rule.detectionType_case()) {
            case rule_t::kFilePath:
                location = rule.file_path();
                break;
            // Sees just the tags known so far; one that a later rule would set gives no location.
            case rule_t::kAnotherTag: {
                const auto other = rule.another_tag().empty() ? tags.end() : tags.find("{" + rule.another_tag() + "}");
                if (other != tags.end())
                    location = other->second;
                break;
            }
            case rule_t::kOsxBundle:
                if (!rule.osx_bundle().bundle_id().empty())
                    location = vyro::util::application::search_by_bundle_id(rule.osx_bundle().bundle_id());
                if (location.empty() && !rule.osx_bundle().bundle_path().empty())
                    location = vyro::util::application::search_by_bundle_path(rule.osx_bundle().bundle_path());
                break;
            case rule_t::kSteam:
                location = vyro::detection::steam::detect(rule.steam().app_id());
                break;
            default:
                break;
            }
            // A location that does not exist leaves the tag unset, and resolve_entry then skips
            // the files whose destination needs it.
            boost::system::error_code ec;
            if (location.empty() || !boost::filesystem::exists(location, ec) || ec)
                continue;
            tags[key] = location;
        }

        // Stays true for a rule without landmarks. With the tag at /opt/host, a landmark bin/host
        // must exist there, and the suffix plugins then turns the tag into /opt/host/plugins.
        bool ok = true;
        boost::filesystem::path resolved;
        for (const auto& landmark : rule.landmark_files()) {
            if (!resolve(tags[key], landmark, resolved)) {
                ok = false;
                break;
            }
        }
        // A failed check removes the tag even when the caller supplied it, so that no file goes to
        // an unconfirmed place.
        if (ok && resolve(tags[key], rule.path_append(), resolved) && vyro::kit::is_valid_utf8(resolved.string()))
            tags[key] = resolved.string();
        else
            tags.erase(key);
    }
}

void installer::_register_libraries(const vyro::protocol::updates::Depot& depot,
                                    const vyro::protocol::installer::Installer& plan)
{
    for (const auto& file : plan.files())
        if (file.register_library() && !_register_library(file, depot))
            VYRO_LOG_ERROR("installer", "Failed to register library %s\n", file.source().c_str());
}

void installer::_install_driver_packages(const vyro::protocol::updates::Depot& depot,
                                         const vyro::protocol::installer::Installer& plan)
{
    for (const auto& package : plan.driver_packages()) {
        // The formatted package, not the plan's, is recorded, so the record holds what was
        // actually handed to _install_driver.
        const auto formatted = format_driver_package(package, depot.local_folder());
        VYRO_LOG_INFO("installer", "Installing driver package %s...\n", formatted.package_name().c_str());
        if (_install_driver(formatted)) {
            *m_installation.add_drivers() = formatted;
            _save_installation();
        } else {
            VYRO_LOG_ERROR("installer", "Failed to install driver package %s!\n", formatted.package_name().c_str());
        }
    }
}

void installer::_record_process_control(const vyro::protocol::installer::Installer& plan)
{
    if (plan.has_process_control())
        *m_installation.mutable_process_control() = plan.process_control();
    // Saved even without process control: _install_files only updates the record in memory, and
    // this is the first save after it that does not depend on a driver.
    _save_installation();
}

void installer::_install_services(const vyro::protocol::updates::Depot& depot,
                                  const vyro::protocol::installer::Installer& plan)
{
    // A launchable that has both a service and a command can be handled here and again in
    // _run_commands.
    for (const auto& launchable : plan.launchables())
        if (!launchable.service().empty())
            _install_service(launchable, depot);
    _save_installation();
}

void installer::_run_commands(const vyro::protocol::updates::Depot& depot,
                              const vyro::protocol::installer::Installer& plan)
{
    for (const auto& launchable : plan.launchables()) {
        if (!launchable.has_command() || launchable.as_kernel())
            continue;
        const auto command = format_command_line(launchable.command(), depot.local_folder());
        // A refused command is skipped and the rest still run; the depot's result does not change.
        if (!command_is_utf8(command)) {
            VYRO_LOG_ERROR("installer", "Refusing command of depot %s: not valid UTF-8\n", depot.name().c_str());
            continue;
        }
        _run_command_detached(command, launchable.as_console_user());
    }
}

// Does no work and reports success, so _install_product goes on to record the product; the two
// functions below do the same for their callers.
bool installer::_register_product(const vyro::protocol::installer::Installer&, const std::string&) { return true; }

bool installer::_install_shortcut(const vyro::protocol::installer::Shortcut&) { return true; }

bool installer::_register_library(const vyro::protocol::installer::Installer::File&,
                                  const vyro::protocol::updates::Depot&)
{
    return true;
}

}  // namespace vyro::installer
