#pragma once
// Reaching what the engine takes from a depot, or runs, through folders
// opened one by one and judged by the kit's trust rule (vyro/kit/trust.hpp),
// so that what is checked is what is read, copied or run.
//
// A depot's folder is reached from the storage folder this process works
// in by its build and depot (vyro/paths/storage_folders.hpp, which reads
// them back from a record's local_folder); local_folder must name exactly
// that place. Below it, and below the
// file-system root for a path outside every depot, each folder is opened
// by the kit's trusted walk without following a link and used only when it
// is a trusted folder (an untrusted one is reported, never put aside); a
// file only when its open descriptor shows a trusted file. Nothing here
// renames, creates or changes anything below a depot or the root.
//
// Failures come back as an empty result, `ec` (ENOENT for a missing entry,
// ELOOP for a file that is a link, EPERM for an untrusted entry, a link in
// place of a folder included, EINVAL for a name outside the rules, other
// errno values as the system gave them) and a `problem` sentence that names
// the path and what is wrong with it, in the kit's words ("'<path>' is not
// a trusted folder: a folder owned by uid 65534 with mode 0755"). Any
// thread; no state.

#include <string>
#include <system_error>

#include "vyro/kit/child_process.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::installer::detail {

// The depot's folder, opened through trusted folders from the storage
// folder down.
vyro::kit::directory open_depot_folder(const std::string& local_folder, std::error_code& ec, std::string& problem);

// `path` as a name below `folder` (both texts, no link resolved): false when
// it does not lie strictly below it or holds a ".." component.
bool relative_below(const std::string& path, const std::string& folder, std::string& relative);

// The folder `relative` (not empty) below `base` (whose path names it in
// messages), each component a trusted folder.
vyro::kit::directory find_checked_folder(const vyro::kit::directory& base, const std::string& relative,
                                         std::error_code& ec, std::string& problem);

// The regular file `relative` below `base`: the folders on the way as
// find_checked_folder, the file a trusted file.
vyro::kit::unique_fd open_checked_file(const vyro::kit::directory& base, const std::string& relative,
                                       std::error_code& ec, std::string& problem);

// The folder holding the last component of the absolute `path`, and that
// component in `leaf`: below a depot's folder when `path` lies in a depot
// (its local_folder given by the storage folder's layout), else below the
// file-system root (vyro::kit::fs_root()); empty for a path outside both.
vyro::kit::directory open_checked_parent(const std::string& path, std::string& leaf, std::error_code& ec,
                                         std::string& problem);

// The regular file at `path`, reached as open_checked_parent says.
vyro::kit::unique_fd open_checked_path(const std::string& path, std::error_code& ec, std::string& problem);

// Whether everything below `folder` (a depot's folder) may be used by a
// program root runs: every folder a trusted folder, every file a trusted
// file, each judged on its own descriptor; links stay (the folder holding
// one is trusted, and the unpacking let only links inside the depot in);
// anything else (a pipe, a socket, a device) is refused. False with `ec`
// and `problem` naming the first entry that fails. At most 128 folders
// deep.
bool check_whole_tree(const vyro::kit::directory& folder, std::error_code& ec, std::string& problem);

// Makes `child` start in "/", a folder of root's, never in the caller's
// working folder. False (logged) when "/" cannot be opened.
bool start_in_root_folder(vyro::kit::child_process& child);

}  // namespace vyro::installer::detail
