#include "user_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::notifications::detail {

namespace {

constexpr const char* subsystem = "notifications";
constexpr const char* runtime_entry = "vyro-notifications";
constexpr const char* shared_prefix = "vyro-notifications-";
constexpr int fresh_name_attempts = 16;

// What a folder's mode may be.
enum class mode_rule {
    any,       // posting: the owner is what makes a folder trustworthy
    tighten,   // the user's own socket folder: group and others lose access
    private_,  // a runtime folder: refused unless only its owner has access
};

std::uint64_t fnv1a(const std::string& text)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool all_digits(const std::string& text)
{
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the folder open as `fd` against its expected owner and the rule;
// closes it and returns -1 when it does not pass.
int checked(int fd, uid_t owner, mode_rule rule)
{
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != owner) {
        ::close(fd);
        return -1;
    }
    if ((info.st_mode & 07077) != 0 || (info.st_mode & 0700) != 0700) {
        if (rule == mode_rule::private_ || (rule == mode_rule::tighten && ::fchmod(fd, 0700) != 0)) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// The entry `name` of the folder `parent`, never through a link.
int open_entry(int parent, const std::string& name, uid_t owner, mode_rule rule)
{
    return checked(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), owner, rule);
}

// A whole path whose last component must not be a link; the folders above
// it are the system's (/run/user) or named by the user's own environment.
int open_path(const boost::filesystem::path& path, uid_t owner, mode_rule rule)
{
    return checked(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), owner, rule);
}

// "vyro-notifications" in the runtime folder at `runtime`, created when
// `create` is set.
int open_in_runtime(const boost::filesystem::path& runtime, uid_t owner, bool create)
{
    int parent = open_path(runtime, owner, create ? mode_rule::private_ : mode_rule::any);
    if (parent < 0)
        return -1;
    if (create && ::mkdirat(parent, runtime_entry, 0700) != 0 && errno != EEXIST) {
        VYRO_LOG_ERROR(subsystem, "cannot create %s in %s, errno %d\n", runtime_entry, runtime.c_str(), errno);
        ::close(parent);
        return -1;
    }
    int fd = open_entry(parent, runtime_entry, owner, create ? mode_rule::tighten : mode_rule::any);
    ::close(parent);
    return fd;
}

boost::filesystem::path user_runtime(uid_t uid)
{
    return vyro::kit::system_path("/run/user/" + std::to_string(uid));
}

// $XDG_RUNTIME_DIR under the file-system root, or an empty path.
boost::filesystem::path environment_runtime()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || value[0] != '/')
        return {};
    return vyro::kit::system_path(value);
}

// The shared temporary folder, created in a scratch root that lacks it.
int open_shared_temp()
{
    const boost::filesystem::path tmp = vyro::kit::system_path("/tmp");
    boost::system::error_code ignored;
    if (!boost::filesystem::exists(tmp, ignored))
        boost::filesystem::create_directories(tmp, ignored);
    int fd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        VYRO_LOG_ERROR(subsystem, "cannot open %s, errno %d\n", tmp.c_str(), errno);
    return fd;
}

// Names in the folder `fd`, sorted.
std::vector<std::string> entries(int fd)
{
    std::vector<std::string> names;
    DIR* listing = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr)
        return names;
    // A duplicate shares the position of its original: start from the top.
    ::rewinddir(listing);
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// The user whose folder a name in /tmp claims to be: "vyro-notifications-<uid>"
// or "vyro-notifications-<uid>-<anything>"; -1 for other names.
long long claimed_user(const std::string& name)
{
    const std::size_t prefix = std::strlen(shared_prefix);
    if (name.compare(0, prefix, shared_prefix) != 0)
        return -1;
    std::size_t end = name.find('-', prefix);
    std::string digits = name.substr(prefix, end == std::string::npos ? std::string::npos : end - prefix);
    if (!all_digits(digits) || (end != std::string::npos && end + 1 == name.size()))
        return -1;
    return std::strtoll(digits.c_str(), nullptr, 10);
}

std::string random_suffix()
{
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "%016llx", static_cast<unsigned long long>(generator()));
    return buffer;
}

// The user's folder in the shared temporary folder: the plain name when it
// is the user's, else an earlier folder of the user's under a suffixed name,
// else a new one.
int open_shared_listening_folder(uid_t uid)
{
    int tmp = open_shared_temp();
    if (tmp < 0)
        return -1;
    const std::string plain = shared_prefix + std::to_string(uid);
    if (::mkdirat(tmp, plain.c_str(), 0700) != 0 && errno != EEXIST) {
        VYRO_LOG_ERROR(subsystem, "cannot create notification folder %s, errno %d\n", plain.c_str(), errno);
        ::close(tmp);
        return -1;
    }
    int fd = open_entry(tmp, plain, uid, mode_rule::tighten);
    if (fd >= 0) {
        ::close(tmp);
        return fd;
    }
    VYRO_LOG_WARNING(subsystem, "notification folder %s is not a folder of user %u; passing it over\n",
                     plain.c_str(), static_cast<unsigned>(uid));
    for (const auto& name : entries(tmp)) {
        if (name.compare(0, plain.size() + 1, plain + "-") != 0)
            continue;
        fd = open_entry(tmp, name, uid, mode_rule::tighten);
        if (fd >= 0) {
            ::close(tmp);
            return fd;
        }
    }
    for (int attempt = 0; attempt < fresh_name_attempts && fd < 0; ++attempt) {
        const std::string name = plain + "-" + random_suffix();
        if (::mkdirat(tmp, name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            VYRO_LOG_ERROR(subsystem, "cannot create notification folder %s, errno %d\n", name.c_str(), errno);
            break;
        }
        fd = open_entry(tmp, name, uid, mode_rule::tighten);
    }
    if (fd < 0)
        VYRO_LOG_ERROR(subsystem, "no notification folder for user %u\n", static_cast<unsigned>(uid));
    ::close(tmp);
    return fd;
}

}  // namespace

int open_listening_folder()
{
    const uid_t uid = ::geteuid();
    int fd = open_in_runtime(user_runtime(uid), uid, true);
    if (fd >= 0)
        return fd;
    const boost::filesystem::path environment = environment_runtime();
    if (!environment.empty()) {
        fd = open_in_runtime(environment, uid, true);
        if (fd >= 0)
            return fd;
    }
    return open_shared_listening_folder(uid);
}

std::vector<socket_folder> open_posting_folders()
{
    const uid_t self = ::geteuid();
    const bool everyone = self == 0;
    std::vector<socket_folder> folders;
    std::set<std::pair<dev_t, ino_t>> seen;
    auto keep = [&](int fd, uid_t uid) {
        struct stat info {};
        if (fd < 0)
            return;
        if (::fstat(fd, &info) != 0 || !seen.emplace(info.st_dev, info.st_ino).second) {
            ::close(fd);
            return;
        }
        folders.push_back({fd, uid});
    };

    if (everyone) {
        int run_user = ::open(vyro::kit::system_path("/run/user").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (run_user >= 0) {
            for (const auto& name : entries(run_user)) {
                if (!all_digits(name))
                    continue;
                const uid_t uid = static_cast<uid_t>(std::strtoul(name.c_str(), nullptr, 10));
                keep(open_in_runtime(user_runtime(uid), uid, false), uid);
            }
            ::close(run_user);
        }
    } else {
        keep(open_in_runtime(user_runtime(self), self, false), self);
    }
    const boost::filesystem::path environment = environment_runtime();
    if (!environment.empty())
        keep(open_in_runtime(environment, self, false), self);

    int tmp = open_shared_temp();
    if (tmp >= 0) {
        for (const auto& name : entries(tmp)) {
            long long claimed = claimed_user(name);
            if (claimed < 0 || claimed > 0xffffffffll || (!everyone && claimed != static_cast<long long>(self)))
                continue;
            const uid_t uid = static_cast<uid_t>(claimed);
            keep(open_entry(tmp, name, uid, mode_rule::any), uid);
        }
        ::close(tmp);
    }
    return folders;
}

std::string socket_prefix(const std::string& name)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "n-%016llx-", static_cast<unsigned long long>(fnv1a(name)));
    return buffer;
}

std::string new_socket_name(const std::string& name)
{
    return socket_prefix(name) + std::to_string(::getpid()) + "-" + random_suffix();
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

int open_socket_entry(int folder, const std::string& entry, uid_t owner)
{
    int fd = ::openat(folder, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != owner) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool socket_address_of(int socket_entry, sockaddr_un& address, socklen_t& length)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    int n = std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d", socket_entry);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(address.sun_path))
        return false;
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(n) + 1);
    return true;
}

}  // namespace vyro::notifications::detail
