#pragma once
// The updater storage folder this process works in, and the folders of it,
// each opened by the kit's trust rule (vyro/kit/trust.hpp): the pipeline,
// the installation engine and the installer application reach what they
// use there only through these, from "/" down, one descriptor per folder.
//
// Which folder. Every local user who runs the installer gets a storage
// folder that user can trust and no other user can take or lock:
//  - a user U works in the shared folder "/Users/Shared/QUARVO" when it is
//    missing (U makes it, mode 0755) or is a trusted folder of U's own;
//    otherwise (it is root's, another user's, or writable by others) in a
//    folder of U's own below the home folder the password database gives
//    for U (paths' user_updater_storage_directory: "<home>/Library/
//    Application Support/QUARVO/Updates", mode 0700; the home must exist,
//    the folders below it are made as needed);
//  - root started by an elevation for user A (trust.hpp) works in exactly
//    the folder A's own run would, trusted as A's: what it makes there is
//    A's (the storage folder itself, and through the kit everything root
//    creates in a folder of A's);
//  - root with no invoking user works in the shared folder when it is
//    missing (made by root) or root's and trusted; a folder of root's that
//    others can write (an older installation's 1777) is put aside once
//    (logged) and made afresh; otherwise (a user's folder, or the name
//    taken again while root makes it) in root's own folder, paths'
//    root_updater_storage_directory ("/Library/Application Support/QUARVO",
//    mode 0755). Root never renames or removes a user's folder.
// A folder is made under a private name beside its place and moved there in
// one step (kit::directory::make_folder_at_once), so a user who creates the
// name in a loop can neither stop the run nor get it to use theirs; the
// loser's entry is never renamed, and nothing is left behind by a lost race.
//
// Every folder above the storage folder, from "/" down, is judged on its
// descriptor (kit::directory::open_checked): a trusted owner, and writable
// by others only when sticky. One that fails is never renamed: the storage
// folder cannot be used, and the error names that folder and its owner.
//
// The choice is made once per process (per file-system root, effective user
// and invoking user, so that tests can change them), the first time a
// function below needs it, and logged in one line naming the folder and
// why. Later calls open the same folder by the same rules and never choose
// another: a chosen folder that cannot be used any more is an error.
// Thread-safe.
//
// Nothing throws but std::bad_alloc; failures are reported through `ec`
// (errno values; EPERM for a folder the rule refuses) and `problem`, a
// sentence that names the path and what is wrong with it.

#include <string>
#include <system_error>

#include <boost/filesystem/path.hpp>

#include "vyro/kit/directory.hpp"
#include "vyro/pipeline/storage_names.hpp"

namespace vyro::pipeline {

// The storage folder of this process, chosen as described above.
vyro::kit::directory open_storage_folder(std::error_code& ec, std::string* problem = nullptr);

// The path of that folder (choosing it when no choice is made yet); the
// shared folder's path while none can be had (open_storage_folder then says
// why). For messages, for files named below it, and for depots' folders.
boost::filesystem::path storage_folder_path();
// storage_folder_path() / name.
boost::filesystem::path storage_file(const std::string& name);

// A folder the pipeline works in below the storage folder: "downloads" and
// "cache" (mode 0700, only the pipeline reads them) and "depots/<build>"
// (0755), every component opened, and made with `mode` when missing, by the
// trust rule, each time this is called; the storage folder above them
// first, as open_storage_folder does. The same errors as
// open_trusted_folder.
vyro::kit::directory open_work_folder(const std::string& relative, unsigned mode, std::error_code& ec,
                                      std::string* problem = nullptr);

// "depots/<build_id>/<depot_name>" below `storage`, every folder judged by
// the trust rule and none created: ENOENT when one is missing, EINVAL when a
// name is not a single component.
vyro::kit::directory find_depot_folder(const vyro::kit::directory& storage, const std::string& build_id,
                                       const std::string& depot_name, std::error_code& ec,
                                       std::string* problem = nullptr);

}  // namespace vyro::pipeline
