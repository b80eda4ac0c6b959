/*
 * Starts programs in two ways and tells the caller how the start went. spawn_and_wait runs a child
 * through posix_spawn, collects its standard error from a pipe and reaps it before returning.
 * spawn_detached forks twice so that the program can outlive the call, and uses its pipe just to
 * learn whether exec worked. In both, the parent must close its own write end before it relies on
 * end of file, or the read would wait on itself.
 */
#include "child_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <vector>

#include <linux/close_range.h>

#include "vyro/kit/exception.hpp"
#include "vyro/kit/unique_fd.hpp"

extern char** environ;

namespace vyro::installer::detail {

namespace {

// Signal masks and ignored signals survive exec, so the attributes give the child an empty mask
// and default handling of signals, whatever the calling thread has set. The object must outlive
// the posix_spawn call that uses it.
class spawn_setup {
public:
    spawn_setup()
    {
        ::posix_spawn_file_actions_init(&m_actions);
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
        ::posix_spawn_file_actions_destroy(&m_actions);
        ::posix_spawnattr_destroy(&m_attributes);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;

    posix_spawn_file_actions_t* actions() { return &m_actions; }
    const posix_spawnattr_t* attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
};

// Appends what the pipe holds now; false at its end (or on an error).
bool drain(int fd, std::string& output)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            // With 65000 bytes kept and 4096 read, room is 65536 - 65000 = 536. The rest is
            // dropped, but reading goes on so that the child does not block on a full pipe.
            const std::size_t room = error_output_limit - std::min(output.size(), error_output_limit);
            output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
            continue;
        }
        if (got == 0)
            return false;
        if (errno == EINTR)
            continue;
        // EAGAIN means empty for now with a writer still there; it arises because the caller made
        // the descriptor non-blocking.
        return errno == EAGAIN;
    }
}

}  // namespace

run_result spawn_and_wait(const vyro::kit::child_process& child)
{
    run_result result;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw vyro::kit::system_exception("cannot make a pipe for '" + child.path() + "'", errno);
    vyro::kit::unique_fd read_end(ends[0]);
    vyro::kit::unique_fd write_end(ends[1]);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(child.path().c_str()));
    for (const auto& argument : child.arguments())
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    spawn_setup setup;
    // The write end lands on 2 (dup2 clears close-on-exec there); every
    // descriptor from 3 up is closed in the child.
    if (::posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), 2) != 0 ||
        ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3) != 0)
        throw vyro::kit::system_exception("cannot prepare the start of '" + child.path() + "'", ENOMEM);

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, child.path().c_str(), setup.actions(), setup.attributes(),
                                    argv.data(), environ);
    write_end.reset();
    if (error != 0) {
        // A shortage of processes or memory is thrown; another error, such as ENOENT, concerns the
        // program itself and goes back in start_error.
        if (error == EAGAIN || error == ENOMEM)
            throw vyro::kit::system_exception("cannot start '" + child.path() + "'", error);
        result.start_error = error;
        return result;
    }
    result.started = true;

    // Read standard error until the child ends; a background process that
    // keeps the pipe open does not hold the wait.
    vyro::kit::unique_fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    bool open = true;
    while (open && process) {
        pollfd watched[2] = {{read_end.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event counts, since a hang-up without data must reach drain too, whose read then
        // returns 0 and ends the loop.
        if (watched[0].revents != 0)
            open = drain(read_end.get(), result.error_output);
        if (watched[1].revents != 0)
            break;
    }
    // Picks up what the child wrote between the last drain and its end.
    if (open)
        drain(read_end.get(), result.error_output);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw vyro::kit::system_exception("cannot wait for '" + child.path() + "'", errno);
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

int spawn_detached(const vyro::kit::child_process& child)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw vyro::kit::system_exception("cannot make a pipe for '" + child.path() + "'", errno);
    vyro::kit::unique_fd read_end(ends[0]);
    vyro::kit::unique_fd write_end(ends[1]);

    // Built before the fork, because allocating memory in the child of a threaded process can
    // deadlock.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(child.path().c_str()));
    for (const auto& argument : child.arguments())
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int report = write_end.get();

    // Between fork and exec only calls that are safe in a child of a
    // threaded process: the intermediate child starts a new session, forks
    // the program and ends, so the program is reparented and reaped by the
    // system. The program reports a failed exec through the pipe.
    const pid_t middle = ::fork();
    if (middle < 0)
        throw vyro::kit::system_exception("cannot start '" + child.path() + "'", errno);
    if (middle == 0) {
        ::setsid();
        const pid_t program = ::fork();
        if (program == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int signal = 1; signal < NSIG; ++signal)
                ::signal(signal, SIG_DFL);
            // With report at 7 this closes 3 to 6 and the next call 8 upwards; with report at 3
            // the first range would be empty. The report descriptor itself closes on a successful
            // exec.
            if (report > 3)
                ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
            ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), UINT_MAX, 0u);
            ::execve(argv[0], argv.data(), environ);
        }
        // Reached by the intermediate child, with an errno if its fork failed and 0 if not, and by
        // the program's process only when execve has returned, which means it failed.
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
    // A successful exec closes the pipe unwritten, so read gives 0 bytes and the result is 0; a
    // missing program delivers ENOENT (2) as a full int.
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace vyro::installer::detail
