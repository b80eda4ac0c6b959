/*
 * Lists the current user's processes by walking /proc, and kills a process by its pid.
 * running_applications takes the numeric entries, drops its own process and those with another
 * real uid, resolves each exe link and sorts the result by pid. Processes can end during the walk,
 * so a failed read skips the entry or leaves its path empty instead of ending the scan.
 */
#include "vyro/appkit/workspace.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace vyro::appkit {

std::string running_application::executable_name() const
{
    // Without a slash the whole path is the name.
    const auto slash = executable_path.rfind('/');
    return slash == std::string::npos ? executable_path : executable_path.substr(slash + 1);
}

namespace {

// Accepts digits only, which passes over the other entries of /proc, such as "self" or "meminfo".
bool parse_pid(const char* name, int& pid)
{
    if (*name == '\0')
        return false;
    long value = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (*c - '0');
        // Checked after each digit, so a long run of digits is refused before a 64-bit value can
        // overflow.
        if (value > INT_MAX)
            return false;
    }
    pid = static_cast<int>(value);
    return pid > 0;
}

// The real uid of a process: the owner of its /proc folder is its effective
// uid, so read "Uid:" from its status file.
bool real_uid_of(int pid, uid_t& uid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    struct file_closer {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<FILE, file_closer> file(std::fopen(path.c_str(), "re"));
    if (!file)
        return false;
    char line[256];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        unsigned long real = 0;
        // The space in the format also matches the tab in the file, and the first number on the
        // line is the real uid.
        if (std::sscanf(line, "Uid: %lu", &real) == 1) {
            uid = static_cast<uid_t>(real);
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<running_application> running_applications()
{
    std::vector<running_application> out;
    struct dir_closer {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, dir_closer> proc(opendir("/proc"));
    if (!proc)
        return out;
    const uid_t me = getuid();
    const int self = getpid();
    while (dirent* entry = readdir(proc.get())) {
        int pid = 0;
        if (!parse_pid(entry->d_name, pid) || pid == self)
            continue;
        uid_t uid = 0;
        if (!real_uid_of(pid, uid) || uid != me)
            continue;
        running_application app;
        app.pid = pid;
        char target[PATH_MAX];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        // readlink writes no terminating zero, so the path is built from the returned length. On
        // failure the process is still listed, with an empty path.
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0) {
            app.executable_path.assign(target, static_cast<std::size_t>(length));
            // The kernel marks an executable replaced on disk.
            const std::string deleted = " (deleted)";
            if (app.executable_path.size() > deleted.size() &&
                app.executable_path.compare(app.executable_path.size() - deleted.size(), deleted.size(), deleted) == 0)
                app.executable_path.resize(app.executable_path.size() - deleted.size());
        }
        out.push_back(std::move(app));
    }
    std::sort(out.begin(), out.end(),
              [](const running_application& a, const running_application& b) { return a.pid < b.pid; });
    return out;
}

bool force_terminate(int pid)
{
    // kill reads 0 and negative numbers as process groups or, for -1, as every process it may
    // signal, so they must not get through.
    if (pid <= 0)
        return false;
    return ::kill(pid, SIGKILL) == 0;
}

}  // namespace vyro::appkit
