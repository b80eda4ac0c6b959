/*
 * Answers questions about the system, its users, its processes and its folders, and ends processes
 * on request. Process searches start from one listing of /proc, limited to what the caller may
 * deal with, which is then narrowed by executable path; the "is running" tests and kill by name
 * are built on those searches. User queries ask the console and the account database, and can hand
 * back a text saying why a lookup failed. Folder queries take the first folder that the foundation
 * or kit helpers offer.
 */
#include "vyro/util/platform_osx.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <tuple>
#include <unistd.h>

#include "vyro/foundation/search_paths.hpp"
#include "vyro/iokit/platform_uuid.hpp"
#include "vyro/kit/account_database.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/sysconfig/console_user.hpp"

namespace vyro::util::platform {

namespace {

// The answer of parent_process_id_of when no parent can be told. It lies above 0x7fffffff, the
// largest process id accepted here, so it cannot be mistaken for a real one.
constexpr unsigned long long no_parent = 4294967295ull;
constexpr int username_attempts = 5;

// major, minor and patch read from the front of a text such as
// "6.1.0-18-amd64"; missing parts are 0.
std::tuple<int, int, int> version_numbers()
{
    utsname names{};
    if (::uname(&names) != 0)
        return {0, 0, 0};
    // Starting from zeros makes a short text work: "6.8-rc1" stops at the '-' and gives 6, 8, 0.
    int parts[3] = {0, 0, 0};
    const char* p = names.release;
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9')
            break;
        long value = 0;
        // The bound is tested before each digit is added, so the value stays at or below 9999999
        // and fits an int. A longer run of digits leaves p on a digit, which ends the parse at the
        // '.' test below.
        while (*p >= '0' && *p <= '9' && value < 1000000)
            value = value * 10 + (*p++ - '0');
        parts[i] = static_cast<int>(value);
        if (*p != '.')
            break;
        ++p;
    }
    return {parts[0], parts[1], parts[2]};
}

// The real user id from /proc/<pid>/status; -1 when unreadable.
long long real_uid_of(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The line lists several ids after the label, the real one first. strtoll skips the blank
        // and stops after the first number, so "Uid: 1000 1001" gives 1000.
        if (line.compare(0, 4, "Uid:") == 0)
            return std::strtoll(line.c_str() + 4, nullptr, 10);
    }
    return -1;
}

// Picks the process folders out of /proc, whose other entries have names. The empty text needs its
// own test, because the loop would accept it.
bool all_digits(const char* text)
{
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

// The ids of the processes the caller may deal with, other than itself,
// ascending: the running user's (the same real user id), or every user's
// when the caller runs as root.
std::vector<int> reachable_processes()
{
    std::vector<int> result;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return result;
    // The effective id decides whether the caller has root's reach, while the comparison below
    // uses the real id on both sides.
    const bool everyone = ::geteuid() == 0;
    const long long uid = ::getuid();
    const int self = ::getpid();
    while (dirent* entry = ::readdir(proc)) {
        if (!all_digits(entry->d_name))
            continue;
        long pid = std::strtol(entry->d_name, nullptr, 10);
        // Checked while still a long, so that the cast to int below cannot change the number;
        // strtol returns its largest value for a text too long to fit, which is refused here too.
        if (pid <= 0 || pid > 0x7fffffff || pid == self)
            continue;
        // A process that ended since the listing reads as -1, which equals no user id, so it drops
        // out here.
        if (!everyone && real_uid_of(entry->d_name) != uid)
            continue;
        result.push_back(static_cast<int>(pid));
    }
    ::closedir(proc);
    // readdir promises no order, so the ascending order comes from this sort.
    std::sort(result.begin(), result.end());
    return result;
}

// Keeps the reachable processes whose executable path passes the test, still ascending. A process
// that has ended or whose link cannot be read has an empty path and is left out, so the test is
// never given an empty path.
template <typename test_t>
std::vector<int> reachable_processes_where(test_t test)
{
    std::vector<int> result;
    for (int pid : reachable_processes()) {
        boost::filesystem::path executable = get_executable_path_by_process_id(pid);
        if (!executable.empty() && test(executable))
            result.push_back(pid);
    }
    return result;
}

}  // namespace

std::string name() { return "Darwin"; }

std::string shortname() { return "osx"; }

std::string version()
{
    auto [major, minor, patch] = version_numbers();
    // Exactly three parts, whatever the release text holds: "6.1.0-18-amd64" becomes "6.1.0", and
    // a failed uname gives "0.0.0".
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

bool is_high_sierra_or_later()
{
    // The kernel's numbering is not the one the question is about: every
    // system this build runs on takes the current path.
    return true;
}

std::string get_machine_uuid()
{
    std::string uuid = vyro::iokit::platform_uuid();
    // Failure comes back as ordinary text, so a caller cannot detect it by testing for an empty
    // string.
    return uuid.empty() ? "uuid error" : uuid;
}

// An empty result has three causes: no console user after the last attempt, a failed lookup, or
// the sign-in screen. Only the failed lookup fills *problem; the other two leave it cleared.
std::string username(std::string* problem)
{
    if (problem != nullptr)
        problem->clear();
    std::optional<vyro::sysconfig::console_user_info> user;
    // Only a null answer is tried again. A user that carries a lookup error ends the loop at once
    // and is dealt with below.
    for (int attempt = 1; attempt <= username_attempts; ++attempt) {
        user = vyro::sysconfig::console_user();
        if (user)
            break;
        VYRO_LOG_INFO("util", "username query, SCDynamicStoreCopyConsoleUser() returned null on attempt %d\n", attempt);
    }
    if (!user) {
        VYRO_LOG_INFO("util", "username query, stopping after %d attempts\n", username_attempts);
        return {};
    }
    if (!user->lookup_error.empty()) {
        VYRO_LOG_ERROR("util", "username query, the console's user cannot be told: %s\n", user->lookup_error.c_str());
        if (problem != nullptr)
            *problem = user->lookup_error;
        return {};
    }
    VYRO_LOG_INFO("util", "username is %s\n", user->name.c_str());
    // At the sign-in screen nobody is signed in, so the name reported for it must not reach the
    // caller as a user.
    if (user->sign_in_screen) {
        VYRO_LOG_INFO("util", "%s", "username query, ignoring username loginwindow\n");
        return {};
    }
    return user->name;
}

std::string username() { return username(nullptr); }

// Gives -1 both for an unknown user and for a lookup that failed; *problem tells them apart, since
// it is filled only for the failure.
int userid(const std::string& user_name, std::string* problem)
{
    if (problem != nullptr)
        problem->clear();
    if (user_name.empty())
        return -1;
    std::optional<vyro::kit::account_record> account;
    // A non-zero result is an errno value, meaning the database could not answer. A user who does
    // not exist gives 0 and leaves the account empty, which is handled further down.
    if (const int error = vyro::kit::current_accounts().find_account_named(user_name, account)) {
        const std::string text =
            "the account database cannot look up user '" + user_name + "': " + std::strerror(error);
        VYRO_LOG_ERROR("util", "userid query, %s\n", text.c_str());
        if (problem != nullptr)
            *problem = text;
        return -1;
    }
    // An id above the int range would turn negative in the cast, so it is answered with -1 as
    // well: 4294967294 gives -1, not -2.
    if (!account || account->uid > 0x7fffffffu)
        return -1;
    return static_cast<int>(account->uid);
}

int userid(const std::string& user_name) { return userid(user_name, nullptr); }

// The real user id of a process, read by the same helper that filters the process listing; -1 if
// the process is gone, unreadable or has an id beyond int.
int process_user_id(int pid)
{
    if (pid <= 0)
        return -1;
    long long uid = real_uid_of(std::to_string(pid));
    return uid < 0 || uid > 0x7fffffff ? -1 : static_cast<int>(uid);
}

unsigned long long process_id() { return static_cast<unsigned long long>(::getpid()); }

unsigned long long parent_process_id_of(unsigned long long pid)
{
    // Only the low 32 bits count: 4294967297 is looked up as process 1, and 4294967296 becomes 0
    // and is refused. Passing no_parent back in gives no_parent again, so a walk up the ancestors
    // can stop on it.
    const std::uint32_t id = static_cast<std::uint32_t>(pid);
    if (id == 0 || id > 0x7fffffffu)
        return no_parent;
    std::ifstream in("/proc/" + std::to_string(id) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return no_parent;
    // "pid (command) state ppid ...": the command may hold spaces and
    // parentheses, so read from the last ')'.
    std::string::size_type close = stat.rfind(')');
    if (close == std::string::npos)
        return no_parent;
    const char* p = stat.c_str() + close + 1;
    char state = 0;
    long long parent = -1;
    // For "42 (a) b) S 7 1" the text after the last ')' gives state 'S' and parent 7. A parent of
    // 0 is returned as 0; only a negative or missing number counts as unknown.
    if (std::sscanf(p, " %c %lld", &state, &parent) != 2 || parent < 0)
        return no_parent;
    return static_cast<unsigned long long>(parent);
}

boost::filesystem::path get_executable_path_by_process_id(int pid)
{
    if (pid <= 0)
        return {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buffer(4096);
    for (;;) {
        // readlink neither ends the text with a zero nor reports that it was cut. A count equal to
        // the buffer size may therefore be a cut path, and the loop reads again with twice the
        // room, from 4096 bytes up to 1 MiB, before giving up.
        ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            // The kernel marks an executable removed or replaced since the
            // start; the process still runs that program.
            static const std::string deleted = " (deleted)";
            // The length test keeps the subtraction from wrapping round and makes sure that
            // something is left once the suffix is removed.
            if (path.size() > deleted.size() &&
                path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
                struct stat info {};
                // If a file of this full name exists, the suffix is taken as part of its real name
                // and stays. Otherwise "/opt/tool (deleted)" becomes "/opt/tool".
                if (::lstat(path.c_str(), &info) != 0)
                    path.resize(path.size() - deleted.size());
            }
            return path;
        }
        if (buffer.size() >= (1u << 20))
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

// Compares the whole file name, extension included and case respected. The calling process is not
// among the results.
std::vector<int> get_pid_by_process_name(const std::string& name)
{
    if (name.empty())
        return {};
    return reachable_processes_where(
        [&](const boost::filesystem::path& executable) { return executable.filename().string() == name; });
}

// The comparison is of path text only. The kernel's link names the resolved file, so a path that
// goes through a symbolic link does not match.
std::vector<int> get_pid_by_executable_path(const boost::filesystem::path& path)
{
    if (path.empty())
        return {};
    return reachable_processes_where([&](const boost::filesystem::path& executable) { return executable == path; });
}

std::vector<int> get_pid_by_executable_path(const std::string& path)
{
    return get_pid_by_executable_path(boost::filesystem::path(path));
}

// The search leaves the caller out, so a program asking about its own name learns whether another
// instance is running.
bool is_process_running(const std::string& name) { return !get_pid_by_process_name(name).empty(); }

bool is_executable_running(const boost::filesystem::path& path) { return !get_pid_by_executable_path(path).empty(); }

bool is_executable_running(const std::string& path) { return is_executable_running(boost::filesystem::path(path)); }

// True means failure, the reverse of the usual sense; the overload taking a name relies on this to
// collect the ids it could not kill.
bool kill(int pid)
{
    // For the system call, 0 and negative numbers address whole process groups, and -1 every
    // process the caller may signal, so they are stopped here.
    if (pid <= 0) {
        VYRO_LOG_ERROR("util", "refusing to kill process id %d\n", pid);
        return true;
    }
    // Success means that the signal was sent; the process may still exist for a moment afterwards.
    return ::kill(pid, SIGKILL) != 0;
}

// Returns the ids that could not be signalled. An empty result also covers the case where nothing
// matched the name.
std::vector<int> kill(const std::string& name)
{
    std::vector<int> failed;
    for (int pid : get_pid_by_process_name(name)) {
        if (kill(pid))
            failed.push_back(pid);
    }
    return failed;
}

std::FILE* fopen(const boost::filesystem::path& path, const std::string& mode)
{
    // Close-on-exec always: a child process must not inherit the file.
    const std::string open_mode = mode.find('e') == std::string::npos ? mode + "e" : mode;
    std::FILE* file = std::fopen(path.c_str(), open_mode.c_str());
    if (file == nullptr) {
        // Logging may change errno, so the value is saved first and put back for the caller, who
        // sees the error of the open itself.
        int error = errno;
        VYRO_LOG_INFO("util", "Could not open file \"%s\" with mode \"%s\", err=%d\n", path.c_str(), mode.c_str(),
                      error);
        errno = error;
    }
    return file;
}

int change_mode(const boost::filesystem::path& path, unsigned short mode)
{
    return ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void remove_later(const boost::filesystem::path&) {}

bool make_link(const boost::filesystem::path&, const boost::filesystem::path&) { return true; }

bool start_service(const std::string&) { return false; }

bool stop_service(const std::string&) { return false; }

boost::filesystem::path query_directory(unsigned long kind, unsigned long domains)
{
    auto folders = vyro::foundation::urls_for_directory(kind, domains);
    // The first folder in the list wins; an empty path means that there was none.
    return folders.empty() ? boost::filesystem::path() : folders.front();
}

boost::filesystem::path get_home_directory(std::string* problem) { return vyro::foundation::home_directory(problem); }

boost::filesystem::path get_home_directory() { return vyro::foundation::home_directory(); }

boost::filesystem::path get_os_temp_directory() { return vyro::kit::system_path("/tmp"); }

boost::filesystem::path get_logging_configuration()
{
    return query_directory(vyro::foundation::application_support_directory, vyro::foundation::local_domain_mask) /
           "Vyro" / "logging.json";
}

}  // namespace vyro::util::platform
