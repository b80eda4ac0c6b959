#pragma once
// The file a request names below the served folder.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace vyro::tools::detail {

// Opens the regular file below `root` that the decoded request `path` names
// and sets `size`; returns the descriptor (the caller closes it), or -1 when
// the path names nothing servable: no "..", no NUL, no escape through a
// link, nothing but a regular file.
int open_served_file(const boost::filesystem::path& root, const std::string& path, std::uint64_t& size);

}  // namespace vyro::tools::detail
