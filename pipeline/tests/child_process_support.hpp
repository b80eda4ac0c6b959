#pragma once
// Child processes for the pipeline's tests: a program started from an argv
// (never a shell string), its standard output read line by line on a thread
// of its own, waits with deadlines, and SIGKILL.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vyro::pipeline::testing {

class child_process {
public:
    // Starts `argv[0]` with the test's environment; standard output is
    // captured when `capture` is set, standard error goes to `stderr_path`
    // when given. started() is false when the program could not be run.
    explicit child_process(const std::vector<std::string>& argv, bool capture = true,
                           const std::string& stderr_path = "")
    {
        int out[2] = {-1, -1};
        if (capture && ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (capture)
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (!stderr_path.empty())
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (capture)
            ::close(out[1]);
        if (rc != 0) {
            m_pid = -1;
            if (capture)
                ::close(out[0]);
            return;
        }
        if (capture)
            m_reader = std::thread([this, fd = out[0]] { read_lines(fd); });
        else
            m_eof = true;
    }

    ~child_process()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_reader.joinable())
            m_reader.join();
    }

    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    // Waits until a line satisfies `match` (true) or the output ended or
    // the deadline passed (false).
    bool wait_for_line(const std::function<bool(const std::string&)>& match,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto found = [&] {
            for (const auto& line : m_lines)
                if (match(line))
                    return true;
            return false;
        };
        m_changed.wait_for(lock, timeout, [&] { return found() || m_eof; });
        return found();
    }

    // SIGKILL, then reaps the process.
    void kill()
    {
        if (m_pid <= 0 || m_reaped)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
        m_reaped = true;
    }

    // Sends `signal` and reaps the process once it ended.
    int stop(int signal)
    {
        if (m_pid <= 0 || m_reaped)
            return -1;
        ::kill(m_pid, signal);
        ::waitpid(m_pid, &m_status, 0);
        m_reaped = true;
        return m_status;
    }

    // The exit status once the process ended by itself within `timeout`;
    // -1 when it was still running (it is then killed) or died by a signal.
    int wait_exit(std::chrono::milliseconds timeout)
    {
        if (m_pid <= 0)
            return -1;
        if (!m_reaped) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait_for(lock, timeout, [&] { return m_eof; });
            }
            // Output ended: the process is ending; waitpid returns promptly.
            // Still open at the deadline: the process hangs.
            bool ended = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ended = m_eof;
            }
            if (!ended) {
                kill();
                return -1;
            }
            ::waitpid(m_pid, &m_status, 0);
            m_reaped = true;
        }
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }

    // Whether the process has ended (reaping it if so), without waiting.
    bool exited()
    {
        if (m_reaped)
            return true;
        if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_reaped = true;
        return m_reaped;
    }

private:
    void read_lines(int fd)
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                m_changed.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!pending.empty())
            m_lines.push_back(pending);
        m_eof = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_eof = false;
    std::thread m_reader;
};

}  // namespace vyro::pipeline::testing
