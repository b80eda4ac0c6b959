#pragma once
// Whole-file reading and writing with a caller's content check and a backup.
//
// A write never truncates the live file: the new content goes to a
// temporary file beside the target with a name of its own (so that two
// writers never share one), is synced, and is then renamed over the target, so the target holds either its
// previous or its new content at every moment, also across a crash. The
// previous content can be kept in the backup sibling (extension ".backup"),
// which a read falls back to when the live content is rejected.
//
// Neither function locks: two writers of one path, or a reader and a writer,
// must be serialised by the caller. Log entries go to the "util" subsystem.

#include <boost/filesystem/path.hpp>

#include <functional>
#include <string>

namespace vyro::util::file {

extern const std::string s_temp_extension;    // ".temp"
extern const std::string s_backup_extension;  // ".backup"

// True when the content is acceptable. An empty validator accepts everything.
using validator_t = std::function<bool(std::string)>;
// Told that a read fell back to the backup. May be empty.
using on_backup_t = std::function<void()>;

// The target with its extension replaced: settings.json -> settings.temp,
// config -> config.temp.
boost::filesystem::path sibling(const boost::filesystem::path& path, const std::string& extension);

// The file's content when the validator accepts it (an empty validator
// accepts whatever was read, the empty text of a missing file included).
// Otherwise, when `try_backup` is set, the backup's content when the validator
// accepts that, after calling `on_backup`; otherwise the empty text. Writes
// nothing: a good backup does not repair the live file. Exceptions of the
// validator or of `on_backup` reach the caller.
std::string read(const boost::filesystem::path& path, const bool& try_backup, const validator_t& validator,
                 const on_backup_t& on_backup);

// Replaces the file's content, creating missing parent folders. Whatever is
// at the path (a link included) is replaced, never followed; the new file
// keeps the mode of our own file it replaces (0644 otherwise) and, written by
// root, is root's and never group- or world-writable. False, touching no file, when the validator
// rejects the content (an exception of the validator reaches the caller).
// False when the content cannot be written in full to the temporary sibling
// (then, if less than 1 MiB is free beside the target, the low-disk-space
// warning is raised), when the backup cannot be made, or when the rename
// fails: in every such case the target keeps its previous content and no
// temporary sibling is left. With `keep_backup` and an existing target, the
// backup sibling holds the previous content afterwards. True when the new
// content is under `path`.
bool write(const boost::filesystem::path& path, const std::string& content, const bool& keep_backup,
           const validator_t& validator);

}  // namespace vyro::util::file
