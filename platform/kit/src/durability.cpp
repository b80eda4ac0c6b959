#include "vyro/kit/durability.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "file_walk.hpp"

namespace vyro::kit {
namespace {

// Deeper trees are refused rather than walked: each level holds a descriptor.
constexpr int max_tree_depth = 256;

durability_observer& observer()
{
    static durability_observer instance;
    return instance;
}

bool sync_below(const directory& folder, int depth, std::error_code& ec)
{
    if (depth > max_tree_depth) {
        ec = detail::from_errno(ELOOP);
        return false;
    }
    const std::vector<std::string> names = folder.list(ec);
    if (ec)
        return false;
    for (const auto& name : names) {
        const entry_info info = folder.info(name, ec);
        if (ec)
            return false;
        if (info.kind == entry_info::kind_t::file) {
            const unique_fd fd = folder.open_for_read(name, ec);
            if (!fd || !sync_data(fd.get(), ec))
                return false;
        } else if (info.kind == entry_info::kind_t::folder) {
            const directory below = folder.open_folder(name, ec);
            if (!below || !sync_below(below, depth + 1, ec))
                return false;
        }
    }
    return sync_folder(folder, ec);
}

}  // namespace

void set_durability_observer(durability_observer o) { observer() = std::move(o); }

void report_durability(durability_event::kind_t kind, int fd)
{
    if (!observer())
        return;
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
    observer()(durability_event{kind, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : link});
}

void report_durability(durability_event::kind_t kind, const std::string& path)
{
    if (observer())
        observer()(durability_event{kind, path});
}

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

bool sync_tree(const directory& folder, std::error_code& ec)
{
    ec.clear();
    return sync_below(folder, 0, ec);
}

}  // namespace vyro::kit
