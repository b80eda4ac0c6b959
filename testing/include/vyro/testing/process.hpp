#pragma once
// Programs and forked children for tests. Programs run from an argument
// vector, never a shell string, except `shell_output`, which exists for
// commands a test writes itself. A child's standard output can be read line
// by line while it runs (child_streams::read_lines), to wait for what it
// says at the points a test stops it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

// Opens a process descriptor for `pid` (a child not reaped yet), -1 when
// the kernel has none.
inline int open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits until the process behind `handle` ends or `limit` passes; true when
// it ended.
inline bool wait_ended(int handle, std::chrono::steady_clock::time_point deadline)
{
    pollfd ended{handle, POLLIN, 0};
    int ready;
    do {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Waits for `pid` without a signal stealing the wait; its exit code, 128 +
// the signal that ended it, or -1. A child still running after `limit` is
// killed (SIGKILL), reaped, and reported by a thrown error naming `what`.
inline int reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(120000),
                const std::string& what = "a child")
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false;
    bool reaped = false;
    const int handle = open_process(pid);
    if (handle >= 0) {
        ended = wait_ended(handle, deadline);
        ::close(handle);
    } else {
        // No descriptor to wait on (this process may be out of them): the
        // child is asked every 10 ms until the deadline.
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0)
                return -1;
            if (done == pid) {
                ended = reaped = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error(what + " (pid " + std::to_string(pid) + ") did not end within " +
                                 std::to_string(limit.count()) + " ms: killed");
    }
    while (!reaped && ::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace detail

// Kills (SIGKILL) a child that is still there when `limit` has passed since
// the object was made, unless the object went first: the deadline of a wait
// that cannot poll (a blocking waitpid on a traced child). The child is
// named by a process descriptor, so a pid reaped and reused meanwhile is
// never signalled. fired() tells whether it killed.
class process_watchdog {
public:
    process_watchdog(pid_t pid, std::chrono::milliseconds limit) : m_handle(detail::open_process(pid))
    {
        if (m_handle < 0)
            return;
        m_thread = std::thread([this, deadline = std::chrono::steady_clock::now() + limit] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_changed.wait_until(lock, deadline, [&] { return m_done; }))
                return;
            m_fired = true;
            ::syscall(SYS_pidfd_send_signal, m_handle, SIGKILL, nullptr, 0);
        });
    }
    ~process_watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        if (m_handle >= 0)
            ::close(m_handle);
    }
    process_watchdog(const process_watchdog&) = delete;
    process_watchdog& operator=(const process_watchdog&) = delete;

    bool fired() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fired;
    }

private:
    int m_handle = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

// Where a child's standard output and error go; the test's own where
// nothing is said.
struct child_streams {
    // Standard output read line by line on a thread of its own, for
    // child::lines() and child::wait_for_line().
    bool read_lines = false;
    // Standard output written to this file (truncated), when not read.
    std::string stdout_file;
    // Standard error appended to this file.
    std::string stderr_file;
};

// A started program, killed (SIGKILL) and reaped when the object goes.
// pid() is -1 once the child is reaped (or when it could not be started).
class child {
public:
    child() = default;
    // argv[0] is the program's path; `stdout_file`, when given, receives its
    // standard output.
    explicit child(const std::vector<std::string>& argv, const std::string& stdout_file = {})
    {
        child_streams streams;
        streams.stdout_file = stdout_file;
        start(argv, streams, nullptr);
    }
    child(const std::vector<std::string>& argv, const child_streams& streams) { start(argv, streams, nullptr); }
    // The same, run as another user: the child drops its groups and takes
    // the user's ids (real, effective and saved) before it executes argv
    // (through vyro_as_user: a failed switch ends it with status 3). Needs
    // root; pid() is -1 when the child could not be made.
    child(const std::vector<std::string>& argv, uid_t uid, gid_t gid, const std::string& stdout_file = {})
    {
        child_streams streams;
        streams.stdout_file = stdout_file;
        const std::pair<uid_t, gid_t> user{uid, gid};
        start(argv, streams, &user);
    }
    child(child&& other) noexcept
        : m_pid(std::exchange(other.m_pid, -1)), m_output(std::move(other.m_output)),
          m_reader(std::move(other.m_reader))
    {
    }
    child& operator=(child&& other) noexcept
    {
        std::swap(m_pid, other.m_pid);
        std::swap(m_output, other.m_output);
        std::swap(m_reader, other.m_reader);
        return *this;
    }
    ~child()
    {
        stop();
        // The reader ends with the output, or now: a process the child
        // started may still hold it.
        if (m_output)
            m_output->stop();
        if (m_reader.joinable())
            m_reader.join();
    }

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
        return detail::reap(std::exchange(m_pid, -1), std::chrono::milliseconds(120000),
                            "a child sent signal " + std::to_string(signal));
    }
    // Whether the child has ended, without waiting; an ended child is
    // reaped.
    bool exited()
    {
        if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            m_pid = -1;
        return m_pid <= 0;
    }
    // Waits for the child to end by itself; its exit code, or -1 on a time
    // out or a signal. A child whose lines are read has had its whole output
    // read when this returns its code.
    int wait(std::chrono::milliseconds limit = default_deadline)
    {
        if (m_pid <= 0)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (m_output) {
            std::unique_lock<std::mutex> lock(m_output->mutex);
            if (!m_output->changed.wait_until(lock, deadline, [&] { return m_output->ended; }))
                return -1;
        }
        // A process descriptor becomes readable when the child ends.
        const int handle = detail::open_process(m_pid);
        if (handle < 0)
            return -1;
        const bool ended = detail::wait_ended(handle, deadline);
        ::close(handle);
        int status = 0;
        if (!ended || ::waitpid(m_pid, &status, WNOHANG) != m_pid)
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits for the child to end, by itself or by a signal someone else
    // sent; its exit code or 128 + the signal. A child still running after
    // `limit` is killed and reported by a thrown error.
    int wait_for_end(std::chrono::milliseconds limit = default_deadline)
    {
        if (m_pid <= 0)
            return -1;
        return detail::reap(std::exchange(m_pid, -1), limit, "the child");
    }

    // The lines of standard output read so far (with `read_lines`); a last
    // line without its newline comes once the output ended.
    std::vector<std::string> lines() const
    {
        if (!m_output)
            return {};
        std::lock_guard<std::mutex> lock(m_output->mutex);
        return m_output->lines;
    }
    // Waits until a line read so far satisfies `match` (true), or the
    // output ended or the deadline passed without one (false).
    bool wait_for_line(const std::function<bool(const std::string&)>& match,
                       std::chrono::milliseconds limit = default_deadline)
    {
        if (!m_output)
            return false;
        std::unique_lock<std::mutex> lock(m_output->mutex);
        auto found = [&] {
            for (const auto& line : m_output->lines)
                if (match(line))
                    return true;
            return false;
        };
        m_output->changed.wait_for(lock, limit, [&] { return found() || m_output->ended; });
        return found();
    }

private:
    struct output_lines {
        output_lines() : wake(::eventfd(0, EFD_CLOEXEC))
        {
            if (wake < 0)
                throw std::runtime_error("cannot make an eventfd for a child's reader");
        }
        ~output_lines() { ::close(wake); }
        output_lines(const output_lines&) = delete;
        output_lines& operator=(const output_lines&) = delete;
        // Makes the reader stop reading.
        void stop() { [[maybe_unused]] const int written = ::eventfd_write(wake, 1); }

        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
        bool ended = false;
        const int wake;
    };

    // Starts argv[0] with the streams given, as `user` when given (through
    // the vyro_as_user program, which drops to the user's ids and executes
    // argv in the same process).
    void start(const std::vector<std::string>& program, const child_streams& streams,
               const std::pair<uid_t, gid_t>* user)
    {
        std::vector<std::string> argv;
        if (user != nullptr)
            argv = {VYRO_AS_USER_PROGRAM, std::to_string(user->first), std::to_string(user->second), "exec"};
        argv.insert(argv.end(), program.begin(), program.end());
        auto args = detail::argument_vector(argv);
        // What the reader needs is made before the child: a failure throws
        // with no child left behind.
        std::shared_ptr<output_lines> output = streams.read_lines ? std::make_shared<output_lines>() : nullptr;
        int out[2] = {-1, -1};
        if (streams.read_lines && ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pipe for " + argv.at(0));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (streams.read_lines)
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else if (!streams.stdout_file.empty())
            posix_spawn_file_actions_addopen(&actions, 1, streams.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        if (!streams.stderr_file.empty())
            posix_spawn_file_actions_addopen(&actions, 2, streams.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0644);
        if (::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (!streams.read_lines)
            return;
        ::close(out[1]);
        if (m_pid <= 0) {
            m_pid = -1;
            ::close(out[0]);
            return;
        }
        m_output = std::move(output);
        m_reader = std::thread([output = m_output, fd = out[0]] { read_lines(*output, fd); });
    }

    static void read_lines(output_lines& output, int fd)
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd watched[2] = {{fd, POLLIN, 0}, {output.wake, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (watched[1].revents != 0)
                break;  // told to stop
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(output.mutex);
                output.lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                output.changed.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(output.mutex);
        if (!pending.empty())
            output.lines.push_back(pending);
        output.ended = true;
        output.changed.notify_all();
    }

    pid_t m_pid = -1;
    std::shared_ptr<output_lines> m_output;
    std::thread m_reader;
};

// This test program run again in a child process for some of its tests
// (`filter`, as --gtest_filter takes it: usually one DISABLED_ test, which a
// plain run skips and the child runs), with `environment` ("NAME=value")
// added to this process's: the other side of a test that needs a process of
// its own. Killed and reaped with the object, as any child. Its standard
// output goes to `stdout_file` when one is given.
inline child test_program_child(const std::string& filter, const std::vector<std::string>& environment = {},
                                const std::string& stdout_file = {})
{
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(boost::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_also_run_disabled_tests");
    argv.push_back("--gtest_filter=" + filter);
    return child(argv, stdout_file);
}

// Runs the program (found on PATH when argv[0] has no slash) with standard
// output and error into `output` (the test's own when empty); its exit
// status, or -1 when it could not start or was killed.
inline int run_program(const std::vector<std::string>& argv, const boost::filesystem::path& output = "/dev/null",
                       std::chrono::milliseconds limit = std::chrono::milliseconds(300000))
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
    const int code = detail::reap(pid, limit, argv.at(0));
    return code >= 128 ? -1 : code;
}

// Runs a command line the test wrote (every part quoted by the caller)
// through /bin/sh with its output and errors discarded; its exit status, or
// -1 when it did not exit by itself. A command still running after
// `limit` is killed and reported by a thrown error.
inline int run_quietly(const std::string& command, std::chrono::milliseconds limit = std::chrono::milliseconds(300000))
{
    const int code = run_program({"/bin/sh", "-c", command}, "/dev/null", limit);
    return code;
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
// did not exit by itself. A command still running after `limit` is ended
// and reported by a thrown error.
inline std::string shell_output(const std::string& command, int* status = nullptr,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(300000))
{
    // coreutils' timeout ends the command (SIGTERM, SIGKILL 5 s later) and
    // says so by its status, 124.
    const std::string bounded =
        "exec timeout -k 5 " + std::to_string((limit.count() + 999) / 1000) + " /bin/sh -c " + shell_quote(command);
    std::string output;
    FILE* pipe = ::popen(bounded.c_str(), "re");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 124)
        throw std::runtime_error("'" + command + "' did not end within " + std::to_string(limit.count()) +
                                 " ms: killed");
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
    return detail::reap(pid, std::chrono::milliseconds(120000), "a forked child");
}

}  // namespace vyro::testing
