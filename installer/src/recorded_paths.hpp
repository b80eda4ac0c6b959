#pragma once
// Removing and renaming the paths an installation record lists.
//
// A recorded path must be an absolute path without ".." strictly inside the
// file-system root (vyro::kit::fs_root); anything else is refused with
// EPERM. Below the root nothing is reached through a link: the folders on
// the way are opened without following links (a link there fails with
// ELOOP), and the last component is removed or renamed itself, never what a
// link there points to. A missing path (or a missing folder on the way)
// counts as removed.

#include <string>
#include <system_error>

namespace vyro::installer::detail {

// Whether `path` is a path the rules above accept.
bool is_recorded_path_acceptable(const std::string& path);

// Removes the file, link or empty folder at `path`; with `recursive`, a
// folder with everything below it. True when the path is gone.
bool remove_recorded(const std::string& path, bool recursive, std::error_code& ec);

// Renames the last component of `path` to `new_name` in the same folder.
bool rename_recorded(const std::string& path, const std::string& new_name, std::error_code& ec);

// `name` with the extension of its last component (from its last dot; "."
// and ".." have none) replaced by "." and `suffix`.
std::string replace_extension(const std::string& name, const std::string& suffix);

}  // namespace vyro::installer::detail
