/*
 * Finds the folder of an installed Steam app from its numeric id. detect starts at the Steam
 * folder in the user's home, then goes through the further libraries listed in libraryfolders.vdf,
 * and asks get_app_path_from_library about each until one gives a folder that exists. An empty
 * result means not found, while a file that cannot be read or parsed throws through to the caller.
 */
#include <boost/filesystem/operations.hpp>

#include "vyro/installer/steam_detection.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/util/platform_osx.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::detection::steam {

namespace fs = boost::filesystem;

namespace {

bool is_usable_library(const std::string& text)
{
    if (text.empty() || text[0] != '/')
        return false;
    // Whole components are compared, so "/a/../b" is refused but "/a..b/c" passes.
    for (const auto& part : fs::path(text))
        if (part == "..")
            return false;
    return true;
}

}  // namespace

fs::path get_app_path_from_library(const fs::path& library, const std::string& app_id)
{
    const fs::path manifest = library / "steamapps" / ("appmanifest_" + app_id + ".acf");
    if (!fs::exists(manifest))
        return {};
    acf parsed;
    parsed.parse_file(manifest);
    if (!parsed.has_key("AppState"))
        return {};
    const std::string folder = parsed.get_sub_value("AppState").get_value("installdir");
    // installdir comes from the manifest, so it must be a single name; otherwise the joined path
    // could leave steamapps/common.
    if (!vyro::kit::is_one_path_component(folder))
        return {};
    return (library / "steamapps" / "common" / folder).make_preferred();
}

std::string detect(const std::string& app_id)
{
    // The id becomes part of a file name: "123" gives appmanifest_123.acf.
    if (!vyro::util::string_helper::is_numeric(app_id))
        return {};
    // Without a home there is no user's Steam folder: the relative rest
    // alone would be looked up in whatever folder the run is in.
    const fs::path home = vyro::util::platform::get_home_directory();
    if (home.empty() || !home.is_absolute())
        return {};
    fs::path steam = home / "Library/Application Support/Steam";
    if (!fs::exists(steam))
        return {};
    if (fs::is_regular_file(steam))
        steam = steam.parent_path();

    fs::path found = get_app_path_from_library(steam, app_id);
    if (!found.empty() && fs::exists(found))
        return found.string();

    const fs::path list = steam / "steamapps" / "libraryfolders.vdf";
    if (!fs::exists(list))
        return {};
    acf libraries;
    libraries.parse_file(list);
    if (!libraries.has_key("LibraryFolders"))
        return {};
    const acf folders = libraries.get_sub_value("LibraryFolders");
    // Libraries are numbered from 1 without gaps, so the first missing number ends the search; an
    // unusable entry is only passed over.
    for (unsigned long n = 1;; ++n) {
        const std::string key = std::to_string(n);
        if (!folders.has_key(key))
            return {};
        // The parser keeps backslashes as written, so doubled ones are reduced here.
        const std::string library = vyro::util::string_helper::replace_all(folders.get_value(key), "\\\\", "\\");
        if (!is_usable_library(library))
            continue;
        found = get_app_path_from_library(library, app_id);
        if (!found.empty() && fs::exists(found))
            return found.string();
    }
}

}  // namespace vyro::detection::steam
