#pragma once
// Finding a build's installer program, reading depot manifests, and the path
// templates of manifests.
//
// Free functions without state: any thread, each call on its own arguments.
// A manifest file is read anew on every call, never written.
//
// What is taken from a depot is opened through descriptors from the storage
// folder this run works in down (vyro/paths/storage_folders.hpp, which
// finds the depot's folder by its build and depot): every folder on the way and
// below it must be a trusted folder and every file a trusted file
// (vyro/kit/trust.hpp), and nothing is reached through a link. A depot whose
// local_folder names another place gives nothing. A manifest is read only
// when the depot's file list names it; one larger than 16 MiB, or one the
// protobuf JSON parser refuses, counts as empty. The installer program is
// opened the same way. Since the program may read or run anything beside
// it, it is usable only when every folder and file of its depot is
// trusted, each judged on its descriptor. The description find_installer
// fills starts it by its own path (so that "$0" and /proc/self/exe name
// its place in the depot's folder), which vyro/kit/checked_program.hpp
// makes safe: every folder from "/" to the program is judged, the name at
// the end must be the very file checked, and the folders stay open as
// long as the description lives. It starts in its depot's folder (never
// the caller's working folder).
//
// Templates: "{depot}" stands for the depot's folder, "{frontend_root}",
// "{backend_root}" and "{updater_root}" for the product's folders
// (vyro::paths::configuration_dictionary); a tag no
// dictionary holds stays in the text as written. Formatting always ends.

#include <map>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vyro/kit/child_process.hpp"
#include "vyro/protocol/installer.pb.h"
#include "vyro/protocol/manifest.pb.h"
#include "vyro/protocol/updates.pb.h"

namespace vyro::installer {

using tag_dictionary = std::map<std::string, std::string>;

// The name of a depot's manifest in its folder and in its file list.
extern const std::string s_manifest_name;  // "manifest.json"

// A build's installer program as find_installer_program found it.
struct installer_program {
    // A PRESENT depot's manifest names an installer command line.
    bool named = false;
    // The depot that named it.
    std::string depot;
    // The command's executable formatted with format_path (depot folder =
    // the depot's local_folder, no caller tags) and its arguments as
    // written; when `usable`, the program file is attached.
    vyro::kit::child_process command{std::string()};
    // The executable is a trusted file inside its depot's folder, opened
    // through trusted folders, everything else in that folder is trusted
    // too, its path from "/" names that file through trusted folders, and
    // `command` starts it by that path, in the depot's folder.
    bool usable = false;
    // Why it is not usable (names the path and what is wrong).
    std::string problem;
};

// Looks at the depository's depots in order and takes the first that is
// PRESENT and whose manifest carries an installer command line. Later depots
// are not read.
installer_program find_installer_program(const vyro::protocol::updates::Depository& depository);

// The same, filling `child`: its path becomes the command's executable and
// the command's arguments are appended as written, and, when the program is
// usable, it starts in the depot's folder holding the checked path open as
// find_installer_program's description does. True when a depot named an installer
// (usable or not); false (and `child` unchanged) otherwise.
bool find_installer(const vyro::protocol::updates::Depository& depository, vyro::kit::child_process* child);

// The manifest in `file` (reached as the engine reaches what it runs: inside
// a depot through the depot's folder, elsewhere through trusted folders from
// the file-system root), or an empty manifest when the file is missing
// (logged as an error), not trusted, unreadable, too large, or not a
// manifest in the protobuf JSON mapping. Members and enum names the schema
// lacks are skipped.
vyro::protocol::manifest::Manifest load_manifest(const boost::filesystem::path& file);
// The manifest of a PRESENT depot whose file list holds exactly
// "manifest.json" (letter case and folder count), read from its
// local_folder; otherwise an empty manifest.
vyro::protocol::manifest::Manifest load_manifest(const vyro::protocol::updates::Depot& depot);
vyro::protocol::manifest::Manifest load_manifest(const vyro::protocol::updates::Depot_Info& info);

// `path_template` with its tags replaced: the configuration's tags, then
// "{depot}" = `depot_folder`, then `tags`, a later source replacing an
// entry of the same tag. Tags are applied one after the other in ascending
// byte order, so a value holding a tag that sorts later is expanded too.
boost::filesystem::path format_path(const boost::filesystem::path& path_template,
                                    const boost::filesystem::path& depot_folder, const tag_dictionary& tags);

// The command with its executable and every argument passed through
// format_path (no caller tags).
vyro::protocol::installer::CommandLine format_command_line(const vyro::protocol::installer::CommandLine& command,
                                                           const std::string& depot_folder);

// A copy of the package in which every driver's source is passed through
// format_path (no caller tags); every other field is copied unchanged.
vyro::protocol::installer::DriverPackage format_driver_package(const vyro::protocol::installer::DriverPackage& package,
                                                               const std::string& depot_folder);

}  // namespace vyro::installer
