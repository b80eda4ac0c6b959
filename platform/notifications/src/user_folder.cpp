#include "user_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <boost/filesystem/path.hpp>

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

using vyro::kit::directory;

// Whether the folder passes the rule for its expected owner; a folder of the
// user's own that group or others may enter is tightened under `tighten`.
bool acceptable(const directory& folder, uid_t owner, mode_rule rule)
{
    if (!folder)
        return false;
    struct stat info {};
    if (::fstat(folder.native_handle(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != owner)
        return false;
    if ((info.st_mode & 07077) == 0 && (info.st_mode & 0700) == 0700)
        return true;
    return rule == mode_rule::any || (rule == mode_rule::tighten && ::fchmod(folder.native_handle(), 0700) == 0);
}

// The entry `name` of `parent` (never through a link), created with mode
// 0700 when `create` is set and it is missing; empty unless it passes.
directory entry_folder(const directory& parent, const std::string& name, uid_t owner, mode_rule rule, bool create)
{
    std::error_code ec;
    directory folder = create ? parent.create_folder(name, 0700, ec) : parent.open_folder(name, ec);
    return acceptable(folder, owner, rule) ? std::move(folder) : directory();
}

// The folder at `path`: its parent is walked as the kit does (links only
// where no one else could have planted them), the folder itself is never
// a link.
directory path_folder(const boost::filesystem::path& path, uid_t owner, mode_rule rule)
{
    std::error_code ec;
    directory parent = directory::open(path.parent_path().string(), ec);
    if (!parent)
        return directory();
    return entry_folder(parent, path.filename().string(), owner, rule, false);
}

// "vyro-notifications" in the runtime folder at `runtime`, created when
// `create` is set.
directory runtime_socket_folder(const boost::filesystem::path& runtime, uid_t owner, bool create)
{
    directory parent = path_folder(runtime, owner, create ? mode_rule::private_ : mode_rule::any);
    if (!parent)
        return directory();
    return entry_folder(parent, runtime_entry, owner, create ? mode_rule::tighten : mode_rule::any, create);
}

boost::filesystem::path user_runtime(uid_t uid) { return vyro::kit::system_path("/run/user/" + std::to_string(uid)); }

// $XDG_RUNTIME_DIR under the file-system root, or an empty path.
boost::filesystem::path environment_runtime()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || value[0] != '/')
        return {};
    return vyro::kit::system_path(value);
}

// The machine's temporary folder's mode: everyone may make an entry, only
// its owner may remove it.
constexpr unsigned temp_folder_mode = 01777;

// Says once per process and folder why the shared temporary folder cannot
// be had: a scratch root of root's without "tmp" is closed to a user, who
// goes on without it.
void report_temp_folder(const std::string& tmp, bool missing, const std::error_code& ec)
{
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!reported.insert(tmp).second)
            return;
    }
    VYRO_LOG_WARNING(subsystem,
                     "%s the shared temporary folder '%s': %s; notifications of user %u go through its runtime "
                     "folder alone (a file-system root needs 'tmp' of mode 1777, as the machine's /tmp)\n",
                     missing ? "cannot make" : "cannot open", tmp.c_str(), ec.message().c_str(),
                     static_cast<unsigned>(::geteuid()));
}

// The shared temporary folder, made as the machine's is (mode 1777) in a
// scratch root that lacks it.
directory shared_temp()
{
    const std::string tmp = vyro::kit::system_path("/tmp").string();
    std::error_code ec;
    directory folder = directory::open(tmp, ec);
    const bool missing = !folder && ec == std::errc::no_such_file_or_directory;
    if (missing) {
        // Only the folder itself: a file-system root that is not there is
        // not made.
        const directory root = directory::open(vyro::kit::system_path("/").string(), ec);
        if (root)
            folder = root.create_folder(boost::filesystem::path(tmp).filename().string(), temp_folder_mode, ec);
        // What root makes gets no group or world write from the kit: the
        // temporary folder is the one that needs both, with the sticky bit.
        struct stat info {};
        if (folder && ::fstat(folder.native_handle(), &info) == 0 && info.st_uid == ::geteuid() &&
            (info.st_mode & 07777) != temp_folder_mode && ::fchmod(folder.native_handle(), temp_folder_mode) != 0)
            VYRO_LOG_WARNING(subsystem, "cannot give %s mode 1777, errno %d\n", tmp.c_str(), errno);
    }
    if (!folder)
        report_temp_folder(tmp, missing, ec);
    return folder;
}

// Names in the folder, sorted.
std::vector<std::string> entries(const directory& folder)
{
    std::error_code ec;
    std::vector<std::string> names = folder.list(ec);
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
directory shared_listening_folder(uid_t uid)
{
    directory tmp = shared_temp();
    if (!tmp)
        return directory();
    const std::string plain = shared_prefix + std::to_string(uid);
    directory folder = entry_folder(tmp, plain, uid, mode_rule::tighten, true);
    if (folder)
        return folder;
    VYRO_LOG_WARNING(subsystem, "notification folder %s is not a folder of user %u; passing it over\n", plain.c_str(),
                     static_cast<unsigned>(uid));
    for (const auto& name : entries(tmp)) {
        if (name.compare(0, plain.size() + 1, plain + "-") != 0)
            continue;
        folder = entry_folder(tmp, name, uid, mode_rule::tighten, false);
        if (folder)
            return folder;
    }
    for (int attempt = 0; attempt < fresh_name_attempts && !folder; ++attempt)
        folder = entry_folder(tmp, plain + "-" + random_suffix(), uid, mode_rule::tighten, true);
    if (!folder)
        VYRO_LOG_ERROR(subsystem, "no notification folder for user %u\n", static_cast<unsigned>(uid));
    return folder;
}

}  // namespace

directory open_listening_folder()
{
    const uid_t uid = ::geteuid();
    directory folder = runtime_socket_folder(user_runtime(uid), uid, true);
    if (folder)
        return folder;
    const boost::filesystem::path environment = environment_runtime();
    if (!environment.empty()) {
        folder = runtime_socket_folder(environment, uid, true);
        if (folder)
            return folder;
    }
    return shared_listening_folder(uid);
}

std::vector<socket_folder> open_posting_folders()
{
    const uid_t self = ::geteuid();
    const bool everyone = self == 0;
    std::vector<socket_folder> folders;
    std::set<std::pair<dev_t, ino_t>> seen;
    auto keep = [&](directory folder, uid_t uid) {
        struct stat info {};
        if (!folder || ::fstat(folder.native_handle(), &info) != 0 || !seen.emplace(info.st_dev, info.st_ino).second)
            return;
        folders.push_back({std::move(folder), uid});
    };

    if (everyone) {
        std::error_code ec;
        directory run_user = directory::open(vyro::kit::system_path("/run/user").string(), ec);
        if (run_user) {
            for (const auto& name : entries(run_user)) {
                if (!all_digits(name))
                    continue;
                const uid_t uid = static_cast<uid_t>(std::strtoul(name.c_str(), nullptr, 10));
                keep(runtime_socket_folder(user_runtime(uid), uid, false), uid);
            }
        }
    } else {
        keep(runtime_socket_folder(user_runtime(self), self, false), self);
    }
    const boost::filesystem::path environment = environment_runtime();
    if (!environment.empty())
        keep(runtime_socket_folder(environment, self, false), self);

    if (directory tmp = shared_temp()) {
        for (const auto& name : entries(tmp)) {
            long long claimed = claimed_user(name);
            if (claimed < 0 || claimed > 0xffffffffll || (!everyone && claimed != static_cast<long long>(self)))
                continue;
            const uid_t uid = static_cast<uid_t>(claimed);
            keep(entry_folder(tmp, name, uid, mode_rule::any, false), uid);
        }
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

vyro::kit::unique_fd open_socket_entry(const directory& folder, const std::string& entry, uid_t owner)
{
    // O_PATH: the kit opens no sockets; this only pins the entry found.
    vyro::kit::unique_fd fd(::openat(folder.native_handle(), entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != owner)
        return vyro::kit::unique_fd();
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
