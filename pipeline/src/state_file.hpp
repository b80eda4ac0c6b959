#pragma once
// Reading and writing the pipeline's saved state in the shared updater
// storage folder, by the kit's one trust rule (vyro/kit/trust.hpp): root,
// the running user and, in a root process an elevation started for a user,
// that user.
//
// The storage folder itself (storage_folders.hpp's storage_folder_path) is
// only ever opened by its own rules, open_storage_folder. Any other folder:
//
// Reading: the file's folder is opened from the folder above it without
// following a link and used only when it is a trusted folder (a root process
// renames an untrusted one aside, see kit::directory::find_trusted_folder);
// the file is opened once, without following a link, and used only when its
// open descriptor shows a trusted file (a regular file of a trusted owner,
// not writable by others, one hard link). What was checked is what is read.
//
// Writing: the folder is opened (made when missing) the same way; a folder
// at the file's name is renamed aside by a root process (logged) and makes
// the write fail, with a reason naming it, in any other; the bytes go to a
// new temporary sibling (created exclusively, never through a link), which
// is synced (unless the caller does not need it), given to the user an elevation runs this root process for
// (kit::hand_over, so that user's own pipeline reads and replaces it again;
// a mode of 0600 keeps it from everyone else) and renamed over the target:
// the target holds its old or its new bytes at every moment, also across a
// kill.
//
// No locking; log lines are the caller's (the reasons name the path).

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <string>

namespace vyro::pipeline::state_file {

enum class read_result {
    ok,         // `content` holds the whole file
    missing,    // no such file (or no such folder)
    untrusted,  // a link, not a regular file, or a file or folder the trust rule refuses
    failed,     // unreadable or larger than the limit
};

// `reason` receives a short text for untrusted and failed.
read_result read_trusted(const boost::filesystem::path& path, std::size_t max_size, std::string& content,
                         std::string& reason);

// Writes the whole file with `mode`. False, with `reason`, leaving the
// previous file and no temporary behind. Not `durable`: the same atomic
// replacement without the flushes of the file and its folder, for a save a
// crash may take back (the file then holds its old bytes, or, on a file
// system that does not order the data before the rename, may be empty).
bool write_atomically(const boost::filesystem::path& path, const std::string& content, unsigned mode,
                      std::string& reason, bool durable = true);

}  // namespace vyro::pipeline::state_file
