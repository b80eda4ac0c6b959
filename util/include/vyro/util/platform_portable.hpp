#pragma once
// The portable services of vyro::util::platform: whole-file input and output,
// the host name, free space, an owner-write test and a listing by extension.
// The system-specific queries (processes, users, folders) live beside these in
// the same namespace.
//
// No function here locks, apart from the host-name cache. Two writers of one
// path, or a reader and a writer of it, must be serialised by their callers.
// Log entries go to the "util" subsystem.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace vyro::util::platform {

// The host name (at most 31 characters), fetched once per process and cached;
// an empty answer is asked for again on the next call. Safe from any thread.
std::string hostname();

// The whole content of a regular file. Empty when the file is missing,
// unreadable, not a regular file (a folder, a device, a pipe), or cannot be
// read to its end; each failure logs a level-2 entry naming the path. An
// empty result is therefore also an empty file: callers who must tell them
// apart check the file themselves.
std::string bin_read(const boost::filesystem::path& path);

// Writes `content` as the whole file at `path`, creating missing parent
// folders. The bytes go to a temporary sibling that replaces the file only
// once every byte is written, flushed, synced and closed: on false the
// previous file is untouched and nothing partial is left. Whatever is at the
// path (a link, a pipe) is replaced, never followed; only an existing device
// is written in place. The new file keeps the mode of our own file it
// replaces (0644 otherwise); written by root it is root's and never group-
// or world-writable. True only when every step succeeded.
bool bin_write(const boost::filesystem::path& path, const std::string& content);

// Copies `source` to its end into the file at `path`, replacing the file as
// the form above does. The parent folder must exist (none is created). False,
// with a level-1 entry, when the file cannot be created, a write, flush, sync
// or close fails, or the source reports a read error (its bad bit, or a
// failure before its end): the previous file is then untouched. Memory use is
// one 128 KiB buffer.
bool bin_write(const boost::filesystem::path& path, std::istream& source);

// The bytes an unprivileged process may still use on the volume holding the
// path. Throws boost::filesystem::filesystem_error when it cannot be
// determined (a missing path included).
std::uint64_t get_disk_space_remaining(const boost::filesystem::path& path);

// Whether the path's permissions (following links) include the owner-write
// bit; false for a missing path. Throws boost::filesystem::filesystem_error
// when the status cannot be taken for another reason.
bool is_file_writable(const boost::filesystem::path& path);

// Lists `path` by extension (with its dot, compared exactly; empty means
// any). A file, or a link, is listed alone when it matches; a folder is
// walked at every depth without entering linked folders, and every matching
// entry (folders included) is listed in walk order. A missing path gives an
// empty list. Throws boost::filesystem::filesystem_error when a test or the
// walk fails.
std::vector<boost::filesystem::path> glob(const boost::filesystem::path& path, const std::string& extension);

}  // namespace vyro::util::platform
