// The autolaunch assertion of the recorded launch agents, and the permission
// repair of the per-user settings paths.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vyro/paths/storage_folders.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/installer/installer.hpp"
#include "vyro/installer/launchd.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::installer {

namespace {

constexpr unsigned folder_mode = 0755;
constexpr unsigned file_mode = 0644;

boost::filesystem::path with_extension(boost::filesystem::path path, const std::string& extension)
{
    return path.replace_extension(extension);
}

// The entry at `path`, reached without following any link below its folder
// (and a link at the path itself never), when it is a file or a folder that
// may have its mode changed: it belongs to the owner of the folder it lies in
// (the user whose settings these are, or root), and a file has no other hard
// link. A hard link to a file of someone else's, or a file of another owner
// put into the user's folder, is never opened up. `refused` receives why an
// existing entry is left alone.
vyro::kit::unique_fd open_entry(const boost::filesystem::path& path, bool& is_folder, std::string& refused)
{
    std::error_code ec;
    const auto folder = vyro::kit::directory::open(path.parent_path().string(), ec);
    if (!folder)
        return {};
    vyro::kit::unique_fd fd(::openat(folder.native_handle(), path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    struct stat parent {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) ||
        ::fstat(folder.native_handle(), &parent) != 0)
        return {};
    if (info.st_uid != parent.st_uid) {
        refused =
            "owned by uid " + std::to_string(info.st_uid) + ", its folder by uid " + std::to_string(parent.st_uid);
        return {};
    }
    if (S_ISREG(info.st_mode) && info.st_nlink != 1) {
        refused = std::to_string(info.st_nlink) + " hard links";
        return {};
    }
    is_folder = S_ISDIR(info.st_mode);
    return fd;
}

}  // namespace

void installer::assert_autolaunch(bool install)
{
    const auto record = load_installation(vyro::paths::storage_file(vyro::paths::installation_file_name));
    for (const auto& service : record.services()) {
        if (!service.as_console_user())
            continue;
        if (install)
            vyro::darwin::install_agent(service.service());
        else
            vyro::darwin::uninstall_agent(service.service());
    }
}

std::vector<boost::filesystem::path> installer::generate_repair_paths() const
{
    namespace paths = vyro::paths;
    const auto settings = paths::settings_file();
    return {paths::current_user_storage_directory(),
            settings,
            with_extension(settings, ".backup"),
            with_extension(settings, ".temp"),
            paths::icon_cache_folder(),
            paths::integrations_folder(),
            paths::integrations_config_folder(),
            paths::scripts_folder(),
            paths::icon_cache_folder()};
}

void installer::repair_path_permissions(bool)
{
    for (const auto& path : generate_repair_paths()) {
        if (!path.is_absolute())
            continue;
        bool is_folder = false;
        std::string refused;
        const vyro::kit::unique_fd fd = open_entry(path, is_folder, refused);
        if (!refused.empty())
            VYRO_LOG_WARNING("installer", "Not changing permissions for \"%s\": %s\n", path.string().c_str(),
                             refused.c_str());
        if (!fd)
            continue;
        // A descriptor opened with O_PATH takes no fchmod; its /proc name
        // changes exactly the entry it was opened on.
        const std::string handle = "/proc/self/fd/" + std::to_string(fd.get());
        const int result = ::chmod(handle.c_str(), is_folder ? folder_mode : file_mode) == 0 ? 0 : -1;
        VYRO_LOG_INFO("installer", "Updated permissions for \"%s\" with result: %d\n", path.string().c_str(), result);
    }
}

}  // namespace vyro::installer
