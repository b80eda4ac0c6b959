#pragma once
// Scratch file-system roots, child processes and reference tools for the
// tests of the platform, process, application and process-control queries.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "vyro/kit/logger.hpp"
#include "vyro/kit/testing/other_user.hpp"
#include "vyro/kit/testing/wait_support.hpp"

extern char** environ;

namespace process_test {

namespace fs = boost::filesystem;

// A scratch folder made the file-system root for one test, readable by
// other users (children run as another user must reach programs in it), and
// a capture of every log entry.
class scratch_root_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / fs::unique_path("vyro-process-%%%%-%%%%-%%%%");
        fs::create_directories(m_root);
        fs::permissions(m_root, fs::perms(0755));
        ::setenv("VYRO_FS_ROOT", m_root.c_str(), 1);
        m_log = std::make_shared<vyro::kit::capture_sink>();
        vyro::kit::logger_manager::instance().add_sink(m_log);
    }
    void TearDown() override
    {
        vyro::kit::logger_manager::instance().remove_sink(m_log);
        ::unsetenv("VYRO_FS_ROOT");
        boost::system::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    // Log entries whose message contains the text.
    std::size_t log_count(const std::string& text) const
    {
        std::size_t n = 0;
        for (const auto& e : m_log->entries())
            n += e.message.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    fs::path m_root;
    std::shared_ptr<vyro::kit::capture_sink> m_log;
};

// A started program, killed and reaped when the object goes.
class child {
public:
    child() = default;
    // argv[0] is the program's path; `stdout_file`, when given, receives its
    // output.
    explicit child(const std::vector<std::string>& argv, const std::string& stdout_file = {})
    {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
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
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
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
    child(child&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }
    child& operator=(child&& other) noexcept
    {
        std::swap(m_pid, other.m_pid);
        return *this;
    }
    ~child() { stop(); }
    int pid() const { return m_pid; }
    // Kills (SIGKILL) and reaps the child.
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    // Waits for the child to end by itself; its exit code, or -1 on a time
    // out or a signal.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10))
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

// Standard output of a shell command.
inline std::string shell(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

// Whitespace-separated integers of a text.
inline std::vector<int> integers(const std::string& text)
{
    std::vector<int> result;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t used = 0;
        try {
            result.push_back(std::stoi(text.substr(i), &used));
        } catch (...) {
            break;
        }
        i += used;
    }
    return result;
}

// The unprivileged user that tests run children as.
constexpr uid_t other_user = vyro::kit::testing::other_uid;
constexpr gid_t other_group = vyro::kit::testing::other_gid;

// Polls a condition until it holds or the time is up.
using vyro::kit::testing::eventually;

// Writes a property list with python3's plistlib from a Python expression.
inline bool write_plist(const fs::path& file, const std::string& expression, bool binary)
{
    fs::create_directories(file.parent_path());
    fs::path script = file.parent_path() / ".write_plist.py";
    std::ofstream(script.string()) << "import plistlib, sys\n"
                                   << "value = " << expression << "\n"
                                   << "open(sys.argv[1], 'wb').write(plistlib.dumps(value, fmt=plistlib."
                                   << (binary ? "FMT_BINARY" : "FMT_XML") << ", sort_keys=False))\n";
    // The system's python3 when present: wrappers found first on PATH can
    // take seconds to start.
    std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    int status = std::system((python + " '" + script.string() + "' '" + file.string() + "'").c_str());
    fs::remove(script);
    return status == 0;
}

// The path of the `sleep` program.
inline std::string sleep_program()
{
    std::string path = shell("command -v sleep");
    while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
        path.pop_back();
    return path;
}

}  // namespace process_test
