#pragma once
// Getting written bytes onto the disk, and a way for tests to watch it.
//
// A file's data is durable once sync_data() returned for it; a folder's
// entries (names made, renamed or removed in it) once sync_folder()
// returned. start_writeback() only asks the kernel to begin writing a file's
// dirty pages and returns without waiting, so that a later sync_data() finds
// little left to wait for. sync_tree() makes a whole unpacked tree durable:
// every regular file's data, then every folder, reached without following a
// link (links are kept in their folder's entries; their targets are not
// touched).
//
// Every flush the kit makes (these and atomic_file's) and every rename of
// atomic_file is reported to the observer, when one is set, on the thread
// that made it, right after it: a test's record of the order in which
// a program makes things durable. Without an observer nothing is recorded
// and nothing is paid for it.
//
// Failures are reported through the std::error_code argument (errno values
// in std::generic_category()). Nothing throws but std::bad_alloc.

#include <functional>
#include <string>
#include <system_error>

#include "vyro/kit/directory.hpp"

namespace vyro::kit {

struct durability_event {
    enum class kind_t {
        writeback_started,  // start_writeback
        data_synced,        // sync_data: a file's data (and its size)
        file_synced,        // a file with all its metadata (atomic_file::commit)
        folder_synced,      // a folder's entries
        renamed,            // atomic_file's temporary file renamed over its target
    };
    kind_t kind;
    // The file or folder: "/proc/self/fd" 's name for it at that moment
    // (for renamed: the target's path).
    std::string path;
};

using durability_observer = std::function<void(const durability_event&)>;

// Sets (or, with an empty function, clears) the process's one observer.
// Not to be changed while another thread flushes.
void set_durability_observer(durability_observer observer);

// Reports `kind` for the file or folder behind `fd` to the observer, if any.
void report_durability(durability_event::kind_t kind, int fd);
// Reports `kind` for `path` to the observer, if any.
void report_durability(durability_event::kind_t kind, const std::string& path);

// Begins writing back every dirty page of the file; does not wait. A file
// system that cannot is no failure: sync_data() then does all the work.
void start_writeback(int fd) noexcept;
// Waits until the file's data, and what is needed to read it back (its
// size), is on the disk (fdatasync).
bool sync_data(int fd, std::error_code& ec);
// Waits until the folder's entries are on the disk (fsync of the folder).
bool sync_folder(const directory& folder, std::error_code& ec);
// sync_data() for every regular file below `folder`, then sync_folder() for
// every folder below it, deepest first, and for `folder` itself. No link is
// followed; other entries (links, pipes) are left alone. Stops at the first
// failure, naming nothing: the caller names the tree.
bool sync_tree(const directory& folder, std::error_code& ec);

}  // namespace vyro::kit
