/*
 * Pushes file data, folder entries or a whole file system to disk and tells one process-wide
 * observer about each step that succeeded. A failed sync returns false with the error code set and
 * sends no event. Set the observer before threads that sync are started, as they all share it.
 */
#include "vyro/kit/durability.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "file_walk.hpp"

namespace vyro::kit {
namespace {

durability_observer& observer()
{
    // Built on first use, so it is ready even for a call made during static initialisation.
    static durability_observer instance;
    return instance;
}

}  // namespace

void set_durability_observer(durability_observer o) { observer() = std::move(o); }

void report_durability(durability_event::kind_t kind, int fd)
{
    if (!observer())
        return;
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so the text is cut by n; on failure the event carries the /proc
    // path itself.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
    observer()(durability_event{kind, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : link});
}

void report_durability(durability_event::kind_t kind, const std::string& path)
{
    if (observer())
        observer()(durability_event{kind, path});
}

// Offset 0 with length 0 means the whole file. An observer that throws here ends the process.
void start_writeback(int fd) noexcept
{
    // The kernel's own request, no wait; where it is refused (not a regular
    // file, a file system without it) the later sync does the work.
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0)
        report_durability(durability_event::kind_t::writeback_started, fd);
}

bool sync_data(int fd, std::error_code& ec)
{
    if (::fdatasync(fd) != 0) {
        ec = detail::from_errno(errno);
        return false;
    }
    report_durability(durability_event::kind_t::data_synced, fd);
    ec.clear();
    return true;
}

bool sync_folder(const directory& folder, std::error_code& ec)
{
    if (!folder.sync(ec))
        return false;
    report_durability(durability_event::kind_t::folder_synced, folder.native_handle());
    return true;
}

bool sync_file_system(const directory& folder, std::error_code& ec)
{
    // Any descriptor on the file system will do; the folder only selects which one is flushed.
    if (::syncfs(folder.native_handle()) != 0) {
        ec = detail::from_errno(errno);
        return false;
    }
    report_durability(durability_event::kind_t::file_system_synced, folder.native_handle());
    ec.clear();
    return true;
}

}  // namespace vyro::kit
