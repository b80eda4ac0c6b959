/*
 * Turns a folder kind into its macOS path, handing each fixed or HOME-based location to
 * kit::system_path and checking nothing on disk itself.
 */
#include "quarvo/system_folders.hpp"

#include "vyro/kit/fs_root.hpp"

#include <cstdlib>
#include <string>

namespace vyro::paths::detail {

boost::filesystem::path query(system_folder folder)
{
    switch (folder) {
    case system_folder::user_application_support: {
        // Asked anew each time: tests and hosts may change HOME.
        const char* home = std::getenv("HOME");
        // An unset, empty or relative HOME gives an empty path, never one that would depend on the
        // working directory.
        if (home == nullptr || home[0] != '/')
            return {};
        return kit::system_path(std::string(home) + "/Library/Application Support");
    }
    case system_folder::local_applications:
        return kit::system_path("/Applications");
    case system_folder::local_users:
        return kit::system_path("/Users");
    case system_folder::local_library:
        return kit::system_path("/Library");
    }
    return {};
}

}  // namespace vyro::paths::detail
