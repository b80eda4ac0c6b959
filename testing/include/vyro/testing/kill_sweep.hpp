#pragma once
// A step killed at each of its moments in turn: the way to show that a kill
// at any point leaves a sound state, with every point reached by an event
// (the step stopping at a system call) rather than by a timed kill that may
// land anywhere or nowhere.
//
//     const int rounds = kill_at_each_system_call(
//         [&] { return make_the_folder(); },
//         [&](const kill_round& r) { ... look at what round r left, clear it ... });
//
// Round n runs `step` in a forked child traced by this process and kills
// it (SIGKILL) as it enters its n-th system call of those that change files
// (n = 0: before its first) -- making, naming, removing, linking, opening,
// writing, truncating, and setting owners and modes -- until a round in
// which the step ends by itself first; that last round has `completed` set.
// A kill between two of those calls leaves what a kill at the next one
// does: the rounds reach every state a kill can leave, and only those stops
// are taken (a seccomp filter traps those calls alone). `check` runs after each round, in this process, where
// test assertions work. The child leaves through _exit and runs only
// `step`: this process must have no other thread when it is called (a fork
// of a threaded process may keep a lock another thread held), which the
// sweep checks. Every wait has a deadline: a round that does not reach its
// kill in time is killed and reported by a thrown error naming the round.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyro/testing/process.hpp"

namespace vyro::testing {

struct kill_round {
    // 0 for the kill before the step's first system call that changes files.
    int number = 0;
    // The step ran to its end (this is the last round); its result is
    // `succeeded`.
    bool completed = false;
    bool succeeded = false;
};

// The threads of this process.
inline int threads_of_this_process()
{
    int count = 0;
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr)
        return -1;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "Threads: %d", &count) == 1)
            break;
    std::fclose(status);
    return count;
}

namespace detail {

// The filter that traps the system calls that change files, for the tracer.
inline std::vector<sock_filter> file_change_filter()
{
    static const long calls[] = {
#ifdef __NR_open
        __NR_open,
#endif
#ifdef __NR_creat
        __NR_creat,
#endif
#ifdef __NR_mkdir
        __NR_mkdir,
#endif
#ifdef __NR_rmdir
        __NR_rmdir,
#endif
#ifdef __NR_rename
        __NR_rename,
#endif
#ifdef __NR_link
        __NR_link,
#endif
#ifdef __NR_unlink
        __NR_unlink,
#endif
#ifdef __NR_symlink
        __NR_symlink,
#endif
#ifdef __NR_mknod
        __NR_mknod,
#endif
#ifdef __NR_chmod
        __NR_chmod,
#endif
#ifdef __NR_chown
        __NR_chown,
#endif
#ifdef __NR_lchown
        __NR_lchown,
#endif
#ifdef __NR_openat2
        __NR_openat2,
#endif
        __NR_openat,   __NR_mkdirat,  __NR_renameat2, __NR_linkat,    __NR_unlinkat, __NR_symlinkat, __NR_mknodat,
        __NR_fchmod,   __NR_fchmodat, __NR_fchown,    __NR_fchownat,  __NR_write,    __NR_writev,    __NR_pwrite64,
        __NR_pwritev,  __NR_truncate, __NR_ftruncate, __NR_fallocate, __NR_setxattr, __NR_fsetxattr, __NR_lsetxattr,
#ifdef __NR_renameat
        __NR_renameat,
#endif
    };
    std::vector<sock_filter> filter;
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    for (const long call : calls) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return filter;
}

}  // namespace detail

// The rounds run (the kills plus the completed one). Throws when this
// process has other threads, tracing is refused, a round misses its
// deadline (the child is killed first) or more than `max_rounds` rounds
// pass without the step completing.
inline int kill_at_each_system_call(const std::function<bool()>& step,
                                    const std::function<void(const kill_round&)>& check, int max_rounds = 1000,
                                    std::chrono::milliseconds round_deadline = std::chrono::milliseconds(30000))
{
    if (const int threads = threads_of_this_process(); threads != 1)
        throw std::runtime_error("kill_at_each_system_call forks: this process must have one thread, it has " +
                                 std::to_string(threads));
    std::vector<sock_filter> filter = detail::file_change_filter();
    for (int round = 0; round <= max_rounds; ++round) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("cannot fork the step of round " + std::to_string(round));
        if (pid == 0) {
            // Nothing allocates here: the child of a fork runs on what the
            // parent made.
            sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
            if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                ::_exit(125);
            ::raise(SIGSTOP);
            bool ok = false;
            try {
                ok = step();
            } catch (...) {
            }
            ::_exit(ok ? 0 : 1);
        }
        // Killed and reaped on every way out, a thrown error included.
        struct reaper {
            pid_t pid;
            bool reaped = false;
            ~reaper()
            {
                if (!reaped) {
                    ::kill(pid, SIGKILL);
                    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                    }
                }
            }
        } owned{pid};
        const process_watchdog watchdog(pid, round_deadline);
        int status = 0;
        auto wait_stop = [&] {
            while (::waitpid(pid, &status, 0) < 0)
                if (errno != EINTR)
                    return false;
            owned.reaped = WIFEXITED(status) || WIFSIGNALED(status);
            return true;
        };
        if (!wait_stop() || !WIFSTOPPED(status)) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 125)
                throw std::runtime_error("tracing the step is refused here (ptrace or seccomp)");
            throw std::runtime_error("the step of round " + std::to_string(round) + " did not stop at its start");
        }
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
        int entries = 0;
        int pass_signal = 0;
        bool killed = false;
        for (;;) {
            if (::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass_signal))) != 0 ||
                !wait_stop())
                break;
            pass_signal = 0;
            if (!WIFSTOPPED(status))
                break;
            if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
                pass_signal = WSTOPSIG(status) == SIGSTOP || WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
                continue;
            }
            if (entries++ == round) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                owned.reaped = true;
                killed = true;
                break;
            }
        }
        if (watchdog.fired())
            throw std::runtime_error("the step of round " + std::to_string(round) + " did not reach its kill within " +
                                     std::to_string(round_deadline.count()) + " ms: killed");
        kill_round done;
        done.number = round;
        done.completed = !killed && WIFEXITED(status);
        done.succeeded = done.completed && WEXITSTATUS(status) == 0;
        if (!killed && !done.completed)
            throw std::runtime_error("the step of round " + std::to_string(round) + " ended by signal " +
                                     std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : -1));
        check(done);
        if (done.completed)
            return round + 1;
    }
    throw std::runtime_error("the step made more than " + std::to_string(max_rounds) +
                             " system calls that change files");
}

}  // namespace vyro::testing
