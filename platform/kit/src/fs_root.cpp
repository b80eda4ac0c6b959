#include "vyro/kit/fs_root.hpp"

#include <cstdlib>

namespace vyro::kit {

boost::filesystem::path fs_root()
{
    const char* root = std::getenv("VYRO_FS_ROOT");
    if (root == nullptr || *root == '\0')
        return "/";
    return root;
}

boost::filesystem::path system_path(const std::string& absolute)
{
    // Joining an absolute right side would drop the root: strip leading slashes.
    std::string::size_type start = absolute.find_first_not_of('/');
    boost::filesystem::path result = fs_root();
    if (start == std::string::npos)
        return result;
    return result / absolute.substr(start);
}

}  // namespace vyro::kit
