/*
 * Finds the installer program that a depository's depots name and readies it to be run. A depot
 * counts when it is PRESENT and its file list names the manifest, which is then opened through the
 * depot's folder, read up to a size limit and parsed from JSON. find_installer_program stops at
 * the first installer command, expands its path and puts the program through the checks;
 * find_installer merges that command with a caller's arguments. The format functions expand
 * placeholders, and format_path does the work for them.
 */
#include "vyro/installer/installer_lookup.hpp"

#include <cerrno>
#include <memory>

#include "bounded_read.hpp"
#include "trusted_source.hpp"
#include "vyro/kit/checked_program.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/protobuf.hpp"

namespace vyro::installer {

namespace {

// 16 * 1,048,576 = 16,777,216 bytes, the bound handed to read_bounded.
constexpr std::size_t manifest_size_limit = 16u << 20;

// The manifest read from an open, checked file.
vyro::protocol::manifest::Manifest parse_manifest(int fd, const std::string& shown)
{
    // A failed read, an empty file and text that does not parse all end in an empty manifest, so
    // callers test its fields and get no error code.
    vyro::protocol::manifest::Manifest manifest;
    std::string text;
    std::error_code ec;
    if (!detail::read_bounded(fd, manifest_size_limit, text, ec)) {
        VYRO_LOG_WARNING("installer", "cannot read manifest %s: %s\n", shown.c_str(), ec.message().c_str());
        return manifest;
    }
    if (!text.empty()) {
        VYRO_LOG_DEBUG("installer", "contents: %s\n", text.c_str());
        // Clearing after a failed parse keeps half-filled fields from reaching the callers,
        // whatever the parser left behind.
        if (!vyro::util::protobuf::proto_from_json_string(text, &manifest, true, false))
            manifest.Clear();
    }
    // With the level tested first, the manifest is turned into text only when debug output is on.
    if (vyro::kit::logger_manager::instance().level() >= vyro::kit::log_debug)
        VYRO_LOG_DEBUG("installer", "loaded manifest:\n%s\n",
                       vyro::util::protobuf::to_string(manifest, true, true).c_str());
    return manifest;
}

// One body for Depot and Depot_Info: record_t needs state(), files() and local_folder().
template <typename record_t>
vyro::protocol::manifest::Manifest load_listed_manifest(const record_t& record)
{
    if (record.state() != vyro::protocol::updates::Depot::PRESENT)
        return {};
    // The record's own list decides, not the folder's contents: with "a.pkg" and "manifest.json"
    // listed is true, while "sub/manifest.json" alone leaves it false and the file is not opened.
    bool listed = false;
    for (const auto& file : record.files())
        listed = listed || file == s_manifest_name;
    if (!listed)
        return {};
    const std::string shown = record.local_folder() + "/" + s_manifest_name;
    std::string problem;
    std::error_code ec;
    // Both opens share ec and problem. When the folder fails, the second open is skipped, so the
    // folder's error is the one still there to be logged.
    const auto folder = detail::open_depot_folder(record.local_folder(), ec, problem);
    const vyro::kit::unique_fd fd =
        folder ? detail::open_checked_file(folder, s_manifest_name, ec, problem) : vyro::kit::unique_fd();
    if (!fd) {
        // ENOENT speaks of the manifest only if the folder did open; otherwise it is about the
        // folder, and the general message with the problem text is used.
        if (ec.value() == ENOENT && folder)
            VYRO_LOG_ERROR("installer", "manifest file does not exist: %s\n", shown.c_str());
        else
            VYRO_LOG_ERROR("installer", "cannot read manifest %s: %s\n", shown.c_str(), problem.c_str());
        return {};
    }
    return parse_manifest(fd.get(), shown);
}

// The installer program of `depot`, opened through its depot's folder.
void open_installer_program(const vyro::protocol::updates::Depot& depot, installer_program& found)
{
    // found.command must already hold the expanded path. usable is set on the last line alone, so
    // a return before it leaves the program named but not usable.
    const std::string& executable = found.command.path();
    std::string relative;
    // An expanded template can point anywhere, so the program must lie below the depot's folder.
    // What remains, such as bin/setup for /d/a/bin/setup below /d/a, is then opened through the
    // folder's handle instead of by its full path.
    if (!detail::relative_below(executable, depot.local_folder(), relative)) {
        found.problem = "the installer '" + executable + "' lies outside the folder of depot " + depot.name() + " (" +
                        depot.local_folder() + ")";
        return;
    }
    std::error_code ec;
    const auto folder = detail::open_depot_folder(depot.local_folder(), ec, found.problem);
    if (!folder)
        return;
    const vyro::kit::unique_fd file = detail::open_checked_file(folder, relative, ec, found.problem);
    if (!file)
        return;
    // The program may read or run anything beside it: nothing of the depot
    // may be another user's to change while it runs.
    if (!detail::check_whole_tree(folder, ec, found.problem))
        return;
    // Started by its own path, so that it finds what lies beside it, and in
    // its depot's folder.
    if (!vyro::kit::start_by_checked_path(found.command, file.get(), folder, ec, &found.problem))
        return;
    found.usable = true;
}

}  // namespace

const std::string s_manifest_name = "manifest.json";

// The first PRESENT depot whose manifest holds an installer command decides the result, and later
// depots are not tried even if that program fails a check. Callers tell three cases apart: not
// named (none found), named but not usable (refused, with the reason in problem), and named and
// usable.
installer_program find_installer_program(const vyro::protocol::updates::Depository& depository)
{
    installer_program found;
    for (const auto& depot : depository.depots()) {
        if (depot.state() != vyro::protocol::updates::Depot::PRESENT)
            continue;
        VYRO_LOG_INFO("installer", "  checking if depot %s has an installer...\n", depot.name().c_str());
        const auto manifest = load_manifest(depot);
        if (!manifest.has_installer())
            continue;
        VYRO_LOG_INFO("installer", "%s", "  found an installer section...\n");
        const vyro::protocol::installer::Installer plan = manifest.installer();
        // A manifest can have the section without a command inside it; such a depot is passed over
        // and the search goes on.
        if (!plan.has_installer())
            continue;
        found.named = true;
        found.depot = depot.name();
        found.command =
            vyro::kit::child_process(format_path(plan.installer().executable(), depot.local_folder(), {}).string());
        // Only the executable went through format_path. An argument holding "{depot}" is handed on
        // as the manifest wrote it.
        for (const auto& argument : plan.installer().arguments())
            found.command.add_argument(argument);
        open_installer_program(depot, found);
        if (!found.usable)
            VYRO_LOG_ERROR("installer", "  the installer of depot %s cannot be used: %s\n", depot.name().c_str(),
                           found.problem.c_str());
        return found;
    }
    VYRO_LOG_INFO("installer", "%s", "  unable to find an installer for the depository!\n");
    return found;
}

// Puts the caller's arguments before the manifest's: --a in child and --b in the manifest give --a
// --b. True means that an installer was named, not that it passed the checks, and on false child
// is left as it was.
bool find_installer(const vyro::protocol::updates::Depository& depository, vyro::kit::child_process* child)
{
    const installer_program found = find_installer_program(depository);
    if (!found.named)
        return false;
    // Filled aside because child's own arguments are still being read; child is replaced only when
    // the whole command is ready.
    vyro::kit::child_process filled(found.command.path());
    for (const auto& argument : child->arguments())
        filled.add_argument(argument);
    for (const auto& argument : found.command.arguments())
        filled.add_argument(argument);
    if (found.usable)
        filled.set_working_folder(found.command.working_folder());
    *child = filled;
    return true;
}

// Takes a manifest by its path alone, so neither a depot's state nor its file list is consulted.
// Failures are logged and give an empty manifest.
vyro::protocol::manifest::Manifest load_manifest(const boost::filesystem::path& file)
{
    std::string problem;
    std::error_code ec;
    const vyro::kit::unique_fd fd = detail::open_checked_path(file.string(), ec, problem);
    if (!fd) {
        if (ec.value() == ENOENT)
            VYRO_LOG_ERROR("installer", "manifest file does not exist: %s\n", file.string().c_str());
        else
            VYRO_LOG_WARNING("installer", "cannot read manifest %s: %s\n", file.string().c_str(), problem.c_str());
        return {};
    }
    return parse_manifest(fd.get(), file.string());
}

vyro::protocol::manifest::Manifest load_manifest(const vyro::protocol::updates::Depot& depot)
{
    return load_listed_manifest(depot);
}

vyro::protocol::manifest::Manifest load_manifest(const vyro::protocol::updates::Depot_Info& info)
{
    return load_listed_manifest(info);
}

boost::filesystem::path format_path(const boost::filesystem::path& path_template,
                                    const boost::filesystem::path& depot_folder, const tag_dictionary& tags)
{
    auto dictionary = vyro::paths::configuration_dictionary();
    // emplace keeps a "{depot}" entry the configuration already has, while the assignment in the
    // loop lets tags replace either. With no such entry and the folder /d/a, "{depot}/bin/x"
    // becomes "/d/a/bin/x"; a tag "{depot}" set to /tmp makes it "/tmp/bin/x".
    dictionary.emplace("{depot}", depot_folder.string());
    for (const auto& [tag, value] : tags)
        dictionary[tag] = value;
    const std::string text = vyro::paths::format_template(path_template.string(), dictionary);
    return boost::filesystem::path(text).make_preferred();
}

// Here the arguments are expanded as well as the executable. The result starts as an empty
// message, so a field added to CommandLine must be carried over by hand.
vyro::protocol::installer::CommandLine format_command_line(const vyro::protocol::installer::CommandLine& command,
                                                           const std::string& depot_folder)
{
    vyro::protocol::installer::CommandLine formatted;
    formatted.set_executable(format_path(command.executable(), depot_folder, {}).string());
    for (const auto& argument : command.arguments())
        formatted.add_arguments(format_path(argument, depot_folder, {}).string());
    return formatted;
}

vyro::protocol::installer::DriverPackage format_driver_package(const vyro::protocol::installer::DriverPackage& package,
                                                               const std::string& depot_folder)
{
    // Starts from a full copy, so whatever else the package holds is kept and only the source of
    // each driver changes.
    vyro::protocol::installer::DriverPackage formatted = package;
    for (auto& driver : *formatted.mutable_drivers())
        driver.set_source(format_path(driver.source(), depot_folder, {}).string());
    return formatted;
}

}  // namespace vyro::installer
