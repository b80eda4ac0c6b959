#pragma once
// Getting written bytes onto the disk, and a way for tests to watch it.
//
// A file's data is durable once sync_data() returned for it; a folder's
// entries (names made, renamed or removed in it) once sync_folder()
// returned. start_writeback() only asks the kernel to begin writing a file's
// dirty pages and returns without waiting, so that a later sync finds little
// left to wait for. sync_file_system() makes everything written to a folder's
// file system durable at once: a whole unpacked tree's data and folders in
// one call, where a flush per file and per folder costs a journal commit
// each (about ten times as long for a build of a few hundred files).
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
        writeback_started,   // start_writeback
        data_synced,         // sync_data: a file's data (and its size)
        file_synced,         // a file with all its metadata (atomic_file::commit)
        folder_synced,       // a folder's entries
        file_system_synced,  // every file and folder of a folder's file system
        renamed,             // atomic_file's temporary file renamed over its target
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
// Waits until everything written to the file system that holds `folder` is
// on the disk (syncfs): the data and entries of every file and folder below
// it among them, whatever writes them. It also waits for other programs'
// writes to that file system, as `sync -f` does. A write-back error the
// kernel saw on that file system since the folder was opened is a failure.
bool sync_file_system(const directory& folder, std::error_code& ec);

}  // namespace vyro::kit
