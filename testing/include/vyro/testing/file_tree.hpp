#pragma once
// The regular files below a folder, by relative path ('/' between folders),
// with their content: what a test compares an unpacked or installed tree
// with. Links and folders are left out; a missing folder is an empty tree.

#include <map>
#include <string>

#include <boost/filesystem.hpp>

#include "vyro/testing/files.hpp"

namespace vyro::testing {

inline std::map<std::string, std::string> file_tree(const boost::filesystem::path& folder)
{
    namespace fs = boost::filesystem;
    std::map<std::string, std::string> out;
    if (!fs::exists(folder))
        return out;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        if (fs::is_regular_file(it->symlink_status()))
            out[fs::relative(it->path(), folder).generic_string()] = read_file(it->path());
    return out;
}

}  // namespace vyro::testing
