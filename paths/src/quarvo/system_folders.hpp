#pragma once
// The standard folders under which the product's folders lie.

#include <boost/filesystem/path.hpp>

namespace vyro::paths::detail {

enum class system_folder {
    user_application_support,  // ~/Library/Application Support
    local_applications,        // /Applications
    local_users,               // /Users
    local_library,             // /Library
};

// The folder under the file-system root; an empty path when the system names
// none (the per-user folder without an absolute HOME).
boost::filesystem::path query(system_folder folder);

}  // namespace vyro::paths::detail
