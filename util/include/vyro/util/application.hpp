#pragma once
// Finding applications and files: an application bundle by its identifier
// or by a path that may begin with a tilde, a file by name below a folder,
// and the applications of the standard application folders. Stateless; any
// thread. Log entries go to the "util" subsystem.

#include <functional>
#include <list>
#include <string>

#include <boost/filesystem/path.hpp>

namespace vyro::util::application {

// Walks the tree below `folder` depth first (links to folders are listed,
// not entered) and stores in `result` the first entry, file or folder, whose
// file name equals `name`; true then. False, with `result` unchanged, when
// nothing matches. Throws boost::filesystem::filesystem_error when the
// folder or a folder of the walk cannot be read.
bool find_file(const boost::filesystem::path& folder, const boost::filesystem::path& name,
               boost::filesystem::path& result);

// The text with a leading "~" or "~user" replaced by that home folder
// (under the file-system root); other text unchanged.
std::string expanded_path(const std::string& path);

// Whether the path exists and is a folder, links followed. Throws
// boost::filesystem::filesystem_error when its status cannot be taken for a
// reason other than its absence.
bool is_existing_directory(const std::string& path);

// The path of the application bundle known by that identifier (see
// vyro/foundation/workspace.hpp); empty for an empty identifier or when
// none is installed.
std::string search_by_bundle_id(const std::string& bundle_id);

// expanded_path() of the text when that is an existing folder, else empty.
// Nothing checks that the folder is an application bundle. Throws as
// is_existing_directory() does.
std::string search_by_bundle_path(const std::string& path);

// A file's icon as PNG bytes. This platform has no icon service for
// arbitrary files: the answer is always empty.
std::string get_icon(const std::string& path);

// Appends to `applications` the path of every entry ending in ".app" in the
// application folders of the user, local and system domains and in each
// one's "Utilities" folder (in that order; hidden entries skipped, names in
// sorted order), logging each folder and each find at level 3. Before each
// folder it asks `stop` and returns at once when it answers true (an empty
// `stop` never stops). A folder that cannot be listed is logged at level 2
// and skipped. The list is not cleared, sorted or de-duplicated.
void get_installed_applications(std::list<std::string>& applications, std::function<bool()> stop);

}  // namespace vyro::util::application
