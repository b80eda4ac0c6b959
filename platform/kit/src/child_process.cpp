#include "vyro/kit/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "vyro/kit/exception.hpp"

extern char** environ;

namespace vyro::kit {

namespace {

class spawn_attributes {
public:
    spawn_attributes()
    {
        ::posix_spawnattr_init(&m_attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        ::posix_spawnattr_setsigmask(&m_attributes, &none);
        ::posix_spawnattr_setsigdefault(&m_attributes, &all);
        ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~spawn_attributes() { ::posix_spawnattr_destroy(&m_attributes); }
    spawn_attributes(const spawn_attributes&) = delete;
    spawn_attributes& operator=(const spawn_attributes&) = delete;

    const posix_spawnattr_t* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

}  // namespace

child_process::child_process(std::string path) : m_path(std::move(path)) {}

void child_process::add_argument(const std::string& argument)
{
    if (!argument.empty())
        m_arguments.push_back(argument);
}

process_id child_process::spawn() const
{
    if (m_path.empty())
        throw exception("cannot start a child process without a path", EINVAL);
    std::vector<char*> argv;
    argv.reserve(m_arguments.size() + 2);
    argv.push_back(const_cast<char*>(m_path.c_str()));
    for (const auto& argument : m_arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    spawn_attributes attributes;
    // Only standard input, output and error reach the child, whatever else
    // this process (or a library in it) left open without close-on-exec.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        throw exception("cannot start '" + m_path + "': no memory for its file actions", ENOMEM);
    const int close_error = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int error = close_error != 0 ? close_error
                                       : ::posix_spawn(&pid, m_path.c_str(), &actions, attributes.get(), argv.data(),
                                                       environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw system_exception("cannot start '" + m_path + "'", error);
    return pid;
}

int child_process::wait_for_exit(process_id pid)
{
    int status = 0;
    for (;;) {
        const pid_t result = ::waitpid(static_cast<pid_t>(pid), &status, 0);
        if (result >= 0)
            break;
        if (errno != EINTR)
            throw system_exception("cannot wait for process " + std::to_string(pid), errno);
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace vyro::kit
