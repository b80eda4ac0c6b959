#pragma once
// Path texts for case-insensitive comparison, folder creation and a
// recursive copy that keeps permission bits. Stateless; any thread.

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace vyro::util::path_utils {

// The path's text with the ASCII letters A-Z lowered; every other byte (UTF-8
// sequences included) unchanged. Empty for an empty path.
std::string to_lower_path(const boost::filesystem::path& path);
std::string to_lower_path(const std::string& path);

// The text with the platform's preferred separator ("/": unchanged here).
std::string to_preferred_path(const std::string& path);

// to_preferred_path, then to_lower_path. No other normalisation: ".", "..",
// repeated separators and relative paths stay.
std::string standardize_path(const boost::filesystem::path& path);
std::string standardize_path(const std::string& path);

// Creates the folder and its missing parents. True only when something was
// created: an empty path or an existing folder gives false without a log
// entry; a failure gives false and a level-1 entry under "util". Throws
// boost::filesystem::filesystem_error when the path's status cannot be taken
// for a reason other than its absence.
bool create_directories(const boost::filesystem::path& path);

// Copies a file or a folder tree to `destination` and gives every copied item
// its source's permission bits (a folder after its content). Existing
// destination files are not overwritten. Links inside a copied folder are
// copied as links and never followed, so a link cycle cannot recurse without
// end; their permissions are left alone. The destination is reached only
// through folders opened without following links: a link at a destination
// name (planted by another user in a shared folder) fails that item and is
// neither followed nor given the source's permissions. Copies made by root
// are root's and never group- or world-writable. Every failure goes into `error` and
// the copy goes on; `error` holds the last failure. Throws
// boost::filesystem::filesystem_error when a source's permissions cannot be
// read.
void recursive_copy(const boost::filesystem::path& source, const boost::filesystem::path& destination,
                    boost::system::error_code& error);

}  // namespace vyro::util::path_utils
