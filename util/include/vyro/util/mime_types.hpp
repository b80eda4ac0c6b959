#pragma once
// The media type of a file, guessed from its path's extension alone.

#include <boost/filesystem/path.hpp>

#include <string>

namespace vyro::util {

// The media type for the path's extension (".png", ".html", ".gif", ".jpg",
// ".json"; compared exactly, case included), or "application/octet-stream".
// Never touches the file. Safe from any number of threads.
std::string guess_mime_type(const boost::filesystem::path& path);

}  // namespace vyro::util
