#pragma once
// The one file-system root of the product.
//
// Every fixed absolute path of the product ("/Users/Shared/QUARVO",
// "/Applications/quarvo.app", "/etc/vyro_depot_signature_check", "/bin/launchctl",
// ...) keeps its value in the code and is resolved through system_path(), which
// puts it under the root named by the environment variable VYRO_FS_ROOT ("/"
// when unset or empty). Tests and demos point the root at a scratch folder.

#include <boost/filesystem/path.hpp>
#include <string>

namespace vyro::kit {

// The current root; read from VYRO_FS_ROOT on every call so that tests can
// change it.
boost::filesystem::path fs_root();

// `absolute` is a fixed absolute path of the product such as "/etc/x"; the
// result is that path under fs_root(). A relative argument is taken as if it
// began with "/".
boost::filesystem::path system_path(const std::string& absolute);

}  // namespace vyro::kit
