#include "vyro/kit/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "vyro/kit/exception.hpp"
#include "vyro/kit/root_environment.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::kit {

namespace {

// The file actions and attributes of every start: only descriptors 0-2 (and
// a chosen standard error) reach the child, with an empty signal mask and
// default handlers.
class spawn_setup {
public:
    spawn_setup()
    {
        m_actions_ready = ::posix_spawn_file_actions_init(&m_actions) == 0;
        ::posix_spawnattr_init(&m_attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        ::posix_spawnattr_setsigmask(&m_attributes, &none);
        ::posix_spawnattr_setsigdefault(&m_attributes, &all);
        ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~spawn_setup()
    {
        if (m_actions_ready)
            ::posix_spawn_file_actions_destroy(&m_actions);
        ::posix_spawnattr_destroy(&m_attributes);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;

    // 0, or the errno of a file action that could not be recorded. With
    // `error_fd` >= 0 that descriptor becomes the child's standard error,
    // with `passed_fd` >= 0 that one its descriptor `passed_as` (3 or 0;
    // dup2 clears close-on-exec there, also when the numbers are equal),
    // with `folder_fd` >= 0 that folder its working folder.
    int prepare(int error_fd, int passed_fd = -1, int passed_as = 3, int folder_fd = -1)
    {
        if (!m_actions_ready)
            return ENOMEM;
        // First: the later actions may close the folder's descriptor.
        if (folder_fd >= 0)
            if (const int error = ::posix_spawn_file_actions_addfchdir_np(&m_actions, folder_fd))
                return error;
        if (error_fd >= 0)
            if (const int error = ::posix_spawn_file_actions_adddup2(&m_actions, error_fd, 2))
                return error;
        if (passed_fd >= 0)
            if (const int error = ::posix_spawn_file_actions_adddup2(&m_actions, passed_fd, passed_as))
                return error;
        return ::posix_spawn_file_actions_addclosefrom_np(&m_actions, passed_fd >= 0 && passed_as == 3 ? 4 : 3);
    }

    // 0 with *pid set, or the errno of the failed start. `program` is what
    // is executed, `path` argument zero; the child's environment is
    // child_environment's (root's own list when this process is root).
    int start(const std::string& program, const std::string& path, const std::vector<std::string>& arguments,
              pid_t* pid) const
    {
        const child_environment environment;
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 2);
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        return ::posix_spawn(pid, program.c_str(), &m_actions, &m_attributes, argv.data(), environment.get());
    }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
    bool m_actions_ready = false;
};

// Appends what the pipe holds now, up to the limit; false at its end (or on
// an error).
bool drain(int fd, std::string& output)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            const std::size_t room = error_output_limit - std::min(output.size(), error_output_limit);
            output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
            continue;
        }
        if (got == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN;
    }
}

}  // namespace

child_process::child_process(std::string path) : m_path(std::move(path)) {}

void child_process::add_argument(const std::string& argument)
{
    if (!argument.empty())
        m_arguments.push_back(argument);
}

void child_process::set_program_file(std::shared_ptr<const unique_fd> file)
{
    m_file = std::move(file);
    m_execute_file = m_file != nullptr;
}

void child_process::pass_file(std::shared_ptr<const unique_fd> file)
{
    m_file = std::move(file);
    m_execute_file = false;
}

void child_process::set_working_folder(std::shared_ptr<const unique_fd> folder)
{
    m_working_folder = std::move(folder);
}

void child_process::set_working_folder(const directory& folder)
{
    m_working_folder =
        folder ? std::make_shared<const unique_fd>(::fcntl(folder.native_handle(), F_DUPFD_CLOEXEC, 0)) : nullptr;
}

namespace {

int passed_descriptor(const std::shared_ptr<const unique_fd>& file) { return file ? file->get() : -1; }

// A working folder that was asked for but is not open is an error, never
// the caller's folder.
bool missing(const std::shared_ptr<const unique_fd>& file) { return file && !*file; }

// Where the child finds a passed file: 3 for a file it executes, its
// standard input for a file handed to a helper.
int passed_slot(bool execute) { return execute ? 3 : 0; }

}  // namespace

process_id child_process::spawn() const
{
    if (m_path.empty())
        throw exception("cannot start a child process without a path", EINVAL);
    if (missing(m_file) || missing(m_working_folder))
        throw exception("cannot start '" + m_path + "': its file or working folder is not open", EBADF);
    spawn_setup setup;
    pid_t pid = 0;
    int error =
        setup.prepare(-1, passed_descriptor(m_file), passed_slot(m_execute_file), passed_descriptor(m_working_folder));
    if (error == 0)
        error = setup.start(runs_passed_file() ? passed_file_path : m_path, m_path, m_arguments, &pid);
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

run_result child_process::run_and_wait() const
{
    run_result result;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw system_exception("cannot make a pipe for '" + m_path + "'", errno);
    unique_fd read_end(ends[0]);
    unique_fd write_end(ends[1]);

    if (missing(m_file) || missing(m_working_folder)) {
        result.start_error = EBADF;
        return result;
    }
    spawn_setup setup;
    if (const int error = setup.prepare(write_end.get(), passed_descriptor(m_file), passed_slot(m_execute_file),
                                        passed_descriptor(m_working_folder)))
        throw system_exception("cannot prepare the start of '" + m_path + "'", error);
    pid_t pid = 0;
    const int error = setup.start(runs_passed_file() ? passed_file_path : m_path, m_path, m_arguments, &pid);
    write_end.reset();
    if (error != 0) {
        if (error == EAGAIN || error == ENOMEM)
            throw system_exception("cannot start '" + m_path + "'", error);
        result.start_error = error;
        return result;
    }
    result.started = true;

    // Read standard error until the child ends; a background process that
    // keeps the pipe open does not hold the wait.
    unique_fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    bool open = true;
    while (open && process) {
        pollfd watched[2] = {{read_end.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[0].revents != 0)
            open = drain(read_end.get(), result.error_output);
        if (watched[1].revents != 0)
            break;
    }
    if (open)
        drain(read_end.get(), result.error_output);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw system_exception("cannot wait for '" + m_path + "'", errno);
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

int child_process::spawn_detached() const
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw system_exception("cannot make a pipe for '" + m_path + "'", errno);
    unique_fd read_end(ends[0]);
    unique_fd write_end(ends[1]);

    if (missing(m_file) || missing(m_working_folder))
        return EBADF;
    const int folder = passed_descriptor(m_working_folder);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(m_path.c_str()));
    for (const auto& argument : m_arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const char* const program_path = runs_passed_file() ? passed_file_path : m_path.c_str();
    const int passed = passed_descriptor(m_file);
    int report = write_end.get();
    const child_environment environment;
    char* const* const environment_list = environment.get();

    // Between fork and exec only calls that are safe in a child of a
    // threaded process: the intermediate child starts a new session, forks
    // the program and ends, so the program is reparented and reaped by the
    // system. The program reports a failed exec through the pipe.
    const pid_t middle = ::fork();
    if (middle < 0)
        throw system_exception("cannot start '" + m_path + "'", errno);
    if (middle == 0) {
        ::setsid();
        const pid_t program = ::fork();
        if (program == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int signal = 1; signal < NSIG; ++signal)
                ::signal(signal, SIG_DFL);
            // Before any descriptor moves: the folder's may be among them.
            const int folder_error = folder >= 0 && ::fchdir(folder) != 0 ? errno : 0;
            // The passed file becomes descriptor 3 (inherited: not
            // close-on-exec), or standard input when it is only handed on;
            // the report pipe, close-on-exec, stays above.
            int keep_from = 3;
            if (passed >= 0 && !m_execute_file) {
                ::dup2(passed, 0);
            } else if (passed >= 0) {
                if (report == 3)
                    report = ::fcntl(report, F_DUPFD_CLOEXEC, 4);
                if (passed == 3)
                    ::fcntl(3, F_SETFD, 0);
                else
                    ::dup2(passed, 3);
                keep_from = 4;
            }
            if (report > keep_from)
                ::syscall(SYS_close_range, static_cast<unsigned>(keep_from), static_cast<unsigned>(report - 1), 0u);
            ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), UINT_MAX, 0u);
            if (folder_error == 0)
                ::execve(program_path, argv.data(), environment_list);
            else
                errno = folder_error;
        }
        const int error = program < 0 ? errno : (program == 0 ? errno : 0);
        if (error != 0)
            while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
            }
        ::_exit(program == 0 ? 127 : 0);
    }
    write_end.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    while ((got = ::read(read_end.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace vyro::kit
