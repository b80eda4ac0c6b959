#include "user_folder.hpp"

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::notifications::detail {

namespace {

std::uint64_t fnv1a(const std::string& text)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

int open_user_folder()
{
    const uid_t uid = ::getuid();
    const boost::filesystem::path parent = vyro::kit::system_path("/tmp");
    const boost::filesystem::path folder = parent / ("vyro-notifications-" + std::to_string(uid));
    boost::system::error_code ec;
    if (!boost::filesystem::exists(parent, ec))
        boost::filesystem::create_directories(parent, ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        VYRO_LOG_ERROR("util", "cannot create notification folder %s, errno %d\n", folder.c_str(), errno);
        return -1;
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        VYRO_LOG_ERROR("util", "cannot open notification folder %s, errno %d\n", folder.c_str(), errno);
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid) {
        VYRO_LOG_ERROR("util", "notification folder %s is not a folder of user %u; not using it\n", folder.c_str(),
                       static_cast<unsigned>(uid));
        ::close(fd);
        return -1;
    }
    if ((info.st_mode & 07077) != 0 || (info.st_mode & 0700) != 0700) {
        if (::fchmod(fd, 0700) != 0) {
            VYRO_LOG_ERROR("util", "cannot restrict notification folder %s, errno %d\n", folder.c_str(), errno);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

std::string socket_prefix(const std::string& name)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "n-%016llx-", static_cast<unsigned long long>(fnv1a(name)));
    return buffer;
}

std::string new_socket_name(const std::string& name)
{
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%d-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(generator()));
    return socket_prefix(name) + buffer;
}

bool socket_address(int folder, const std::string& entry, sockaddr_un& address, socklen_t& length)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    int n = std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d/%s", folder, entry.c_str());
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(address.sun_path))
        return false;
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(n) + 1);
    return true;
}

}  // namespace vyro::notifications::detail
