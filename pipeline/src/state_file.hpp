#pragma once
// Reading and writing the pipeline's saved state in the shared updater
// storage folder, which every local user can write.
//
// A file is read only when it is a regular file reached without following a
// link at its last component, owned by root or by the running user, and not
// writable by group or others: anything else may have been planted by
// another user. A write goes to a new temporary sibling (created
// exclusively, never through a link), is synced, given its mode and renamed
// over the target, so the target holds its old or its new bytes at every
// moment, also across a kill.
//
// No locking; log lines are the caller's.

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <string>

namespace vyro::pipeline::state_file {

enum class read_result {
    ok,         // `content` holds the whole file
    missing,    // no such file
    untrusted,  // a link, not a regular file, another owner or writable by others
    failed,     // unreadable or larger than the limit
};

// `reason` receives a short text for untrusted and failed.
read_result read_trusted(const boost::filesystem::path& path, std::size_t max_size, std::string& content,
                         std::string& reason);

// Writes the whole file with `mode` (creating the parent folders). False,
// with `reason`, leaving the previous file and no temporary behind.
bool write_atomically(const boost::filesystem::path& path, const std::string& content, unsigned mode,
                      std::string& reason);

}  // namespace vyro::pipeline::state_file
