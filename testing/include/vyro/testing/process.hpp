#pragma once
// Programs and forked children for tests. Programs run from an argument
// vector, never a shell string, except `shell_output`, which exists for
// commands a test writes itself.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "vyro/testing/eventually.hpp"

extern char** environ;

namespace vyro::testing {

namespace detail {

inline std::vector<char*> argument_vector(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Waits for `pid` without a signal stealing the wait; its exit code, 128 +
// the signal that ended it, or -1.
inline int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace detail

// A started program, killed (SIGKILL) and reaped when the object goes.
class child {
public:
    child() = default;
    // argv[0] is the program's path; `stdout_file`, when given, receives its
    // standard output.
    explicit child(const std::vector<std::string>& argv, const std::string& stdout_file = {})
    {
        auto args = detail::argument_vector(argv);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!stdout_file.empty())
            posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // The same, run as another user: the child drops its groups and takes
    // the user's ids (real, effective and saved) before it executes argv.
    // Needs root; pid() is -1 when the child could not be made.
    child(const std::vector<std::string>& argv, uid_t uid, gid_t gid, const std::string& stdout_file = {})
    {
        auto args = detail::argument_vector(argv);
        m_pid = ::fork();
        if (m_pid != 0)
            return;
        // Only calls that are safe after a fork, up to exec.
        if (!stdout_file.empty()) {
            int out = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || ::dup2(out, 1) < 0)
                ::_exit(126);
        }
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    }
    child(child&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}
    child& operator=(child&& other) noexcept
    {
        std::swap(m_pid, other.m_pid);
        return *this;
    }
    ~child() { stop(); }

    pid_t pid() const { return m_pid; }
    // Kills (SIGKILL) and reaps the child.
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    // Sends `signal` and reaps the child; its exit code, 128 + the signal
    // that ended it, or -1.
    int end(int signal)
    {
        if (m_pid <= 0)
            return -1;
        ::kill(m_pid, signal);
        const int code = detail::reap(m_pid);
        m_pid = -1;
        return code;
    }
    // Waits for the child to end by itself; its exit code, or -1 on a time
    // out or a signal.
    int wait(std::chrono::milliseconds limit = default_deadline)
    {
        if (m_pid <= 0)
            return -1;
        // A process descriptor becomes readable when the child ends.
        int handle = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        if (handle < 0)
            return -1;
        pollfd ended{handle, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        ::close(handle);
        int status = 0;
        if (ready <= 0 || ::waitpid(m_pid, &status, WNOHANG) != m_pid)
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
};

// Runs the program (found on PATH when argv[0] has no slash) with standard
// output and error into `output` (the test's own when empty); its exit
// status, or -1 when it could not start or was killed.
inline int run_program(const std::vector<std::string>& argv, const boost::filesystem::path& output = "/dev/null")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    auto args = detail::argument_vector(argv);
    pid_t pid = 0;
    const int started = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    const int code = detail::reap(pid);
    return code >= 128 ? -1 : code;
}

// Quotes a text for /bin/sh.
inline std::string shell_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a command line the test wrote (every part quoted by the caller) and
// returns its standard output; its exit status goes to `status`, -1 when it
// did not exit by itself.
inline std::string shell_output(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// Runs `body` in a forked child and returns its exit code, or 128 + the
// signal that ended it. The child leaves through _exit, so nothing of the
// test program's state is torn down twice.
inline int run_in_child(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        ::_exit(rc);
    }
    return detail::reap(pid);
}

}  // namespace vyro::testing
